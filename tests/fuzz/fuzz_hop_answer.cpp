// Both traces' consumers of outside bytes end to end, on the same input: as
// an error-queue message (the first byte splits address and control bytes)
// and as a datagram of the IPv4 raw receiver, each made into a report and
// classified against a run with probes in flight. Never reads outside the
// input; an answer names a probe in flight whose port the report quotes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "errqueue_input.hpp"
#include "hopscan/answer.hpp"

using namespace probekit::hopscan;

namespace {

// A run from port 65500 with every other slot in flight.
RunState run_to(const char* destination, Instant now) {
    RunState state;
    state.base_port = 65500;
    state.destination = *probekit::platform::IpAddr::parse(destination);
    for (std::size_t i = 0; i < HISTORY_SLOTS; i += 2) {
        state.next_slot = i;
        state.record_send(now, static_cast<std::uint8_t>(i + 1), static_cast<std::uint16_t>(4000 + i));
    }
    return state;
}

void check(const Report& report, const RunState& state) {
    const Answer a = classify(report, state);
    if (a.verdict == Verdict::NotOurs) return;
    if (a.slot >= HISTORY_SLOTS || state.history[a.slot].ttl != a.hop || a.hop == 0) std::abort();
    if (RunState::port_of_slot(state.base_port, a.slot) != report.quoted_port) std::abort();
    if (report.quoted_source_port && *report.quoted_source_port != 4000 + a.slot) std::abort();
    if (a.verdict == Verdict::TimeExceeded && !a.from) std::abort();
}

void as_datagram(const std::uint8_t* data, std::size_t size, Instant now) {
    auto copy = std::make_unique<std::uint8_t[]>(size);
    std::memcpy(copy.get(), data, size);
    if (auto report = icmp4_report({copy.get(), size}, now)) check(*report, run_to("10.1.3.2", now));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const Instant now = Clock::now();
    as_datagram(data, size, now);
    auto m = probekit::fuzz::error_queue_message(data, size);
    if (!m) return 0;
    auto report = errqueue_report(*m, now);
    if (report) check(*report, run_to("fd00:13::2", now));
    return 0;
}

// The echo loop of both families fed arbitrary replies, ICMP errors, read
// and send failures and Ctrl-C in any order and at any time, on a scripted
// clock: flood, preload, the normal loop (plain, -T, adaptive), the drain.
// Input: four bytes of options (family, mode and flags; -c and -l; -W; -w),
// then events. The run always ends, and within a bound of its cycles' waits
// and pauses; no pause passes the larger of 1 s and -W; the statistics block
// closes the output, with no more replies and errors counted than requests
// transmitted, no more transmitted than sent, and one line or mark per
// counted reply.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "byte_reader.hpp"
#include "../unit/ping/echo_script.hpp"
#include "ping/echo_loop.hpp"
#include "ping/ipv4_engine.hpp"
#include "ping/ipv6_engine.hpp"
#include "ping/socket_setup.hpp"

namespace {

using probekit::fuzz::last_statistics;
using probekit::fuzz::Reader;
using namespace std::chrono_literals;
using probekit::test_support::EchoEvent;
using probekit::test_support::ScriptedEchoChannel;
namespace ping = probekit::ping;

// One event: kind, early stamp and timing in the first byte, the sequence
// number in the second, the delay in the third.
EchoEvent next_event(Reader& in) {
    const std::uint8_t head = in.byte();
    EchoEvent event;
    event.sequence = static_cast<std::uint16_t>(in.byte() % 24);
    const unsigned timing = in.byte();
    // Up to about 1.3 s: across waits and pauses; or up to 42 minutes: far
    // past any wait.
    event.after = (head & 0x40) ? std::chrono::nanoseconds(std::chrono::seconds(10 * timing))
                                : std::chrono::nanoseconds(std::chrono::microseconds(20 * timing * timing));
    event.early = (head & 0x80) != 0;
    switch (head & 7) {
        case 0:
        case 1:
        case 2: event.kind = EchoEvent::Reply; break;
        case 3: event.kind = EchoEvent::IcmpError; break;
        case 4: event.kind = EchoEvent::Silence; break;
        case 5: event.kind = EchoEvent::Failure; break;
        case 6: event.kind = EchoEvent::SendFailure; break;
        default: event.kind = EchoEvent::CtrlC; break;
    }
    return event;
}

std::size_t occurrences(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string_view::npos; at += what.size()) ++n;
    return n;
}

void check(const std::string& output, ScriptedEchoChannel& channel, const ping::PingStats& stats,
           const ping::PingConfig& config) {
    if (!output.starts_with("PATTERN: 0x") && !output.starts_with("PING ")) std::abort();
    const auto block = last_statistics(output, "192.0.2.1");
    if (!block) std::abort();
    const unsigned transmitted = block->transmitted, received = block->received;
    if (!output.ends_with("\n\n")) std::abort();
    if (transmitted != stats.transmitted || received != stats.received) std::abort();
    if (std::uint64_t{stats.received} + stats.errors > stats.transmitted) std::abort();
    if (stats.transmitted != static_cast<unsigned>(channel.sends)) std::abort();
    const unsigned limit = std::max<unsigned>(*config.count, config.flood ? 0 : config.preload);
    if (stats.transmitted > std::max(limit, 1u)) std::abort();
    // A counted reply prints its line, or a mark's backspace in flood mode
    // and the IPv4 burst.
    const std::string_view body(output.data(), block->at);
    if (occurrences(body, " bytes from ") + occurrences(body, "\b") != stats.received) std::abort();

    const std::chrono::nanoseconds wait = ping::effective_receive_timeout(config.timeout);
    const std::chrono::nanoseconds cap = std::max<std::chrono::nanoseconds>(1s, wait);
    for (auto pause : channel.pauses)
        if (pause > cap || pause < 0ns) std::abort();
    // Each request's cycle waits at most its wait (1 s, or -W) and pauses;
    // the preload phase adds its pause and the reads after it, IPv4 its drain.
    const auto cycle = std::max<std::chrono::nanoseconds>(wait, 1s) + cap;
    const auto bound = (std::chrono::nanoseconds::rep{stats.transmitted} + config.preload + 3) * cycle + 2s;
    if (channel.now() - ScriptedEchoChannel::START > bound) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in{data, size};
    const std::uint8_t options = in.byte();
    const std::uint8_t counts = in.byte();
    const ping::EchoPolicy& policy = (options & 1) ? ping::ipv6_echo_policy() : ping::ipv4_echo_policy();
    ping::PingConfig config;
    config.host = "192.0.2.1";
    config.domain = "192.0.2.1";
    config.is_direct_ip_input = true;
    config.identifier = 7;
    config.count = 1u + (counts & 15u);
    switch ((options >> 1) & 3) {
        case 0: config.flood = true; break;
        case 1: config.preload = static_cast<std::uint16_t>(1 + (counts >> 4) % 10); break;
        default: break;
    }
    config.adaptive = (options & 0x08) != 0;
    config.audible = (options & 0x10) != 0;
    config.outstanding = (options & 0x20) != 0;
    // -T over IPv4 reads with the options; IPv6 set-up never lets it through.
    if ((options & 0x40) && !(options & 1)) config.timestamp_arg = ping::TimestampType::Tsonly;
    if (options & 0x80) config.pattern = {0xab};
    config.timeout = std::chrono::milliseconds(20 * in.byte());  // 0: the smallest limit
    const std::uint8_t run_deadline = in.byte();
    if (run_deadline != 0) config.deadline = std::chrono::milliseconds(50 * run_deadline);
    config.starttime = ScriptedEchoChannel::START;

    ScriptedEchoChannel channel([&in]() -> std::optional<EchoEvent> {
        if (in.done()) return std::nullopt;
        return next_event(in);
    });
    ping::PingStats stats = ping::PingStats::make();
    stats.start = channel.now();
    ping::PingRunState run;
    probekit::platform::Socket unused;
    char* buffer = nullptr;
    std::size_t length = 0;
    std::FILE* out = open_memstream(&buffer, &length);
    if (out == nullptr) std::abort();
    bool ran = false;
    {
        const probekit::test_support::RunningGuard guard;
        ran = ping::run_echo(policy, channel, unused, ScriptedEchoChannel::TARGET, config, run, stats, out).has_value();
    }
    std::fclose(out);
    const std::string output(buffer, length);
    std::free(buffer);
    if (!ran) std::abort();
    check(output, channel, stats, config);
    return 0;
}

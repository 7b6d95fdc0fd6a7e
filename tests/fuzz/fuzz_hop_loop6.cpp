// The IPv6 hop loop fed arbitrary error-queue messages, in any order and at
// any time, on a fake clock, through the error-queue reader. The first byte
// sets the hops (1 to 3) and an optional Ctrl-C; then records of [delay in
// 32 ms steps][length, 2 bytes][message], each message split into address
// and control bytes by its first byte. Probes go to fd00:13::2 ports 44444
// upward; the path probe's local report is queued too. The output keeps one
// line per hop.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "../unit/hopscan/fake_hop_channel.hpp"
#include "common/logging.hpp"
#include "hopscan/trace6.hpp"

using namespace probekit::hopscan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // Bit 6 of the first byte has every record formatted, so that each
    // format meets its arguments; off, the run goes much faster.
    probekit::common::logging::MAX_LEVEL.store(
        static_cast<int>(data[0] & 0x40 ? probekit::common::logging::Level::Trace : probekit::common::logging::Level::Off));
    const auto target = *probekit::platform::Ipv6Addr::parse("fd00:13::2");
    fake::FakeHopChannel ch;
    ch.source_port.reset();
    const Incoming local = fake::errqueue_message(EMSGSIZE, 1, 0, 0, 1500, std::nullopt, target, 44444);
    ch.oversized_local_report = {local.bytes, local.control};
    const std::uint8_t head = data[0];
    const int interrupt_at = head & 0x80 ? 1 + ((head >> 4) & 7) : 0;
    int sends = 0;
    ch.network = [&](fake::FakeHopChannel&, const ProbeSend&) {
        if (++sends == interrupt_at) probekit::common::signal::RUNNING().store(false);
    };
    std::chrono::milliseconds at{0};
    for (std::size_t i = 1; i + 3 <= size;) {
        at += std::chrono::milliseconds(32 * data[i]);
        const std::size_t length = std::min<std::size_t>((std::size_t{data[i + 1]} << 8) | data[i + 2], size - i - 3);
        const std::uint8_t* message = data + i + 3;
        i += 3 + length;
        if (length == 0) continue;
        const std::size_t name_size = std::min<std::size_t>(message[0], length - 1);
        ch.deliver(at, Incoming{fake::Bytes(message + 1, message + 1 + name_size),
                                fake::Bytes(message + 1 + name_size, message + length), {}, {}});
    }
    HopscanConfig config;
    config.no_dns = true;
    config.length = 48;  // empty probes: their bytes are not what is fuzzed
    config.hops = static_cast<std::uint8_t>(1 + (head & 3) % 3);
    Destination d;
    d.address = target;
    std::string text;
    std::FILE* out = fake::string_stream(text);
    // One poll per second of fake time instead of one per few milliseconds:
    // a silent wait then costs a few passes, not hundreds.
    HopPolicy policy = IPV6_POLICY;
    policy.poll = std::chrono::seconds(1);
    run_hops(policy, ch, config, d, out);
    std::fclose(out);
    probekit::common::signal::RUNNING().store(true);
    if (!fake::well_formed(text)) std::abort();
    return 0;
}

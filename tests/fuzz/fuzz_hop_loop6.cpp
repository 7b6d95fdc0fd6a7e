// The IPv6 hop loop fed arbitrary error-queue messages, in any order and at
// any time, on a fake clock, through the error-queue reader. The first byte
// sets the hops (1 to 3), Ctrl-C and log records (see fake::fuzz_run); then records of [delay in
// 32 ms steps][length, 2 bytes][message], each message split into address
// and control bytes by its first byte. Probes go to fd00:13::2 ports 44444
// upward; the path probe's local report is queued too. The output keeps one
// line per hop.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "../unit/hopscan/fake_hop_channel.hpp"
#include "hopscan/trace6.hpp"

using namespace probekit::hopscan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto target = *probekit::platform::Ipv6Addr::parse("fd00:13::2");
    fake::FakeHopChannel ch;
    ch.source_port.reset();
    const Incoming local = fake::errqueue_message(EMSGSIZE, 1, 0, 0, 1500, std::nullopt, target, 44444);
    ch.oversized_local_report = {local.bytes, local.control};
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
    fake::fuzz_run(IPV6_POLICY, ch, data[0], size, target, 48);
    return 0;
}

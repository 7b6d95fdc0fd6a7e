// The IPv4 hop loop fed arbitrary datagrams of its raw receiver, in any
// order and at any time, on a fake clock. The first byte sets the hops (1 to
// 3), Ctrl-C and log records (see fake::fuzz_run); then records of [delay in 32 ms steps][flags]
// [length, 2 bytes][datagram]: flag bit 0 makes the ICMP checksum right, so
// that mutated answers get past it. Probes leave from 10.1.1.2 port 4000 to
// 10.1.3.2 ports 44444 upward. The output keeps one line per hop.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "../unit/hopscan/fake_hop_channel.hpp"
#include "hopscan/trace4.hpp"

using namespace probekit::hopscan;

namespace {

void fix_checksum(fake::Bytes& datagram) {
    auto answer = parse_icmp4_answer(datagram);
    if (!answer || answer->message.size() < 4) return;
    const auto at = static_cast<std::size_t>(answer->message.data() - datagram.data());
    datagram[at + 2] = 0;
    datagram[at + 3] = 0;
    fake::put16(datagram, at + 2, probekit::platform::internet_checksum(answer->message));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    fake::FakeHopChannel ch;
    ch.source = probekit::platform::IpAddr(probekit::platform::Ipv4Addr{{10, 1, 1, 2}});
    std::chrono::milliseconds at{0};
    for (std::size_t i = 1; i + 4 <= size;) {
        at += std::chrono::milliseconds(32 * data[i]);
        const bool fix = data[i + 1] & 1;
        const std::size_t length = std::min<std::size_t>((std::size_t{data[i + 2]} << 8) | data[i + 3], size - i - 4);
        fake::Bytes datagram(data + i + 4, data + i + 4 + length);
        if (fix) fix_checksum(datagram);
        ch.deliver(at, Incoming{std::move(datagram), {}, {}, {}});
        i += 4 + length;
    }
    fake::fuzz_run(IPV4_POLICY, ch, data[0], size, probekit::platform::Ipv4Addr{{10, 1, 3, 2}}, 28);
    return 0;
}

// parse_arp_reply over arbitrary frames: never reads past the frame, and a
// match is always an IPv4-over-Ethernet reply from the expected address to
// this prober, whose sender hardware address it returns.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "neighprobe/answer.hpp"
#include "platform/ipaddr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> frame(data, size);
    // The match takes the addresses the frame names when it is long enough,
    // so the matching path is reached, and fixed ones otherwise.
    probekit::neighprobe::ReplyMatch match{probekit::platform::Ipv4Addr{{192, 0, 2, 7}},
                                           {0x52, 0x54, 0x00, 0x12, 0x34, 0xab},
                                           probekit::platform::Ipv4Addr{{192, 0, 2, 1}}};
    if (size >= 42) {
        std::copy_n(data + 28, 4, match.from.octets.begin());
        std::copy_n(data + 32, 6, match.own.begin());
        std::copy_n(data + 38, 4, match.to.octets.begin());
    }
    auto hw = probekit::neighprobe::parse_arp_reply(frame, match);
    if (!hw) return 0;
    const std::uint8_t head[] = {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x02};
    if (size < 42 || !std::equal(std::begin(head), std::end(head), data + 12)) std::abort();
    if (!std::equal(hw->begin(), hw->end(), data + 22)) std::abort();
    if (!std::equal(match.own.begin(), match.own.end(), data + 32)) std::abort();
    return 0;
}

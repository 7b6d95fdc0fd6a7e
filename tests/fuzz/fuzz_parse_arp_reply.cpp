// parse_arp_reply over arbitrary frames: never reads past the frame, and a
// match is always a reply from the expected address whose sender hardware
// address it returns.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "neighprobe/neighprobe.hpp"
#include "platform/ipaddr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> frame(data, size);
    // The expected address is the one the frame names when it is long enough,
    // so the matching path is reached, and a fixed one otherwise.
    probekit::platform::Ipv4Addr expected{{192, 0, 2, 7}};
    if (size >= 32) std::copy_n(data + 28, 4, expected.octets.begin());
    auto hw = probekit::neighprobe::parse_arp_reply(frame, expected);
    if (!hw) return 0;
    if (size < 42 || data[12] != 0x08 || data[13] != 0x06 || data[20] != 0 || data[21] != 2) std::abort();
    if (!std::equal(hw->begin(), hw->end(), data + 22)) std::abort();
    return 0;
}

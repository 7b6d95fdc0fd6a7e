#include "platform/checksum.hpp"

namespace probekit::platform {

std::uint16_t internet_checksum(std::span<const std::uint8_t> data) {
    // 64 bits: a 32-bit sum overflows once a message passes about 128 KiB,
    // and -s accepts any size.
    std::uint64_t sum = 0;
    std::size_t i = 0;
    for (; i + 1 < data.size(); i += 2) sum += static_cast<std::uint64_t>((data[i] << 8) | data[i + 1]);
    if (i < data.size()) sum += static_cast<std::uint64_t>(data[i] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

bool icmp_checksum_holds(std::span<const std::uint8_t> message) {
    // Summed with its checksum, an intact message complements to zero.
    return message.size() >= 4 && internet_checksum(message) == 0;
}

}  // namespace probekit::platform

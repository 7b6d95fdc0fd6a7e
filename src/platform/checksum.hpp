#pragma once

#include <cstdint>
#include <span>

namespace probekit::platform {

// RFC 1071 Internet checksum: ones' complement of the ones' complement sum of
// the big-endian 16-bit words; an odd last byte is the high byte of a word.
std::uint16_t internet_checksum(std::span<const std::uint8_t> data);

// Whether an ICMP message, read whole, carries a right checksum. A raw IPv4
// socket gets its copy before the kernel checks it, so every raw IPv4 reader
// asks this before taking an answer.
bool icmp_checksum_holds(std::span<const std::uint8_t> message);

}  // namespace probekit::platform

#pragma once

#include <cstdint>
#include <span>

namespace probekit::platform {

// RFC 1071 Internet checksum: ones' complement of the ones' complement sum of
// the big-endian 16-bit words; an odd last byte is the high byte of a word.
std::uint16_t internet_checksum(std::span<const std::uint8_t> data);

}  // namespace probekit::platform

// Explicit big-endian access to byte buffers; the only place that assembles
// multi-byte wire fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace probekit::platform {

// Callers check lengths first (a view checks them once when it is made).
inline std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t off) {
    return static_cast<std::uint16_t>((b[off] << 8) | b[off + 1]);
}
inline std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t off) {
    return (std::uint32_t{b[off]} << 24) | (std::uint32_t{b[off + 1]} << 16) |
           (std::uint32_t{b[off + 2]} << 8) | std::uint32_t{b[off + 3]};
}
inline std::uint64_t be64(std::span<const std::uint8_t> b, std::size_t off) {
    return (std::uint64_t{be32(b, off)} << 32) | be32(b, off + 4);
}
inline void put_be16(std::span<std::uint8_t> b, std::size_t off, std::uint16_t v) {
    b[off] = static_cast<std::uint8_t>(v >> 8);
    b[off + 1] = static_cast<std::uint8_t>(v);
}
inline void put_be32(std::span<std::uint8_t> b, std::size_t off, std::uint32_t v) {
    put_be16(b, off, static_cast<std::uint16_t>(v >> 16));
    put_be16(b, off + 2, static_cast<std::uint16_t>(v));
}
inline void put_be64(std::span<std::uint8_t> b, std::size_t off, std::uint64_t v) {
    put_be32(b, off, static_cast<std::uint32_t>(v >> 32));
    put_be32(b, off + 4, static_cast<std::uint32_t>(v));
}

}  // namespace probekit::platform

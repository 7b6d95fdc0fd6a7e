// The IPv4 timestamp option (RFC 791, type 68): a view of received bytes and
// the builders of what we send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/ipaddr.hpp"

namespace probekit::platform {

struct Ipv4TimestampOption {
    std::span<const std::uint8_t> bytes;  // from the type byte on

    static constexpr std::size_t HEADER_LENGTH = 4;  // type, length, pointer, overflow/flag
    static constexpr std::uint8_t TYPE = 0x44;
    static constexpr std::uint8_t NUMBER = 4;
    static constexpr std::uint8_t FLAG_TIMESTAMPS_ONLY = 0;
    static constexpr std::uint8_t FLAG_WITH_ADDRESSES = 1;
    static constexpr std::uint8_t FLAG_PRESPECIFIED = 3;

    // A view, or nothing when fewer than the four header bytes are there.
    static std::optional<Ipv4TimestampOption> parse(std::span<const std::uint8_t> bytes);

    std::uint8_t length() const { return bytes[1]; }
    std::uint8_t pointer() const { return bytes[2]; }
    std::uint8_t overflow() const { return bytes[3] >> 4; }
    std::uint8_t flag() const { return bytes[3] & 0x0f; }
    // Everything after the four header bytes, whatever the length byte says.
    std::span<const std::uint8_t> data() const { return bytes.subspan(HEADER_LENGTH); }
};

// A prespecified-address option (flag 3) of 4 + 8 * entries.size() bytes
// whose pointer names entry `filled` (counted from 0) as the next to fill.
struct TimestampEntry {
    Ipv4Addr address;
    std::uint32_t time = 0;
};
std::vector<std::uint8_t> prespecified_timestamp_option(std::span<const TimestampEntry> entries, std::size_t filled);

// A whole option area (40 bytes) holding one empty timestamp option with the
// given flag byte and option length, pointer at the first entry; the bytes
// past the option length are zero (end of list). Flags with addresses fill
// 8-byte entries, so they want 36 rather than 40.
std::vector<std::uint8_t> timestamp_option(std::uint8_t flag, std::uint8_t length);

}  // namespace probekit::platform

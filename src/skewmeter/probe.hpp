// Timestamp probes: the two requests as whole IPv4 datagrams, stamped with
// the time of day. The clock is a parameter so that the bytes can be checked
// at fixed times.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "platform/ipaddr.hpp"

namespace probekit::skewmeter {

using Bytes = std::span<const std::uint8_t>;

// Milliseconds since midnight UTC, the unit of ICMP timestamps.
using MsClock = std::function<std::uint32_t()>;
std::uint32_t ms_since_midnight();
// The same for a time since the Unix epoch (earlier times count as the epoch).
std::uint32_t ms_of_day(std::chrono::system_clock::duration since_epoch);

inline constexpr std::size_t ICMP_TIMESTAMP_PACKET_LENGTH = 40;
inline constexpr std::size_t IP_TIMESTAMP_HEADER_LENGTH = 56;

// ICMP timestamp request (type 13) in a 20-byte IPv4 header: 40 bytes.
std::vector<std::uint8_t> build_icmp_timestamp_packet(const platform::Ipv4Addr& source,
                                                      const platform::Ipv4Addr& target, std::uint16_t identifier,
                                                      std::uint16_t sequence, const MsClock& now = ms_since_midnight);

// Echo request whose 56-byte IPv4 header carries a prespecified-address
// timestamp option (source, target, source and, without three_timestamps, an
// empty fourth entry): 76 bytes, or 68 with three_timestamps.
std::vector<std::uint8_t> build_ip_timestamp_packet(const platform::Ipv4Addr& source,
                                                    const platform::Ipv4Addr& target, std::uint16_t identifier,
                                                    std::uint16_t sequence, bool three_timestamps,
                                                    const MsClock& now = ms_since_midnight);

}  // namespace probekit::skewmeter

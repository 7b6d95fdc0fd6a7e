// Timestamp probes: the two requests as whole IPv4 datagrams and the decoding
// of received datagrams into clock samples. Nothing here keeps state; the
// clock is a parameter so that the decoding can be checked at fixed times.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <vector>

#include "platform/error.hpp"
#include "platform/ipaddr.hpp"

namespace probekit::skewmeter {

using Bytes = std::span<const std::uint8_t>;

// Milliseconds since midnight UTC, the unit of ICMP timestamps.
using MsClock = std::uint32_t (*)();
std::uint32_t ms_since_midnight();
// The same for a time since the Unix epoch (earlier times count as the epoch).
std::uint32_t ms_of_day(std::chrono::system_clock::duration since_epoch);

// One answer's clock figures in milliseconds.
struct Sample {
    std::int64_t delta1 = 0;  // target's time minus originate time
    std::int64_t delta2 = 0;  // local receive time minus the last stamp
    std::int64_t rtt = 0;
    bool operator==(const Sample&) const = default;
};

inline constexpr std::size_t ICMP_TIMESTAMP_PACKET_LENGTH = 40;
inline constexpr std::size_t IP_TIMESTAMP_HEADER_LENGTH = 56;

// ICMP timestamp request (type 13) in a 20-byte IPv4 header: 40 bytes.
std::vector<std::uint8_t> build_icmp_timestamp_packet(const platform::Ipv4Addr& source,
                                                      const platform::Ipv4Addr& target, std::uint16_t identifier,
                                                      std::uint16_t sequence, MsClock now = ms_since_midnight);

// Echo request whose 56-byte IPv4 header carries a prespecified-address
// timestamp option (source, target, source and, without three_timestamps, an
// empty fourth entry): 76 bytes, or 68 with three_timestamps.
std::vector<std::uint8_t> build_ip_timestamp_packet(const platform::Ipv4Addr& source,
                                                    const platform::Ipv4Addr& target, std::uint16_t identifier,
                                                    std::uint16_t sequence, bool three_timestamps,
                                                    MsClock now = ms_since_midnight);

// The ICMP part of a datagram of at least 20 bytes, as the decoding reads it:
// from 20 + options to the end that the total length gives, cut at the
// datagram's end; empty when nothing of it arrived.
Bytes icmp_part(Bytes datagram);

// The sample of a timestamp reply (type 14); nothing for any other datagram.
// A reply whose message is not the standard 20 bytes is an error.
platform::Result<std::optional<Sample>> decode_timestamp_reply(Bytes datagram, MsClock now = ms_since_midnight);

// One sample per timestamp option of the header that holds the target's
// stamp, in option order. Options too short to read and unknown flags are
// reported on err; they, options with timestamps and addresses, and
// prespecified options that the target did not stamp give no sample.
std::vector<Sample> decode_timestamp_options(Bytes datagram, MsClock now = ms_since_midnight,
                                             std::FILE* err = stderr);

// Both stages for one received datagram (header included): the timestamp
// reply's sample, then, with ip_timestamp, the samples of the options.
// source serves the debug record only.
platform::Result<std::vector<Sample>> decode_reply_packet(Bytes datagram, const platform::Ipv4Addr& source,
                                                          bool ip_timestamp, MsClock now = ms_since_midnight,
                                                          std::FILE* err = stderr);

// Big-endian 32-bit words of each whole group of four bytes; a remainder of
// one to three bytes (an option that does not start on a four-byte boundary)
// is left out.
std::vector<std::uint32_t> decode_timestamp_words(Bytes bytes);

}  // namespace probekit::skewmeter

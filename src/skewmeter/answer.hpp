// What a received datagram tells the measurement: whether it answers the
// current request, and the clock samples it carries. Nothing here keeps state;
// the clock is a parameter so that the decoding can be checked at fixed times.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "platform/error.hpp"
#include "platform/ipaddr.hpp"
#include "skewmeter/probe.hpp"

namespace probekit::skewmeter {

// One answer's clock figures in milliseconds.
struct Sample {
    std::int64_t delta1 = 0;  // target's time minus originate time
    std::int64_t delta2 = 0;  // local receive time minus the last stamp
    std::int64_t rtt = 0;
    bool operator==(const Sample&) const = default;
};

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


// Whether a received datagram answers the current request to target: the
// reply kind of the mode (timestamp reply, or echo reply with ip_timestamp)
// from the target, with our identifier and the attempt's sequence number.
// Nothing else may be taken for the target's clock, or end an attempt.
bool is_answer(Bytes datagram, const platform::Ipv4Addr& source, const platform::Ipv4Addr& target,
               std::uint16_t identifier, std::uint16_t sequence, bool ip_timestamp);

}  // namespace probekit::skewmeter

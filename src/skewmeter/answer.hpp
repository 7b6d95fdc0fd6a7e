// What a received datagram tells the measurement: whether it answers the
// current request, and the clock samples it carries. Nothing here keeps state
// or prints; the clock is a parameter so that the decoding can be checked at
// fixed times.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/error.hpp"
#include "platform/ipaddr.hpp"
#include "platform/packet.hpp"
#include "skewmeter/probe.hpp"

namespace probekit::skewmeter {

// One answer's clock figures in milliseconds.
struct Sample {
    std::int64_t delta1 = 0;  // target's time minus originate time
    std::int64_t delta2 = 0;  // local receive time minus the last stamp
    std::int64_t rtt = 0;
    bool operator==(const Sample&) const = default;
};

// A received datagram (header included), read once; every decision below
// works on this reading.
struct ReceivedDatagram {
    platform::Ipv4Addr source;                // as the channel reported it
    std::optional<platform::LenientIpv4> ip;  // nothing below 20 bytes
    // The ICMP message of an ICMP datagram that carries at least its 4-byte
    // header: the whole payload, so that its checksum can be checked.
    std::optional<platform::IcmpMessage> icmp;
};
ReceivedDatagram read_datagram(Bytes datagram, const platform::Ipv4Addr& source);

// The answer the current attempt waits for.
struct Awaited {
    platform::Ipv4Addr target;
    std::uint16_t identifier = 0;
    std::uint16_t sequence = 0;
    bool ip_timestamp = false;  // an echo reply rather than a timestamp reply
};

enum class Verdict {
    Foreign,  // not the answer to the current request
    Damaged,  // an ICMP message whose checksum is wrong: nothing in it can be trusted
    Answer,
};

// Only the reply kind of the mode from the target, with our identifier and
// the attempt's sequence number, answers; nothing else may be taken for the
// target's clock or end an attempt. The kernel hands a raw socket its copy
// before it checks the ICMP checksum, so a damaged message is told apart
// first, whatever it claims to be.
Verdict judge(const ReceivedDatagram& datagram, const Awaited& awaited);

// The sample of a timestamp reply (type 14); nothing for any other datagram.
// A reply whose message is not the standard 20 bytes is an error.
platform::Result<std::optional<Sample>> decode_timestamp_reply(const ReceivedDatagram& datagram,
                                                               const MsClock& now = ms_since_midnight);

// The timestamp options of the header in option order, each from its first
// byte to the end of the option area (not of the option).
std::vector<Bytes> timestamp_options(const ReceivedDatagram& datagram);

// What the user is told about an option that cannot be read.
struct OptionNote {
    enum class Kind { TooShort, UnknownFlag };
    Kind kind = Kind::TooShort;
    std::uint8_t flag = 0;  // UnknownFlag: the option's flag
    bool operator==(const OptionNote&) const = default;
};

struct OptionReading {
    // Only a prespecified option that the target stamped says something of
    // its clock; no other option gives a sample, not even a zero one.
    std::optional<Sample> sample;
    std::optional<OptionNote> note;
    bool operator==(const OptionReading&) const = default;
};
// One option located by timestamp_options.
OptionReading decode_timestamp_option(Bytes option, const MsClock& now = ms_since_midnight);

// The first stage for one datagram, the timestamp reply's sample, and with
// ip_timestamp the options left to read one by one with
// decode_timestamp_option, so that a note can be shown between the records
// of one option and the next.
struct Decoding {
    std::optional<Sample> reply;
    std::vector<Bytes> options;
};
platform::Result<Decoding> decode_reply_packet(const ReceivedDatagram& datagram, bool ip_timestamp,
                                               const MsClock& now = ms_since_midnight);

// Big-endian 32-bit words of each whole group of four bytes; a remainder of
// one to three bytes (an option that does not start on a four-byte boundary)
// is left out.
std::vector<std::uint32_t> decode_timestamp_words(Bytes bytes);

}  // namespace probekit::skewmeter

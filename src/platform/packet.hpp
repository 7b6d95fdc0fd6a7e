// Views and builders for the wire formats the tools speak: the IPv4 header and
// its options, ICMP and ICMPv6 messages. Nothing else indexes
// packet bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/ipaddr.hpp"

namespace probekit::platform {

using Bytes = std::span<const std::uint8_t>;

// An IPv4 datagram as received on a raw socket (header included).
struct Ipv4Header {
    Bytes bytes;

    static constexpr std::size_t MIN_LENGTH = 20;

    // A view, or nothing when the datagram is shorter than a minimal header or
    // its IHL claims fewer than 20 header bytes (the payload would overlap it).
    static std::optional<Ipv4Header> parse(Bytes datagram);

    std::uint8_t ttl() const { return bytes[8]; }
    std::uint8_t protocol() const { return bytes[9]; }
    std::uint16_t total_length() const { return be16(bytes, 2); }
    // In 8-byte units; 0 for a whole datagram and for a first fragment.
    std::uint16_t fragment_offset() const { return be16(bytes, 6) & 0x1fff; }
    // IHL * 4 as the header states it; may exceed the datagram.
    std::size_t stated_header_length() const { return std::size_t{bytes[0] & 0x0fu} * 4; }
    // Option area: bytes 20 .. stated header length, never beyond the datagram.
    Bytes options() const;
    // From the stated header length up to min(total length, datagram size);
    // empty when the header length reaches the end of the datagram.
    Bytes payload() const;
    Ipv4Addr source() const { return Ipv4Addr{{bytes[12], bytes[13], bytes[14], bytes[15]}}; }
    Ipv4Addr destination() const { return Ipv4Addr{{bytes[16], bytes[17], bytes[18], bytes[19]}}; }
};

// A received datagram read leniently, as the clock tool reads its answers:
// any datagram of at least 20 bytes is taken. A header length below five
// words counts as a bare 20-byte header; the payload then starts at byte 20
// and still runs for total length minus the stated header length. Either way
// it is cut at the datagram's end.
struct LenientIpv4 {
    Ipv4Header header;  // the fixed fields; its stated header length may be below 20
    Bytes payload;
};
std::optional<LenientIpv4> read_ipv4_lenient(Bytes datagram);

// One option of an IPv4 option area, located by the echo tool's sizing rule:
// numbers 0 and 1 (low five bits) are one byte; any other is 2 + (length - 2)
// bytes (2 when the length byte is below 2 or missing), cut at the area's end.
struct Ipv4Option {
    std::uint8_t type;    // the whole first byte
    std::size_t offset;   // within the area
    std::size_t size;     // bytes the walk steps over
    std::uint8_t number() const { return type & 0x1f; }
};
std::vector<Ipv4Option> walk_ipv4_options(Bytes area);

inline constexpr std::size_t IPV4_MAX_OPTIONS = 40;
// No-operation, then a record-route option of 39 bytes with nine empty slots.
std::vector<std::uint8_t> record_route_option();

// ICMP (IPv4) and ICMPv6 messages share their first eight bytes.
struct IcmpMessage {
    Bytes bytes;

    static constexpr std::size_t HEADER_LENGTH = 4;
    static constexpr std::size_t ECHO_LENGTH = 8;

    // A view, or nothing when fewer than four bytes are there.
    static std::optional<IcmpMessage> parse(Bytes message);

    std::uint8_t type() const { return bytes[0]; }
    std::uint8_t code() const { return bytes[1]; }
    // Identifier, sequence and the next-hop MTU exist only when has_echo_fields().
    bool has_echo_fields() const { return bytes.size() >= ECHO_LENGTH; }
    std::uint16_t identifier() const { return be16(bytes, 4); }
    std::uint16_t sequence() const { return be16(bytes, 6); }
    // A fragmentation-needed report's MTU of the next hop, in the same place.
    std::uint16_t next_hop_mtu() const { return be16(bytes, 6); }
};

namespace icmp {
inline constexpr std::uint8_t ECHO_REPLY = 0;
inline constexpr std::uint8_t DEST_UNREACHABLE = 3;
inline constexpr std::uint8_t ECHO_REQUEST = 8;
inline constexpr std::uint8_t TIME_EXCEEDED = 11;
inline constexpr std::uint8_t PARAMETER_PROBLEM = 12;
inline constexpr std::uint8_t TIMESTAMP_REQUEST = 13;
inline constexpr std::uint8_t TIMESTAMP_REPLY = 14;
}  // namespace icmp

namespace icmpv6 {
inline constexpr std::uint8_t DEST_UNREACHABLE = 1;
inline constexpr std::uint8_t PACKET_TOO_BIG = 2;
inline constexpr std::uint8_t TIME_EXCEEDED = 3;
inline constexpr std::uint8_t ECHO_REQUEST = 128;
inline constexpr std::uint8_t ECHO_REPLY = 129;
inline constexpr std::uint8_t NODEINFO_QUERY = 139;
inline constexpr std::uint8_t NODEINFO_REPLY = 140;
}  // namespace icmpv6

// The ICMPv6 message an ICMPv6 error quotes. The error is a 4-byte header and
// 4 bytes of type-specific data, then as much of the invoking packet as fitted:
// its 40-byte IPv6 header and what followed it. A view of the quoted ICMPv6
// message (at least its 4-byte header), or nothing when the quote is cut short
// or the quoted header names a next header other than ICMPv6 (58).
std::optional<IcmpMessage> icmpv6_quoted_message(Bytes error_message);

// The same message with the destination of the invoking packet (its quoted
// IPv6 header's destination address).
struct QuotedIcmpv6 {
    Ipv6Addr destination;
    IcmpMessage message;
};
std::optional<QuotedIcmpv6> icmpv6_quoted_icmp(Bytes error_message);

// The UDP datagram an ICMP (IPv4) error quotes: the error's 8-byte header,
// then the invoking datagram's IP header (its own IHL) and at least the four
// port bytes of its UDP header. Nothing when the quote is cut short, is not
// IPv4 carrying UDP (17), or is a fragment after the first (no UDP header in
// it). A quoted first fragment is taken: its total length is the fragment's.
struct QuotedUdp4 {
    Ipv4Addr destination;
    std::uint16_t source_port = 0;
    std::uint16_t destination_port = 0;
    Ipv4Addr source;
};
std::optional<QuotedUdp4> icmp4_quoted_udp(Bytes error_message);

// The ICMP message an ICMP (IPv4) error quotes, with the destination of the
// invoking datagram: after the error's 8 bytes come the invoking datagram's
// IPv4 header and at least 8 bytes of its payload. A view of the quoted message
// (at least its 4-byte header), or nothing when the quote is cut short or the
// quoted datagram is not ICMP.
struct QuotedIcmp4 {
    Ipv4Addr destination;
    IcmpMessage message;
};
std::optional<QuotedIcmp4> icmp_quoted_icmp(Bytes error_message);

// An echo request or reply: type, code 0, checksum over the whole message,
// identifier, sequence, payload. A non-empty pattern takes the place of every
// payload byte i with pattern[i % pattern size].
std::vector<std::uint8_t> build_icmp_echo(std::uint8_t type, std::uint16_t identifier, std::uint16_t sequence,
                                          Bytes payload, Bytes pattern = {});

// ICMPv6 node-information query: 24 bytes, checksum left 0 for the kernel.
std::vector<std::uint8_t> build_nodeinfo_query(std::uint16_t qtype, std::uint16_t flags, std::uint64_t nonce);

// A node-information reply: header, qtype, flags, nonce, data from byte 16.
struct NodeInfoReply {
    Bytes bytes;

    static constexpr std::size_t MIN_LENGTH = 12;  // enough for qtype and flags
    static constexpr std::size_t DATA_OFFSET = 16;

    static std::optional<NodeInfoReply> parse(Bytes message);

    std::uint16_t qtype() const { return be16(bytes, 4); }
    std::uint16_t flags() const { return be16(bytes, 6); }
    // Only a reply of at least DATA_OFFSET bytes carries the whole nonce.
    bool has_nonce() const { return bytes.size() >= DATA_OFFSET; }
    std::uint64_t nonce() const { return be64(bytes, 8); }
    Bytes data() const { return bytes.size() > DATA_OFFSET ? bytes.subspan(DATA_OFFSET) : Bytes{}; }
};

}  // namespace probekit::platform

/*
 * Parses received IPv4, ICMP and ICMPv6 bytes into span views, and builds ICMP echo messages and
 * node-information queries. Every view points into the caller's buffer, so that buffer must
 * outlive it. The parse functions check only the lengths their fixed accessors need, and return
 * nothing when those bytes are missing. The quote readers chain these steps: skip the error's
 * 8-byte header, parse the quoted IP header, check its version and protocol, then read what
 * follows it.
 */
#include "platform/packet.hpp"


#include <algorithm>
#include <climits>

#include "platform/checksum.hpp"

namespace probekit::platform {

std::optional<Ipv4Header> Ipv4Header::parse(Bytes datagram) {
    if (datagram.size() < MIN_LENGTH) return std::nullopt;
    Ipv4Header header{datagram};
    // The IHL check keeps stated_header_length() at 20 or more, and options() and payload() rely
    // on that for their start offsets.
    if (header.stated_header_length() < MIN_LENGTH) return std::nullopt;
    return header;
}

Bytes Ipv4Header::options() const {
    std::size_t end = std::min(stated_header_length(), bytes.size());
    // With IHL 15 (60 bytes) in a 40-byte datagram, end is 40 and 20 option bytes come back; with
    // IHL 5 none come back.
    if (end <= MIN_LENGTH) return {};
    return bytes.subspan(MIN_LENGTH, end - MIN_LENGTH);
}

Bytes Ipv4Header::payload() const {
    std::size_t start = stated_header_length();
    // Capping at total length drops received bytes past the datagram's stated end, such as link
    // padding: a 20-byte header with total 28 in 60 received bytes gives 8 payload bytes.
    std::size_t end = std::min<std::size_t>(total_length(), bytes.size());
    if (start >= end) return {};
    return bytes.subspan(start, end - start);
}

std::optional<LenientIpv4> read_ipv4_lenient(Bytes datagram) {
    if (datagram.size() < Ipv4Header::MIN_LENGTH) return std::nullopt;
    const Ipv4Header header{datagram};
    const std::size_t stated = header.stated_header_length();
    const std::size_t start = std::max(stated, Ipv4Header::MIN_LENGTH);
    const std::size_t total = header.total_length();
    // Example: IHL 3 states 12 bytes, total is 40 and 40 bytes arrive; start is 20, carried is 28,
    // end is min(48, 40) = 40, so the payload is 20 bytes.
    const std::size_t carried = total > stated ? total - stated : 0;
    if (datagram.size() <= start) return LenientIpv4{header, {}};
    const std::size_t end = std::min(start + carried, datagram.size());
    return LenientIpv4{header, datagram.subspan(start, end - start)};
}

std::vector<Ipv4Option> walk_ipv4_options(Bytes area) {
    std::vector<Ipv4Option> out;
    std::size_t pos = 0;
    while (pos < area.size()) {
        std::uint8_t type = area[pos];
        std::size_t size = 1;
        // Numbers 0 and 1 take one byte. The length byte of any other option is floored at 2 so
        // pos always advances, and cut at the area end so no option runs past it. End does not
        // stop the walk, so trailing padding shows as one End per byte.
        if ((type & 0x1f) > 1) {
            std::size_t len = pos + 1 < area.size() ? area[pos + 1] : 0;
            size = len < 2 ? 2 : len;
            size = std::min(size, area.size() - pos);
        }
        out.push_back({type, pos, size});
        pos += size;
    }
    return out;
}

std::vector<std::uint8_t> record_route_option() {
    std::vector<std::uint8_t> opt(IPV4_MAX_OPTIONS, 0);
    opt[0] = 0x01;  // no-operation keeps the route option's slots aligned
    // The 39 bytes are 3 header bytes plus nine 4-byte slots, and with the leading no-operation
    // they fill all 40 option bytes; the pointer 4 names the first slot.
    opt[1] = 0x07;
    opt[2] = 39;
    opt[3] = 4;
    return opt;
}

std::optional<IcmpMessage> IcmpMessage::parse(Bytes message) {
    if (message.size() < HEADER_LENGTH) return std::nullopt;
    return IcmpMessage{message};
}

std::optional<QuotedIcmpv6> icmpv6_quoted_icmp(Bytes error_message) {
    constexpr std::size_t ERROR_HEADER_LENGTH = 8;
    constexpr std::size_t IPV6_HEADER_LENGTH = 40;
    constexpr std::size_t NEXT_HEADER_OFFSET = 6;
    constexpr std::size_t DESTINATION_OFFSET = 24;
    constexpr std::uint8_t NEXT_HEADER_ICMPV6 = 58;
    // This check guarantees the whole quoted IPv6 header, so offsets 6 and 24 below stay in range;
    // the quoted ICMPv6 message then needs 4 more bytes to parse.
    if (error_message.size() < ERROR_HEADER_LENGTH + IPV6_HEADER_LENGTH) return std::nullopt;
    Bytes quoted_ip = error_message.subspan(ERROR_HEADER_LENGTH);
    if ((quoted_ip[0] >> 4) != 6 || quoted_ip[NEXT_HEADER_OFFSET] != NEXT_HEADER_ICMPV6) return std::nullopt;
    auto message = IcmpMessage::parse(quoted_ip.subspan(IPV6_HEADER_LENGTH));
    if (!message) return std::nullopt;
    Ipv6Addr destination;
    std::copy_n(quoted_ip.begin() + DESTINATION_OFFSET, destination.octets.size(), destination.octets.begin());
    return QuotedIcmpv6{destination, *message};
}

std::optional<IcmpMessage> icmpv6_quoted_message(Bytes error_message) {
    auto quoted = icmpv6_quoted_icmp(error_message);
    if (!quoted) return std::nullopt;
    return quoted->message;
}

namespace {
// The IPv4 datagram an ICMP (IPv4) error quotes after its own 8-byte header,
// when it is IPv4 and carries the given protocol.
std::optional<Ipv4Header> quoted_ipv4(Bytes error_message, std::uint8_t protocol) {
    constexpr std::size_t ERROR_HEADER_LENGTH = 8;
    if (error_message.size() < ERROR_HEADER_LENGTH) return std::nullopt;
    auto quoted = Ipv4Header::parse(error_message.subspan(ERROR_HEADER_LENGTH));
    // The version nibble is checked here because Ipv4Header::parse checks only lengths.
    if (!quoted || (quoted->bytes[0] >> 4) != 4 || quoted->protocol() != protocol) return std::nullopt;
    return quoted;
}
}  // namespace

std::optional<QuotedUdp4> icmp4_quoted_udp(Bytes error_message) {
    constexpr std::size_t PORT_BYTES = 4;
    constexpr std::uint8_t PROTOCOL_UDP = 17;
    auto quoted = quoted_ipv4(error_message, PROTOCOL_UDP);
    if (!quoted || quoted->fragment_offset() != 0) return std::nullopt;
    // Routers cut the quote to 8 bytes past the header and may not fix the
    // quoted total length, so the ports are read from what is there.
    const std::size_t header = quoted->stated_header_length();
    if (quoted->bytes.size() < header + PORT_BYTES) return std::nullopt;
    const Bytes udp = quoted->bytes.subspan(header);
    return QuotedUdp4{quoted->destination(), be16(udp, 0), be16(udp, 2), quoted->source()};
}

std::optional<QuotedIcmp4> icmp_quoted_icmp(Bytes error_message) {
    constexpr std::uint8_t PROTOCOL_ICMP = 1;
    auto quoted = quoted_ipv4(error_message, PROTOCOL_ICMP);
    if (!quoted) return std::nullopt;
    // Unlike the UDP reader, this goes through payload(), which stops at the quoted total length.
    // A quote whose stated total leaves fewer than 4 bytes after the header yields nothing.
    auto message = IcmpMessage::parse(quoted->payload());
    if (!message) return std::nullopt;
    return QuotedIcmp4{quoted->destination(), *message};
}

std::vector<std::uint8_t> build_icmp_echo(std::uint8_t type, std::uint16_t identifier, std::uint16_t sequence,
                                          Bytes payload, Bytes pattern) {
    // The vector starts zeroed, so code and checksum are both 0 when the checksum is summed last
    // over the whole message.
    std::vector<std::uint8_t> pkt(IcmpMessage::ECHO_LENGTH + payload.size(), 0);
    std::span<std::uint8_t> out(pkt);
    out[0] = type;
    put_be16(out, 4, identifier);
    put_be16(out, 6, sequence);
    auto body = out.subspan(IcmpMessage::ECHO_LENGTH);
    if (pattern.empty()) {
        std::copy(payload.begin(), payload.end(), body.begin());
    } else {
        // The body keeps payload's size but ignores its bytes: pattern {0xab, 0xcd} over 5 bytes
        // gives ab cd ab cd ab.
        for (std::size_t i = 0; i < body.size(); ++i) body[i] = pattern[i % pattern.size()];
    }
    put_be16(out, 2, internet_checksum(pkt));
    return pkt;
}

std::vector<std::uint8_t> build_nodeinfo_query(std::uint16_t qtype, std::uint16_t flags, std::uint64_t nonce) {
    // Bytes 16 to 23, after the nonce, stay zero.
    std::vector<std::uint8_t> pkt(24, 0);
    std::span<std::uint8_t> out(pkt);
    out[0] = icmpv6::NODEINFO_QUERY;
    put_be16(out, 4, qtype);
    put_be16(out, 6, flags);
    put_be64(out, 8, nonce);
    return pkt;
}

std::optional<NodeInfoReply> NodeInfoReply::parse(Bytes message) {
    // Reads past byte 8 are guarded by has_nonce() and data(), not by this length check.
    if (message.size() < MIN_LENGTH) return std::nullopt;
    return NodeInfoReply{message};
}

}  // namespace probekit::platform

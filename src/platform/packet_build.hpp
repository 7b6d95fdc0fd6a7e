// Builders of whole IPv4 datagrams for raw channels whose header the program
// writes itself (IP_HDRINCL): the fixed IPv4 header, the IP timestamp option
// with prespecified addresses and the ICMP timestamp message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/ipaddr.hpp"

namespace probekit::platform {

struct Ipv4HeaderFields {
    std::size_t header_length = 20;  // a multiple of 4 from 20 to 60
    std::uint8_t tos = 0;
    std::uint16_t total_length = 0;
    std::uint16_t identification = 0;  // 0: the kernel picks one
    std::uint8_t ttl = 64;
    std::uint8_t protocol = 0;
    Ipv4Addr source;
    Ipv4Addr destination;
};

// Writes the fixed 20 bytes of an IPv4 header at the start of out (which holds
// at least 20 bytes), with the header checksum left zero. The option bytes
// between 20 and header_length are not touched.
void write_ipv4_header(std::span<std::uint8_t> out, const Ipv4HeaderFields& fields);

// Fills the header checksum of the IPv4 header at the start of datagram over
// its stated header length (the datagram must hold it).
void fill_ipv4_header_checksum(std::span<std::uint8_t> datagram);

// An ICMP timestamp request or reply (RFC 792) of 20 bytes at the start of
// out, checksum included.
struct IcmpTimestampFields {
    std::uint8_t type = 13;
    std::uint16_t identifier = 0;
    std::uint16_t sequence = 0;
    std::uint32_t originate = 0;
    std::uint32_t receive = 0;
    std::uint32_t transmit = 0;
};
inline constexpr std::size_t ICMP_TIMESTAMP_LENGTH = 20;
void write_icmp_timestamp(std::span<std::uint8_t> out, const IcmpTimestampFields& fields);

// Fills the checksum of the ICMP message that fills all of message.
void fill_icmp_checksum(std::span<std::uint8_t> message);

}  // namespace probekit::platform

// What a received datagram is to an echo run, in the same terms for both
// families, and what one receive yields.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "platform/error.hpp"
#include "platform/ipaddr.hpp"
#include "platform/socket.hpp"

namespace probekit::ping {

// The kind of one datagram read from a raw ICMP or ICMPv6 socket.
enum class AnswerKind {
    Reply,              // echo reply with the run's identifier
    Malformed,          // too short for what it claims
    Damaged,            // its ICMP checksum does not hold (raw IPv4 sockets read before the kernel checks it)
    IcmpError,          // an error message (unreachable, time exceeded, ...) quoting one of our requests
    ForeignError,       // such an error about anything else (another program's datagram, another destination)
    ForeignIdentifier,  // echo reply of another run
    OtherType,          // any other type (our own requests on loopback, neighbour discovery, ...)
};

// An ICMP error message read where a reply was awaited (destination
// unreachable, time exceeded, parameter problem; over IPv6 also packet too big).
struct IcmpErrorReport {
    std::uint8_t type = 0;
    std::uint8_t code = 0;
    // The sequence number of the request the message quotes; the receives
    // return only errors that quote a request with the run's identifier
    // sent to the run's target.
    std::optional<std::uint16_t> sequence;
    platform::IpAddr sender;
    // When the kernel received it (else when it was read).
    std::chrono::steady_clock::time_point received_at{};

    // "Destination unreachable", "Time exceeded", "Parameter problem", "Packet too big".
    std::string_view name() const;
};

// The name of an ICMP (IPv4) or ICMPv6 error type that an echo run takes as
// an answer: "Destination unreachable", "Time exceeded", "Parameter problem"
// (IPv4 only), "Packet too big" (IPv6 only); nothing for any other type.
std::optional<std::string_view> icmp_error_name(bool ipv6, std::uint8_t type);

// What one receive yields: a reply, an ICMP error report, or a failure (a
// time-out, a system error, a malformed datagram).
template <class Reply>
struct Received {
    std::variant<Reply, IcmpErrorReport, platform::Error> value;

    Reply* reply() { return std::get_if<Reply>(&value); }
    const Reply* reply() const { return std::get_if<Reply>(&value); }
    const IcmpErrorReport* icmp_error() const { return std::get_if<IcmpErrorReport>(&value); }
    const platform::Error* failure() const { return std::get_if<platform::Error>(&value); }
};

// The sender of a datagram as an IPv6 address, when it was one.
std::optional<platform::Ipv6Addr> ipv6_source(const platform::SocketAddr& from);

}  // namespace probekit::ping

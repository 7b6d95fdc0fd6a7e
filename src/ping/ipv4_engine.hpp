// The IPv4 echo engine: the raw ICMP socket, reply reception and the IPv4
// policy of the shared echo loops.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ping/echo_loop.hpp"
#include "ping/socket_setup.hpp"
#include "ping/answer.hpp"
#include "ping/run_state.hpp"
#include "ping/config.hpp"
#include "platform/error.hpp"
#include "platform/ipaddr.hpp"
#include "platform/socket.hpp"

namespace probekit::ping {


// One echo reply carrying the run's identifier.
struct IcmpReply {
    // Absent when the IPv4 header had no options; else the option suffixes.
    std::optional<std::vector<std::uint8_t>> ip_options;
    std::size_t size = 0;  // bytes received, IPv4 header included, at most RECEIVE_BUFFER_SIZE
    platform::Ipv4Addr source;
    std::uint16_t sequence = 0;
    std::uint8_t ttl = 0;
    // When the kernel received it (its receive stamp), else right after the
    // read returned.
    Clock::time_point received_at{};
};

// What a reply counts of a longer datagram: a reply of interest never needs more.
inline constexpr std::size_t RECEIVE_BUFFER_SIZE = 1024;
// Datagrams are still read whole (the largest an IPv4 datagram can be): the
// ICMP checksum covers the whole message.
inline constexpr std::size_t READ_BUFFER_SIZE = 65535;
using ReceiveBuffer = std::array<std::uint8_t, READ_BUFFER_SIZE>;

// What one datagram from the raw ICMP socket is to the engine. The bytes come
// from the network: every length is checked before a field is read.
// Reply: `reply`. Malformed: `error`. IcmpError: `report`, its sequence the
// quoted one. ForeignIdentifier: `identifier`. OtherType: `type`. Damaged:
// nothing more.
struct ParsedDatagram {
    AnswerKind kind = AnswerKind::Malformed;
    IcmpReply reply;  // received_at is left to the reader
    IcmpErrorReport report;  // so is its received_at
    std::string_view error;
    std::uint16_t identifier = 0;
    std::uint8_t type = 0;
    std::span<const std::uint8_t> icmp;  // the ICMP message, when there was one
};

// Fixed texts of the malformed datagrams.
inline constexpr std::string_view INVALID_IPV4 = "Invalid IPv4 packet";
inline constexpr std::string_view INVALID_ICMP = "Invalid ICMP packet";
inline constexpr std::string_view INVALID_ECHO_REPLY = "Invalid Echo Reply packet";

// Pure decision over one received datagram (IPv4 header included), read
// whole. A message whose checksum does not hold is Damaged, whatever it
// claims to be; an error is ours only when it quotes an echo request with
// identifier sent to target.
ParsedDatagram parse_icmp_reply(std::span<const std::uint8_t> datagram, std::uint16_t identifier,
                                const platform::Ipv4Addr& target);

// Debug form of an ICMP message for the packet records.
std::string icmp_debug(std::span<const std::uint8_t> icmp);

// Raw ICMP socket with every option the configuration asks for; records the
// bound address and interface in run.
platform::Result<platform::Socket> create_icmpv4_socket(const PingConfig& config, PingRunState& run);

// Reads until an echo reply with identifier or an ICMP error about one of our
// requests to target arrives, under the socket's current receive limit;
// everything else (malformed and damaged datagrams included) is skipped.
// buffer is reused across calls.
Received<IcmpReply> receive_icmp_reply(platform::Socket& socket, std::uint16_t identifier,
                                       const platform::Ipv4Addr& target, ReceiveBuffer& buffer);

// The same, giving up at deadline however much else arrives; with_options is
// the -T read, with debug records of the reply's IP options.
Received<IcmpReply> receive_icmp_reply_until(ReadLimit& limit, std::uint16_t identifier,
                                             const platform::Ipv4Addr& target, Clock::time_point deadline,
                                             bool with_options, ReceiveBuffer& buffer);

// receive_icmp_reply under a limit of wait per read; leaves the socket with no limit.
Received<IcmpReply> receive_icmp_reply_with_timeout(platform::Socket& socket, std::uint16_t identifier,
                                                    const platform::Ipv4Addr& target, std::chrono::nanoseconds wait,
                                                    ReceiveBuffer& buffer);

// The IPv4 engine: success once the statistics block is printed and the socket closed.
platform::Result<void> ping4_run(const platform::Ipv4Addr& target, const PingConfig& config, std::FILE* out);

// What the IPv4 engine does differently, for the shared loops and socket set-up.
const EchoPolicy& ipv4_echo_policy();
const SocketPolicy& ipv4_socket_policy();

}  // namespace probekit::ping

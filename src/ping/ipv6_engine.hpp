// The IPv6 echo engine: socket set-up, the IPv6 policy of the shared echo
// loops, and the sends and receives of the raw ICMPv6 socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ping/echo_loop.hpp"
#include "ping/socket_setup.hpp"
#include "ping/answer.hpp"
#include "ping/run_state.hpp"
#include "ping/config.hpp"
#include "platform/error.hpp"
#include "platform/ipaddr.hpp"
#include "platform/packet.hpp"
#include "platform/socket.hpp"

namespace probekit::ping {


// Runs echo or node-information mode against target; success once the
// statistics block is printed and the socket closed.
platform::Result<void> ping6_run(const platform::Ipv6Addr& target, const PingConfig& config, std::FILE* out);

// One echo reply with the run's identifier.
struct Icmpv6Reply {
    std::size_t size = 0;
    std::uint16_t sequence = 0;
    platform::Ipv6Addr source;
    Clock::time_point received_at;  // the kernel's receive stamp, else right after the read returned
};

// Sends a built request to target (port 0, scope 0, the low 20 bits of -F as
// flow information); the bytes sent or the system error.
platform::Result<std::size_t> send_icmpv6_request(platform::Socket& socket, const platform::Ipv6Addr& target,
                                                  std::vector<std::uint8_t> packet, const PingConfig& config);

// Reads until an echo reply with identifier or an ICMPv6 error about one of
// our requests to target arrives, under the socket's own receive limit (-W);
// everything else is skipped.
Received<Icmpv6Reply> receive_icmpv6_reply(platform::Socket& socket, std::uint16_t identifier,
                                           const platform::Ipv6Addr& target);

// The same, giving up at deadline however much else arrives.
Received<Icmpv6Reply> receive_icmpv6_reply_until(ReadLimit& limit, std::uint16_t identifier,
                                                 const platform::Ipv6Addr& target, Clock::time_point deadline);

// --- Decisions, free of sockets and output ---

// What one datagram of the raw ICMPv6 socket means to the echo mode: a
// Reply or an IcmpError (about one of our requests) ends a read, the rest
// is read past.
struct Icmpv6Datagram {
    AnswerKind kind = AnswerKind::OtherType;
    std::uint8_t type = 0;
    std::uint8_t code = 0;
    // Reply and ForeignIdentifier: the reply's sequence number. IcmpError: that of the quoted request.
    std::uint16_t sequence = 0;
    // IcmpError and ForeignError: the message's name for its line. Malformed: the failure text.
    std::string_view failure;
};

// An error is ours only when it quotes an echo request with identifier sent to target.
Icmpv6Datagram classify_icmpv6(platform::Bytes datagram, std::uint16_t identifier, const platform::Ipv6Addr& target);

// What the IPv6 engine does differently, for the shared loops and socket set-up.
const EchoPolicy& ipv6_echo_policy();
const SocketPolicy& ipv6_socket_policy();

}  // namespace probekit::ping

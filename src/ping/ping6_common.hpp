// The IPv6 echo engine and its node-information mode.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ping/ping_stats.hpp"
#include "ping/ping_types.hpp"
#include "platform/error.hpp"
#include "platform/ipaddr.hpp"
#include "platform/packet.hpp"
#include "platform/socket.hpp"
#include "platform/utf8.hpp"

namespace probekit::ping::ping6_common {

using ping_types::Clock;
using ping_types::PingConfig;
using ping_types::PingRunState;

// Runs echo or node-information mode against target; success once the
// statistics block is printed and the socket closed.
platform::Result<void> ping6_run(const platform::Ipv6Addr& target, const PingConfig& config);

// Node-information mode on a socket already set up for target: queries
// until the count or Ctrl-C, then the statistics block. Fails with "Invalid
// ICMPv6 packet" (and no statistics) on a datagram shorter than 4 bytes.
platform::Result<void> run_nodeinfo(platform::Socket& socket, const platform::Ipv6Addr& target,
                                    const PingConfig& config, std::FILE* out = stdout);

// One echo reply with the run's identifier.
struct Icmpv6Reply {
    std::size_t size = 0;
    std::uint16_t sequence = 0;
    platform::Ipv6Addr source;
    Clock::time_point received_at;  // right after the read returned
};

// Sends a built request to target (port 0, scope 0, the low 20 bits of -F as
// flow information); the bytes sent or the system error.
platform::Result<std::size_t> send_icmpv6_request(platform::Socket& socket, const platform::Ipv6Addr& target,
                                                  std::vector<std::uint8_t> packet, const PingConfig& config);

// Reads until an echo reply with identifier or an ICMPv6 error arrives; an
// error prints its "From" line to out and ends as the failure named after it.
platform::Result<Icmpv6Reply> receive_icmpv6_reply(platform::Socket& socket, std::uint16_t identifier,
                                                   std::FILE* out = stdout);

// --- Decisions, free of sockets and output ---

// What one datagram of the raw ICMPv6 socket means to the echo mode.
enum class Icmpv6Kind {
    EchoReply,   // an echo reply with the run's identifier
    Error,       // destination unreachable, packet too big, time exceeded
    Mismatched,  // an echo reply of another run: read on
    Ignored,     // any other type: read on
    Invalid,     // too short to be what it claims
};

struct Icmpv6Datagram {
    Icmpv6Kind kind = Icmpv6Kind::Ignored;
    std::uint8_t type = 0;
    std::uint8_t code = 0;
    // EchoReply: the reply's sequence number. Error: the sequence number of the
    // quoted request when it is one of ours, else 1.
    std::uint16_t sequence = 0;
    // Error and Invalid: the failure text the receive ends with.
    std::string_view failure;
};

Icmpv6Datagram classify_icmpv6(platform::Bytes datagram, std::uint16_t identifier);

// Reason of a destination-unreachable message by its code.
std::string_view unreachable_reason(std::uint8_t code);

// "From {source} icmp_seq={seq} ..." and a newline, for a datagram of kind Error.
std::string icmpv6_error_line(const Icmpv6Datagram& error, const platform::Ipv6Addr& source);

// Smoothed round trip after a counted reply of rtt ms (the first one sets it).
double smoothed_rtt(std::optional<double> previous, double rtt);
// Pause after a normal cycle with -A: 100 ms before the first counted reply,
// then the larger of 1.5 times the smoothed round trip and 10 ms.
std::chrono::milliseconds adaptive_pause(std::optional<double> smoothed);

// Query type of a -N word; nothing for a word the table does not hold.
std::optional<std::uint16_t> nodeinfo_query_type(std::string_view word);

// What one datagram read in node-information mode is.
enum class NodeinfoKind {
    Invalid,     // shorter than an ICMPv6 header: ends the run
    Query,       // a node-information query (our own, looped back)
    ShortReply,  // a reply too short for its query type and flags
    Reply,
    Other,
};
NodeinfoKind classify_nodeinfo(platform::Bytes datagram);

// The data of a reply as printed: node name, address lists or a note.
std::string nodeinfo_data_text(const platform::NodeInfoReply& reply);

// "Reply from {source}: {n} bytes, time={rtt}ms" and a newline; "unknown"
// when the sender was not an IPv6 socket address.
std::string nodeinfo_reply_line(const std::optional<platform::Ipv6Addr>& source, std::size_t size, double rtt);

// Decides whether a node name prints as text.
using platform::is_valid_utf8;

}  // namespace probekit::ping::ping6_common

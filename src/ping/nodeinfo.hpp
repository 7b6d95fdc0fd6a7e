// The node-information mode of the IPv6 engine (-N): queries, the replies'
// data and the statistics block.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ping/config.hpp"
#include "ping/run_state.hpp"
#include "platform/error.hpp"
#include "platform/ipaddr.hpp"
#include "platform/packet.hpp"
#include "platform/socket.hpp"
#include "platform/utf8.hpp"

namespace probekit::ping {

// What the node-information mode needs of its socket and clocks.
class NodeinfoChannel {
public:
    virtual ~NodeinfoChannel() = default;
    // Sends one query to the target.
    virtual platform::Result<std::size_t> send(platform::Bytes query) = 0;
    // Reads one datagram into buffer (its size; its sender into from), or
    // fails, with a time-out once deadline has passed.
    virtual platform::Result<std::size_t> receive(std::span<std::uint8_t> buffer, platform::SocketAddr& from,
                                                  Clock::time_point deadline) = 0;
    // The monotonic instant of a send, an arrival, the run's start and end.
    virtual Clock::time_point now() = 0;
    // A fresh query nonce: wall-clock nanoseconds since the epoch.
    virtual std::uint64_t nonce() = 0;
    // The pause after each query.
    virtual void pause(std::chrono::nanoseconds length) = 0;
};

// Node-information mode over a channel to target: queries until the count
// or Ctrl-C, then the statistics block. Fails with "Invalid ICMPv6 packet"
// (and no statistics) on a datagram shorter than 4 bytes.
platform::Result<void> run_nodeinfo(NodeinfoChannel& channel, const platform::Ipv6Addr& target,
                                    const PingConfig& config, std::FILE* out);

// The same on a socket already set up for target.
platform::Result<void> run_nodeinfo(platform::Socket& socket, const platform::Ipv6Addr& target,
                                    const PingConfig& config, std::FILE* out = stdout);

// --- Decisions, free of sockets and output ---

// Query type of a -N word; nothing for a word the table does not hold.
std::optional<std::uint16_t> nodeinfo_query_type(std::string_view word);

// What one datagram read in node-information mode is.
enum class NodeinfoKind {
    Invalid,     // shorter than an ICMPv6 header: ends the run
    Query,       // a node-information query (our own, looped back)
    ShortReply,  // a reply too short for its query type, flags and nonce
    OtherNonce,  // a reply to some other query: not ours to count
    Reply,       // the reply to the query with this nonce
    Other,
};
NodeinfoKind classify_nodeinfo(platform::Bytes datagram, std::uint64_t nonce);

// The data of a reply as printed: node name, address lists or a note.
std::string nodeinfo_data_text(const platform::NodeInfoReply& reply);

// "Reply from {source}: {n} bytes, time={rtt}ms" and a newline; "unknown"
// when the sender was not an IPv6 socket address.
std::string nodeinfo_reply_line(const std::optional<platform::Ipv6Addr>& source, std::size_t size, double rtt);

// Decides whether a node name prints as text.
using platform::is_valid_utf8;

}  // namespace probekit::ping

// The node-information mode of the IPv6 engine (-N): queries, the replies'
// data and the statistics block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "ping/config.hpp"
#include "platform/error.hpp"
#include "platform/ipaddr.hpp"
#include "platform/packet.hpp"
#include "platform/socket.hpp"
#include "platform/utf8.hpp"

namespace probekit::ping {


// Node-information mode on a socket already set up for target: queries
// until the count or Ctrl-C, then the statistics block. Fails with "Invalid
// ICMPv6 packet" (and no statistics) on a datagram shorter than 4 bytes.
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

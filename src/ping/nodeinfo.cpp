/*
 * Runs node-information queries over ICMPv6. run_nodeinfo prints a header, then repeats a cycle of
 * one query and the reads that wait for its answer, pausing after each, until the count is reached
 * or the signal handler reports the run stopped. It ends with the statistics summary. A
 * NodeinfoChannel supplies the send, deadline-bounded reads, the clock, a nonce and the pause;
 * SocketChannel gives the real socket, and any other channel can drive the same loop. Each query
 * carries a fresh nonce, and classify_nodeinfo matches replies by that nonce alone.
 * nodeinfo_data_text and nodeinfo_reply_line turn a matching reply into output.
 */
#include "ping/nodeinfo.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <iterator>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "common/logging.hpp"
#include "common/signal.hpp"
#include "ping/answer.hpp"
#include "ping/output.hpp"
#include "ping/run_state.hpp"
#include "ping/socket_setup.hpp"
#include "platform/duration.hpp"

namespace probekit::ping {

namespace {

// The mode runs inside the IPv6 engine; its records keep that module path.
constexpr std::string_view LOG_TARGET = "probekit::ping::ping6_common";

using common::signal::is_running;
using platform::Bytes;
using platform::Error;
using platform::IcmpMessage;
using platform::IpAddr;
using platform::Ipv4Addr;
using platform::Ipv6Addr;
using platform::NodeInfoReply;
using platform::Result;
using platform::Socket;
using platform::SocketAddr;
namespace icmpv6 = platform::icmpv6;

// 1500 bytes hold anything an Ethernet-sized link carries.
constexpr std::size_t RECEIVE_BUFFER_SIZE = 1500;

// Query type codes, also matched against a reply's qtype to choose how its data is shown.
constexpr std::uint16_t QTYPE_IPV6 = 0;
constexpr std::uint16_t QTYPE_IPV4 = 1;
constexpr std::uint16_t QTYPE_NAME = 2;

bool is_timeout(const Error& error) { return error.timed_out(); }

// Flush and write results are ignored, so output trouble never stops the run.
void flush(std::FILE* out) { (void)std::fflush(out); }

void write_text(std::string_view text, std::FILE* out) { (void)std::fwrite(text.data(), 1, text.size(), out); }

// An unknown word falls back to a name query after a warning: "ipv6-global" gives QTYPE_IPV6 and
// "foo" gives QTYPE_NAME.
std::uint16_t query_type_for(std::string_view word) {
    if (auto qtype = nodeinfo_query_type(word)) return *qtype;
    LOG_WARN("Unsupported nodeinfo query type: {}", word);
    return QTYPE_NAME;
}

// The raw ICMPv6 socket and the system clocks.
class SocketChannel final : public NodeinfoChannel {
public:
    // The destination address is built once; socket must outlive the channel.
    SocketChannel(Socket& socket, const Ipv6Addr& target)
        : socket_(socket), limit_(socket), destination_(SocketAddr::from_ip(IpAddr(target))) {}

    Result<std::size_t> send(Bytes query) override { return socket_.send_to(query, destination_); }

    // The read is bounded by deadline through limit_; running out comes back as an error.
    Result<std::size_t> receive(std::span<std::uint8_t> buffer, SocketAddr& from, Clock::time_point deadline) override {
        return limit_.read(deadline, [&] { return socket_.recv_from(buffer, &from); });
    }

    Clock::time_point now() override { return Clock::now(); }

    // Taken from the system clock, not Clock, as nanoseconds since its epoch.
    std::uint64_t nonce() override {
        const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
    }

    void pause(std::chrono::nanoseconds length) override { std::this_thread::sleep_for(length); }

private:
    Socket& socket_;
    ReadLimit limit_;
    const SocketAddr destination_;
};

// One node-information run over a channel.
class Run {
public:
    // Holds references, so channel, config, stats and out must all outlive the Run.
    Run(NodeinfoChannel& channel, const PingConfig& config, PingStats& stats, std::FILE* out)
        : channel_(channel), config_(config), stats_(stats), out_(out) {}

    // One query and the reads that wait -W from its send for its answer; a
    // failure ends the run (a datagram too short for an ICMPv6 header).
    Result<void> cycle();

private:
    // What one datagram read for the query with nonce is, printed and
    // counted; true when it was the query's answer.
    Result<bool> take(Bytes datagram, const SocketAddr& from, std::uint64_t nonce, double rtt);

    NodeinfoChannel& channel_;
    const PingConfig& config_;
    PingStats& stats_;
    std::FILE* out_;
    // One receive buffer serves every read of every cycle.
    std::array<std::uint8_t, RECEIVE_BUFFER_SIZE> buffer_;
    std::uint16_t counter_ = 1;  // queries sent, for the records
};

Result<void> Run::cycle() {
    // Recomputed from -N each cycle, so an unknown word draws one warning per query.
    const std::uint16_t qtype = query_type_for(config_.nodeinfo_opt);
    const std::uint64_t nonce = channel_.nonce();
    const auto query = platform::build_nodeinfo_query(qtype, 0, nonce);
    LOG_DEBUG("Built nodeinfo packet: {} bytes, qtype: {}", query.size(), qtype);
    // sent_at is taken before the send, so each round trip includes the send call.
    const auto sent_at = channel_.now();
    // A failed send is logged, and the cycle ends as a success without counting a transmission;
    // the caller still pauses afterwards.
    if (auto sent = channel_.send(query); !sent) {
        LOG_ERROR("Failed to send nodeinfo query: {}", sent.error().message());
        return {};
    }
    ++stats_.transmitted;
    LOG_DEBUG("Nodeinfo query {} sent", counter_);

    // One deadline covers the whole cycle, so stray datagrams don't extend the wait. If the
    // timeout comes to 1 s and a stray datagram arrives after 300 ms, the next read waits at most
    // about 700 ms.
    const auto deadline = sent_at + effective_receive_timeout(config_.timeout);
    for (;;) {
        SocketAddr from;
        auto received = channel_.receive(buffer_, from, deadline);
        // Taken right after the read returns, whether it failed or not.
        const auto received_at = channel_.now();
        // A timeout or any other receive failure ends the cycle normally; only take can fail it.
        if (!received) {
            if (is_timeout(received.error()))
                LOG_DEBUG("Nodeinfo query {} timed out", counter_);
            else
                LOG_ERROR("Failed to receive nodeinfo reply: {}", received.error().message());
            break;
        }
        // rtt is in milliseconds from send to this read: 1 500 000 ns gives 1.5.
        auto taken = take(Bytes(buffer_.data(), *received), from, nonce, platform::to_millis(received_at - sent_at));
        if (!taken) return platform::fail(std::move(taken.error()));
        if (*taken) break;
    }
    // Advances only when a send succeeded, since a failed send returns earlier.
    ++counter_;
    return {};
}

Result<bool> Run::take(Bytes datagram, const SocketAddr& from, std::uint64_t nonce, double rtt) {
    LOG_DEBUG("Received nodeinfo response: {} bytes in {:.3f}ms", datagram.size(), rtt);
    const NodeinfoKind kind = classify_nodeinfo(datagram, nonce);
    // Invalid comes only from a datagram IcmpMessage can't parse, and it fails the whole run.
    if (kind == NodeinfoKind::Invalid) return platform::fail("Invalid ICMPv6 packet");
    // This parse cannot fail: classify_nodeinfo has already parsed the same bytes and not returned
    // Invalid.
    const std::uint8_t type = IcmpMessage::parse(datagram)->type();
    LOG_DEBUG("Parsing nodeinfo reply");
    LOG_DEBUG("ICMPv6 type: {}", type);
    switch (kind) {
        // Our own query seen on the socket is never taken as an answer.
        case NodeinfoKind::Query:
            LOG_DEBUG("Received ICMPv6 Node Information Query (echo/loopback)");
            break;
        case NodeinfoKind::ShortReply:
            LOG_DEBUG("Received ICMPv6 Node Information Reply");
            LOG_DEBUG("Nodeinfo reply too short");
            break;
        case NodeinfoKind::OtherNonce:
            LOG_DEBUG("Received ICMPv6 Node Information Reply");
            LOG_DEBUG("Nodeinfo reply to another query: nonce 0x{:016x}, expected 0x{:016x}",
                      NodeInfoReply::parse(datagram)->nonce(), nonce);
            break;
        case NodeinfoKind::Reply: {
            LOG_DEBUG("Received ICMPv6 Node Information Reply");
            const auto reply = *NodeInfoReply::parse(datagram);
            LOG_DEBUG("Nodeinfo reply - qtype: {}, flags: 0x{:x}", reply.qtype(), reply.flags());
            // A node name may hold NUL bytes (a DNS-encoded name, a TTL): write them all.
            write_text(nodeinfo_data_text(reply), out_);
            // Only a matching reply adds a round trip; every other kind returns false, and the
            // cycle keeps reading.
            stats_.add_round_trip(rtt);
            write_text(nodeinfo_reply_line(ipv6_source(from), datagram.size(), rtt), out_);
            flush(out_);
            return true;
        }
        case NodeinfoKind::Other:
        case NodeinfoKind::Invalid:
            LOG_DEBUG("Not a nodeinfo packet, type: {}", type);
            break;
    }
    // This record follows every kind except Reply.
    LOG_DEBUG("Got echo/loopback response, not counting as received");
    return false;
}

}  // namespace

Result<void> run_nodeinfo(NodeinfoChannel& channel, const Ipv6Addr& target, const PingConfig& config,
                          std::FILE* out) {
    const std::string target_text = target.to_string();
    LOG_INFO("Running IPv6 nodeinfo query: {}", config.nodeinfo_opt);
    LOG_INFO("Starting IPv6 nodeinfo query to: {}", target_text);
    PingStats stats = PingStats::make();
    stats.start = channel.now();
    // The header repeats the target text and always names 56 data bytes.
    std::fprintf(out, "PING %s(%s) 56 data bytes\n", target_text.c_str(), target_text.c_str());
    flush(out);

    // A zero interval means one second between cycles.
    const auto pause = config.interval == std::chrono::nanoseconds::zero()
                           ? std::chrono::nanoseconds(std::chrono::seconds(1))
                           : config.interval;
    Run run(channel, config, stats, out);
    // Every cycle counts toward -c and ends with the pause, one whose send
    // failed too: without a route to the target the run still ends, paced.
    for (std::uint64_t cycle = 0;; ++cycle) {
        if (!is_running()) break;
        // With a count of 3, cycles 0, 1 and 2 run; without one, only is_running ends the loop.
        if (config.count && cycle >= *config.count) {
            LOG_DEBUG("Nodeinfo count reached, stopping...");
            break;
        }
        // A failure from take ends the run early and skips the summary.
        if (auto r = run.cycle(); !r) return r;
        channel.pause(pause);
    }
    // The summary's end time is read after the last pause.
    write_text(summary_text(stats, target_text, channel.now()), out);
    flush(out);
    return {};
}

Result<void> run_nodeinfo(Socket& sock, const Ipv6Addr& target, const PingConfig& config, std::FILE* out) {
    SocketChannel channel(sock, target);
    return run_nodeinfo(channel, target, config, out);
}

// Maps -N words to query types: every ipv6 word sends the same type, as do both ipv4 words.
std::optional<std::uint16_t> nodeinfo_query_type(std::string_view word) {
    if (word == "name") return QTYPE_NAME;
    if (word == "ipv6" || word == "ipv6-all" || word == "ipv6-compatible" || word == "ipv6-global" ||
        word == "ipv6-linklocal" || word == "ipv6-sitelocal")
        return QTYPE_IPV6;
    if (word == "ipv4" || word == "ipv4-all") return QTYPE_IPV4;
    return std::nullopt;
}

// Only the type and, for replies, the nonce decide. A reply whose nonce is 0x10, read for a query
// with nonce 0x11, is OtherNonce, and a reply too short to hold a nonce is ShortReply.
NodeinfoKind classify_nodeinfo(Bytes datagram, std::uint64_t nonce) {
    auto message = IcmpMessage::parse(datagram);
    if (!message) return NodeinfoKind::Invalid;
    switch (message->type()) {
        case icmpv6::NODEINFO_QUERY: return NodeinfoKind::Query;
        case icmpv6::NODEINFO_REPLY: {
            auto reply = NodeInfoReply::parse(datagram);
            if (!reply || !reply->has_nonce()) return NodeinfoKind::ShortReply;
            // The nonce is all that ties a reply to its query.
            return reply->nonce() == nonce ? NodeinfoKind::Reply : NodeinfoKind::OtherNonce;
        }
        default: return NodeinfoKind::Other;
    }
}

namespace {

// "{family} addresses: {L} bytes of data" and one line per whole address; a
// shorter rest is left out.
template <typename Address>
std::string address_list(std::string_view family, Bytes data) {
    // width is Address's octet count. With a width of 4 and 10 bytes of data, two addresses are
    // listed and 2 bytes are left out, though the header still reports 10.
    constexpr std::size_t width = std::tuple_size_v<decltype(Address::octets)>;
    std::string text = fmt::format("{} addresses: {} bytes of data\n", family, data.size());
    for (std::size_t at = 0; at + width <= data.size(); at += width) {
        Address address;
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), width, address.octets.begin());
        fmt::format_to(std::back_inserter(text), "  {}\n", address.to_string());
    }
    return text;
}

}  // namespace

// Empty data gets its own line whatever the type; otherwise the reply's qtype, not the query's,
// picks the form.
std::string nodeinfo_data_text(const NodeInfoReply& reply) {
    const Bytes data = reply.data();
    if (data.empty()) return "No data in nodeinfo reply\n";
    switch (reply.qtype()) {
        case QTYPE_IPV6:
            return address_list<Ipv6Addr>("IPv6", data);
        case QTYPE_IPV4:
            return address_list<Ipv4Addr>("IPv4", data);
        case QTYPE_NAME: {
            // Bytes that are not valid UTF-8 are reported by their count only.
            if (!is_valid_utf8(data)) return fmt::format("Node name: (binary data, {} bytes)\n", data.size());
            // Trailing NUL bytes are trimmed before printing, so "host" followed by two NULs
            // prints as "host"; NULs inside the name still go to escape_controls.
            std::size_t end = data.size();
            while (end > 0 && data[end - 1] == 0) --end;
            // The peer chooses these bytes: none of them may steer the terminal.
            return "Node name: " +
                   platform::escape_controls(std::string_view(reinterpret_cast<const char*>(data.data()), end)) + "\n";
        }
        default:
            return fmt::format("Unknown nodeinfo data type: {}, {} bytes\n", reply.qtype(), data.size());
    }
}

// A missing source prints as "unknown", and rtt gets three decimals: 1.23456 prints as
// time=1.235ms.
std::string nodeinfo_reply_line(const std::optional<Ipv6Addr>& source, std::size_t size, double rtt) {
    return fmt::format("Reply from {}: {} bytes, time={:.3f}ms\n", source ? source->to_string() : "unknown", size,
                       rtt);
}

}  // namespace probekit::ping

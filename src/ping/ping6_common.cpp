/*
 * Runs the IPv6 side of the tool over one raw ICMPv6 socket. ping6_run builds the socket with the
 * configured options, then runs either node-information mode or echo mode. Echo mode prints the
 * title, then runs the flood loop, or an optional preload burst followed by the normal loop, and
 * always ends with the statistics. Every loop shares one PingStats, which keeps the send instant
 * of each sequence and matches replies against it. receive_icmpv6_reply reads until
 * classify_icmpv6 sorts a datagram into a reply, an error or a failure. Node-information mode
 * sends one query per cycle, stamped with a fresh wall-clock nonce, and prints the data of each
 * reply it gets.
 */
#include "ping/ping6_common.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <iterator>
#include <ranges>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/logging.hpp"
#include "common/signal.hpp"
#include "ping/ping_common.hpp"

namespace probekit::ping::ping6_common {

namespace {

constexpr std::string_view LOG_TARGET = "probekit::ping::ping6_common";

using common::signal::is_running;
using ping_common::IcmpEchoRequest;
using ping_types::PingStats;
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

// Raw ICMPv6 sockets deliver the message without the IPv6 header; 1500 bytes
// hold anything an Ethernet-sized link carries.
constexpr std::size_t RECEIVE_BUFFER_SIZE = 1500;

// Only the kernel's headers name it.
constexpr int IPV6_FLOWINFO_SEND_OPT = 33;

// Flow labels are 20 bits wide; for example -F 0x123456 sends 0x23456.
constexpr std::uint32_t FLOW_LABEL_MASK = 0xFFFFF;

constexpr std::string_view DEST_UNREACHABLE_TEXT = "Destination unreachable";
constexpr std::string_view PACKET_TOO_BIG_TEXT = "Packet too big";
constexpr std::string_view TIME_EXCEEDED_TEXT = "Time exceeded";
// The failure texts that classify_icmpv6 gives received ICMPv6 errors. normal_loop counts a
// failure matching one of them in stats.errors instead of treating it as a lost reply.
constexpr std::array<std::string_view, 3> COUNTED_ERRORS = {DEST_UNREACHABLE_TEXT, PACKET_TOO_BIG_TEXT,
                                                            TIME_EXCEEDED_TEXT};

constexpr std::string_view NON_IPV6_SOURCE = "Received packet from non-IPv6 address";

// These values build queries through nodeinfo_query_type and decode replies in nodeinfo_data_text,
// so the two sides read the same numbers.
constexpr std::uint16_t QTYPE_IPV6 = 0;
constexpr std::uint16_t QTYPE_IPV4 = 1;
constexpr std::uint16_t QTYPE_NAME = 2;

// Flood mode waits 25 ms between cycles, a preload burst is followed by 1 s, and a normal cycle
// waits 200 ms unless -A is set.
constexpr auto FLOOD_PAUSE = std::chrono::milliseconds(25);
constexpr auto PRELOAD_PAUSE = std::chrono::seconds(1);
constexpr auto CYCLE_PAUSE = std::chrono::milliseconds(200);

// An error without an OS code never counts as a time-out.
bool is_timeout(const Error& error) {
    auto err = error.os_error();
    return err && (*err == EAGAIN || *err == EWOULDBLOCK || *err == ETIMEDOUT);
}

void flush(std::FILE* out) { (void)std::fflush(out); }

void write_text(std::string_view text, std::FILE* out) { (void)std::fwrite(text.data(), 1, text.size(), out); }

// Nothing for a sender with no IP or with an IPv4 one; callers print "unknown" or fail with
// NON_IPV6_SOURCE.
std::optional<Ipv6Addr> ipv6_source(const SocketAddr& from) {
    auto ip = from.ip();
    if (!ip || !ip->is_v6()) return std::nullopt;
    return ip->v6();
}

// An unknown word gives nothing, and the caller then leaves the option unset instead of failing.
std::optional<int> pmtudisc_value(std::string_view word) {
    if (word == "do") return IPV6_PMTUDISC_DO;
    if (word == "dont") return IPV6_PMTUDISC_DONT;
    if (word == "want") return IPV6_PMTUDISC_WANT;
    return std::nullopt;
}

// Set-up of the raw ICMPv6 socket, in the order the options must be applied.
Result<Socket> create_icmpv6_socket(const Ipv6Addr& target, const PingConfig& config, PingRunState& run) {
    using ping_common::set_socket_option;
    LOG_INFO("create_icmp_socket ...");
    // Raw sockets usually need raw-socket privilege; any failure to open is returned as it is.
    auto opened = Socket::open(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
    if (!opened) return platform::fail(std::move(opened.error()));
    Socket sock = std::move(*opened);

    if (config.send_buffer_size != 0) {
        LOG_DEBUG("Setting send buffer size to {}", config.send_buffer_size);
        // The kernel caps the value anyway; a size beyond int must not wrap negative.
        const int size = static_cast<int>(std::min<std::size_t>(config.send_buffer_size, INT_MAX));
        if (auto r = set_socket_option(sock, SOL_SOCKET, SO_SNDBUF, size); !r)
            return platform::fail_context(std::move(r.error()), "Failed to set send buffer size");
    }
    if (!config.interface.empty()) {
        LOG_DEBUG("Binding to interface: {}", config.interface);
        auto bound = ping_common::bind_to_interface_or_ip(sock, config.interface);
        if (!bound) return platform::fail_context(std::move(bound.error()), "Failed to bind to interface");
        // The interface and the address bound to it feed the non-plain title line.
        run.setInterfaceInfo(bound->first.to_string(), bound->second);
    }
    if (!config.strictsource.empty()) {
        LOG_DEBUG("Setting strict source");
        // Strict source must be an IPv6 literal. Binding it fixes the source address, and it
        // replaces any interface info stored just above, leaving the interface name empty.
        auto source = Ipv6Addr::parse(config.strictsource);
        if (!source) return platform::fail("Invalid IPv6 address");
        if (auto r = sock.bind(SocketAddr::from_ip(IpAddr(*source))); !r)
            return platform::fail_context(std::move(r.error()), "Failed to bind to strict source");
        run.setInterfaceInfo(source->to_string(), "");
    }
    // A mark or traffic class of zero is treated as not given, and the option is not set.
    if (config.mark && *config.mark != 0) {
        LOG_INFO("Setting mark");
        if (auto r = set_socket_option(sock, SOL_SOCKET, SO_MARK, static_cast<int>(*config.mark)); !r)
            return platform::fail_context(std::move(r.error()), "Failed to set mark");
    }
    if (config.tclass && *config.tclass != 0) {
        LOG_INFO("Setting tclass");
        if (auto r = set_socket_option(sock, IPPROTO_IPV6, IPV6_TCLASS, static_cast<int>(*config.tclass)); !r)
            return platform::fail_context(std::move(r.error()), "Failed to set tclass");
    }
    if (config.loop_multicast_back) {
        if (auto r = set_socket_option(sock, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 0); !r)
            return platform::fail_context(std::move(r.error()), "Failed to disable multicast loop");
    }
    LOG_DEBUG("Setting IPv6 unicast hops to {}", config.ttl);
    // The hop limit is always set. A failure here is returned without added context.
    if (auto r = set_socket_option(sock, IPPROTO_IPV6, IPV6_UNICAST_HOPS, static_cast<int>(config.ttl)); !r)
        return platform::fail(std::move(r.error()));
    // A zero -W would mean "no limit" to the kernel, and an interrupted read is
    // restarted: keep every wait finite so Ctrl-C is seen.
    if (auto r = sock.set_receive_timeout(ping_common::effective_receive_timeout(config.timeout)); !r)
        return platform::fail_context(std::move(r.error()), "Failed to set timeout");
    if (config.debug) {
        LOG_INFO("Enabling debug mode");
        if (auto r = set_socket_option(sock, SOL_SOCKET, SO_DEBUG, 1); !r)
            return platform::fail_context(std::move(r.error()), "Failed to enable debug mode");
    }
    if (!config.pmtudisc.empty()) {
        LOG_INFO("Setting PMTU discovery");
        if (auto value = pmtudisc_value(config.pmtudisc)) {
            if (auto r = set_socket_option(sock, IPPROTO_IPV6, IPV6_MTU_DISCOVER, *value); !r)
                return platform::fail_context(std::move(r.error()), "Failed to set PMTU discovery");
        }
    }
    // Record route and timestamp are rejected only after the earlier options were applied, so the
    // socket built so far is simply dropped.
    if (config.record_route) {
        LOG_INFO("Setting record route");
        return platform::fail("IPv6 record route is deprecated");
    }
    if (!config.timestamp.empty()) return platform::fail("timestamp only supports IPv4");
    if (config.flowlabel && *config.flowlabel != 0) {
        LOG_INFO("Setting flowlabel IPv6");
        // The label itself travels in each send's destination address.
        if (auto r = set_socket_option(sock, IPPROTO_IPV6, IPV6_FLOWINFO_SEND_OPT, 1); !r)
            return platform::fail(std::move(r.error()));
    }
    LOG_INFO("create_icmp_socket success ...");
    // Connecting comes last, after every option has been set.
    if (config.connect_sk) {
        LOG_INFO("Connecting to target: {}", target.to_string());
        if (auto r = sock.connect(SocketAddr::from_ip(IpAddr(target))); !r)
            return platform::fail_context(std::move(r.error()), "Failed to connect to target");
    }
    return sock;
}

// Empty when the payload cannot fit a datagram; the send then fails as the
// kernel would.
std::vector<std::uint8_t> build_request(std::uint16_t seq, const PingConfig& config) {
    if (config.packet_size > ping_common::MAX_ECHO_PAYLOAD) return {};
    // Identifier and payload size come from the config and only the sequence changes, so each
    // cycle rebuilds the packet.
    auto request = IcmpEchoRequest::make(seq, config.identifier, config.packet_size);
    return ping_common::build_packet_V6(request, config);
}

// Where every request of a run goes: port 0, scope 0, the low 20 bits of -F
// as flow information. Made once per run, so nothing stands between the send
// instant and the send.
SocketAddr request_destination(const Ipv6Addr& target, const PingConfig& config) {
    // For example -F 0x123456 gives flowinfo 0x23456, and no -F gives 0.
    const std::uint32_t flowinfo = config.flowlabel ? (*config.flowlabel & FLOW_LABEL_MASK) : 0;
    return SocketAddr::from_ip(IpAddr(target), 0, flowinfo, 0);
}

Result<std::size_t> send_packet(Socket& socket, std::span<const std::uint8_t> packet, const SocketAddr& destination) {
    // An empty packet is how build_request reports an oversized payload; it fails with EMSGSIZE
    // without reaching the socket.
    if (packet.empty()) return platform::fail_errno(EMSGSIZE);
    return socket.send_to(packet, destination);
}

// Records the send instant right before the send; false when the send failed.
bool send_request(Socket& sock, const SocketAddr& destination, std::uint16_t seq, std::span<const std::uint8_t> packet,
                  PingStats& stats) {
    // The instant is stored before the send and kept even when the send then fails.
    stats.record_sent_time(seq);
    if (auto sent = send_packet(sock, packet, destination); !sent) {
        LOG_ERROR("Failed to send ICMP request: {}", sent.error().message());
        return false;
    }
    return true;
}

void print_reply_line(const Icmpv6Reply& reply, double rtt, const PingConfig& config, PingRunState& run) {
    // The hop count shown is the configured ttl and the ident is the configured identifier, not
    // values read from the reply.
    ping_common::print_response_cached_with_ident(IpAddr(reply.source), reply.sequence,
                                                  static_cast<std::uint8_t>(config.ttl), config, run, config.identifier,
                                                  rtt);
    // With a count, the reply line is ended here.
    if (config.count) std::fputs("\n", stdout);
    if (config.audible) {
        std::fputs("\a", stdout);
        flush(stdout);
    }
}

// Each cycle prints '.', and a matched reply prints a backspace over it, so the dots left standing
// are unanswered requests. The sequence is 16 bits and wraps after 65535.
void flood_loop(Socket& sock, const SocketAddr& destination, const PingConfig& config, PingStats& stats) {
    std::uint16_t seq = 1;
    for (;;) {
        if (!is_running()) {
            LOG_INFO("exit flood mode");
            return;
        }
        const auto packet = build_request(seq, config);
        (void)send_request(sock, destination, seq, packet, stats);
        std::fputs(".", stdout);
        flush(stdout);
        if (auto reply = receive_icmpv6_reply(sock, config.identifier); !reply) {
            LOG_ERROR("Failed to receive ICMP reply: {}", reply.error().message());
        } else if (!stats.account_reply(reply->sequence, reply->received_at)) {
            LOG_ERROR("Failed to find sent time for seq={}", reply->sequence);
        } else {
            std::fputs("\b", stdout);
            flush(stdout);
        }
        std::this_thread::sleep_for(FLOOD_PAUSE);
        // Checked after the pause, so the last cycle still waits 25 ms.
        if (ping_common::timeout_or_count_exit(config, stats)) return;
        ++seq;
    }
}

// The burst of -l requests and its receives; false when the run must end.
bool preload_phase(Socket& sock, const SocketAddr& destination, const PingConfig& config, PingRunState& run, PingStats& stats) {
    LOG_INFO("Preloading {} ICMP requests", config.preload);
    for (std::uint16_t seq = 1; seq <= config.preload; ++seq) {
        const auto packet = build_request(seq, config);
        (void)send_request(sock, destination, seq, packet, stats);
    }
    LOG_DEBUG("Receiving ICMP replies: {}", common::logging::list_form(stats.sent_times | std::views::keys));
    for (std::uint16_t i = 0; i < config.preload; ++i) {
        if (!is_running()) break;
        if (auto reply = receive_icmpv6_reply(sock, config.identifier); !reply) {
            LOG_ERROR("Failed to receive ICMP reply: {}", reply.error().message());
        } else if (auto rtt = stats.account_reply(reply->sequence, reply->received_at); !rtt) {
            LOG_ERROR("Failed to find sent time for seq={}", reply->sequence);
        } else {
            print_reply_line(*reply, *rtt, config, run);
            LOG_DEBUG("ICMP reply received: size={}, src={}", reply->size, reply->source.to_string());
        }
        // The count is compared with transmitted, so a preload of at least -c ends the receives
        // after the first one.
        if (config.count && stats.transmitted >= *config.count) {
            LOG_DEBUG("Ping count reached, stopping...");
            break;
        }
    }
    std::this_thread::sleep_for(PRELOAD_PAUSE);
    // False ends the run; echo_mode then prints the summary without entering the normal loop.
    return !ping_common::timeout_or_count_exit(config, stats);
}

void normal_loop(Socket& sock, const Ipv6Addr& target, const SocketAddr& destination, const PingConfig& config,
                 PingRunState& run, PingStats& stats) {
    LOG_INFO("Start pinging target: {}", target.to_string());
    // Sequences carry on after the preload: with -l 3 the first normal request is 4, without -l it
    // is 1.
    std::uint16_t seq = static_cast<std::uint16_t>(config.preload + 1);
    std::optional<double> smoothed;
    for (;;) {
        if (!is_running()) return;
        const auto packet = build_request(seq, config);
        LOG_DEBUG("Sending ICMPv6 packet: seq={}", seq);
        // Unlike flood and preload, a failed send ends the run here.
        if (!send_request(sock, destination, seq, packet, stats)) return;
        if (auto reply = receive_icmpv6_reply(sock, config.identifier)) {
            LOG_DEBUG("ICMPv6 reply received: seq={}, size={}, src={}", reply->sequence, reply->size,
                      reply->source.to_string());
            if (auto rtt = stats.account_reply(reply->sequence, reply->received_at); !rtt) {
                LOG_ERROR("Failed to find sent time for seq={}", reply->sequence);
            } else {
                print_reply_line(*reply, *rtt, config, run);
                smoothed = smoothed_rtt(smoothed, *rtt);
            }
        } else if (ping_common::is_counted_icmp_error(reply.error().message(), COUNTED_ERRORS)) {
            ++stats.errors;
        } else {
            if (config.outstanding) {
                std::fprintf(stdout, "No reply yet for sequence %u\n", unsigned{seq});
                flush(stdout);
            }
            LOG_DEBUG("Failed to receive ICMPv6 reply: {}", reply.error().message());
        }
        ++seq;
        // With -A the pause follows the smoothed round trip; otherwise it is the fixed 200 ms.
        std::this_thread::sleep_for(config.adaptive ? adaptive_pause(smoothed) : CYCLE_PAUSE);
        if (ping_common::timeout_or_count_exit(config, stats)) return;
    }
}

void echo_mode(Socket& sock, const Ipv6Addr& target, const PingConfig& config, PingRunState& run) {
    PingStats stats = PingStats::make();
    // Start is taken before the title, so the summary's time includes printing it.
    stats.start = Clock::now();
    ping_common::print_pattern(config);
    ping_common::print_titile(IpAddr(target), config, run);
    // Built once so that nothing runs between each send instant and its send.
    const SocketAddr destination = request_destination(target, config);
    if (config.flood) {
        flood_loop(sock, destination, config, stats);
    } else if (config.preload == 0 || preload_phase(sock, destination, config, run, stats)) {
        normal_loop(sock, target, destination, config, run, stats);
    }
    ping_types::print_summary(stats, config.domain);
}

// Used as the node-information nonce, so consecutive queries carry different values.
std::uint64_t wall_clock_nanos() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

// Runs on every cycle, so an unsupported word logs its warning once per query and falls back to a
// name query.
std::uint16_t query_type_for(std::string_view word) {
    if (auto qtype = nodeinfo_query_type(word)) return *qtype;
    LOG_WARN("Unsupported nodeinfo query type: {}", word);
    return QTYPE_NAME;
}

}  // namespace

Result<void> ping6_run(const Ipv6Addr& target, const PingConfig& config) {
    PingRunState run;
    auto sock = create_icmpv6_socket(target, config, run);
    if (!sock) return platform::fail(std::move(sock.error()));
    // With -N the node-information run takes over and its result becomes ping6_run's result. Echo
    // mode always ends in success once the socket exists.
    if (!config.nodeinfo_opt.empty()) return run_nodeinfo(*sock, target, config);
    echo_mode(*sock, target, config, run);
    return {};
}

Result<void> run_nodeinfo(Socket& sock, const Ipv6Addr& target, const PingConfig& config, std::FILE* out) {
    const std::string target_text = target.to_string();
    LOG_INFO("Running IPv6 nodeinfo query: {}", config.nodeinfo_opt);
    LOG_INFO("Starting IPv6 nodeinfo query to: {}", target_text);
    PingStats stats = PingStats::make();
    stats.start = Clock::now();
    // The title always says 56 data bytes, whatever -s holds.
    std::fprintf(out, "PING %s(%s) 56 data bytes\n", target_text.c_str(), target_text.c_str());
    flush(out);

    // Unlike echo mode, the destination carries no flow label.
    const SocketAddr destination = SocketAddr::from_ip(IpAddr(target));
    // A zero interval means 1 s between queries; for example, with no -i, one query per second.
    const auto pause = config.interval == std::chrono::nanoseconds::zero()
                           ? std::chrono::nanoseconds(std::chrono::seconds(1))
                           : config.interval;
    std::array<std::uint8_t, RECEIVE_BUFFER_SIZE> buffer;
    // The counter only numbers log lines.
    std::uint16_t counter = 1;
    // Cycles run, a failed send included: -c bounds them, so a run whose every
    // send fails still ends.
    std::uint64_t cycles = 0;
    // The increment part bumps cycles and then pauses; it runs after a continue as well, but a
    // break skips it.
    for (;; ++cycles, std::this_thread::sleep_for(pause)) {
        if (!is_running()) break;
        if (config.count && cycles >= *config.count) {
            LOG_DEBUG("Nodeinfo count reached, stopping...");
            break;
        }
        const std::uint16_t qtype = query_type_for(config.nodeinfo_opt);
        // A fresh nonce is taken for each query, right before the send instant is recorded.
        const auto query = platform::build_nodeinfo_query(qtype, 0, wall_clock_nanos());
        LOG_DEBUG("Built nodeinfo packet: {} bytes, qtype: {}", query.size(), qtype);
        const auto sent_at = Clock::now();
        if (auto sent = sock.send_to(query, destination); !sent) {
            // Not transmitted, but the cycle ends with its pause like any other.
            LOG_ERROR("Failed to send nodeinfo query: {}", sent.error().message());
            continue;
        }
        // Transmitted counts successful sends only, while cycles counts every attempt.
        ++stats.transmitted;
        LOG_DEBUG("Nodeinfo query {} sent", counter);

        SocketAddr from;
        // One read per cycle: a datagram that is not the reply, or a time-out, uses up the cycle.
        auto received = sock.recv_from(buffer, &from);
        const auto received_at = Clock::now();
        if (!received) {
            if (is_timeout(received.error()))
                LOG_DEBUG("Nodeinfo query {} timed out", counter);
            else
                LOG_ERROR("Failed to receive nodeinfo reply: {}", received.error().message());
        } else {
            const Bytes datagram(buffer.data(), *received);
            const double rtt = ping_types::elapsed_ms(received_at - sent_at);
            LOG_DEBUG("Received nodeinfo response: {} bytes in {:.3f}ms", datagram.size(), rtt);
            const NodeinfoKind kind = classify_nodeinfo(datagram);
            // Invalid means shorter than an ICMPv6 header; the run ends with this error and no
            // statistics.
            if (kind == NodeinfoKind::Invalid) return platform::fail("Invalid ICMPv6 packet");
            // Not being Invalid means the header parsed, so its type can be read directly.
            const std::uint8_t type = IcmpMessage::parse(datagram)->type();
            LOG_DEBUG("Parsing nodeinfo reply");
            LOG_DEBUG("ICMPv6 type: {}", type);
            switch (kind) {
                case NodeinfoKind::Query:
                    LOG_DEBUG("Received ICMPv6 Node Information Query (echo/loopback)");
                    break;
                case NodeinfoKind::ShortReply:
                    LOG_DEBUG("Received ICMPv6 Node Information Reply");
                    LOG_DEBUG("Nodeinfo reply too short");
                    break;
                case NodeinfoKind::Reply: {
                    LOG_DEBUG("Received ICMPv6 Node Information Reply");
                    // The Reply kind means this parse already succeeded once in classify_nodeinfo.
                    const auto reply = *NodeInfoReply::parse(datagram);
                    LOG_DEBUG("Nodeinfo reply - qtype: {}, flags: 0x{:x}", reply.qtype(), reply.flags());
                    // A node name may hold NUL bytes (a DNS-encoded name, a TTL): write them all.
                    write_text(nodeinfo_data_text(reply), out);
                    // Only full replies add a round trip; every other kind leaves the statistics
                    // as they were.
                    stats.add_round_trip(rtt);
                    write_text(nodeinfo_reply_line(ipv6_source(from), datagram.size(), rtt), out);
                    flush(out);
                    break;
                }
                // Invalid has already returned above; it is listed so the switch names every kind.
                case NodeinfoKind::Other:
                case NodeinfoKind::Invalid:
                    LOG_DEBUG("Not a nodeinfo packet, type: {}", type);
                    break;
            }
            if (kind != NodeinfoKind::Reply) LOG_DEBUG("Got echo/loopback response, not counting as received");
        }
        ++counter;
    }
    ping_types::print_summary(stats, target_text, out);
    return {};
}

Result<std::size_t> send_icmpv6_request(Socket& socket, const Ipv6Addr& target, std::vector<std::uint8_t> packet,
                                        const PingConfig& config) {
    // The destination is rebuilt on each call, with the same flow label masking as the loops use.
    return send_packet(socket, packet, request_destination(target, config));
}

Result<Icmpv6Reply> receive_icmpv6_reply(Socket& socket, std::uint16_t identifier, std::FILE* out) {
    LOG_DEBUG("Receiving ICMP reply");
    std::array<std::uint8_t, RECEIVE_BUFFER_SIZE> buffer;
    SocketAddr from;
    // Keeps reading until a datagram settles the wait. Each read gets the full socket time-out
    // again, so skipped datagrams can stretch the wait.
    for (;;) {
        auto received = socket.recv_from(buffer, &from);
        const auto received_at = Clock::now();
        if (!received) {
            const auto err = received.error().os_error();
            // Only the log level differs; ETIMEDOUT is not logged, and the error is returned in
            // every case.
            if (err && (*err == EAGAIN || *err == EWOULDBLOCK))
                LOG_WARN("Receive error:  {}", received.error().message());
            else if (!err || *err != ETIMEDOUT)
                LOG_WARN("else error:  {}", received.error().message());
            return platform::fail(std::move(received.error()));
        }
        const Bytes datagram(buffer.data(), *received);
        LOG_DEBUG("Received packet of size {}", datagram.size());
        const Icmpv6Datagram seen = classify_icmpv6(datagram, identifier);
        if (datagram.size() >= IcmpMessage::HEADER_LENGTH)
            LOG_DEBUG("Received ICMPv6 packet: {}", common::logging::list_form(datagram));
        switch (seen.kind) {
            case Icmpv6Kind::Invalid:
                if (seen.type == icmpv6::ECHO_REPLY) LOG_DEBUG("Received ICMPv6 Echo Reply");
                return platform::fail(std::string(seen.failure));
            // The error line goes to out first. The failure text returned afterwards is what
            // normal_loop matches against COUNTED_ERRORS. A non-IPv6 sender fails with nothing
            // printed.
            case Icmpv6Kind::Error: {
                auto source = ipv6_source(from);
                if (!source) return platform::fail(std::string(NON_IPV6_SOURCE));
                std::fputs(icmpv6_error_line(seen, *source).c_str(), out);
                flush(out);
                return platform::fail(std::string(seen.failure));
            }
            // Echo replies carrying another identifier belong to another process's pings; they are
            // skipped and the read starts over.
            case Icmpv6Kind::Mismatched:
                LOG_DEBUG("Received ICMPv6 Echo Reply");
                LOG_DEBUG("Echo reply: {}", common::logging::list_form(datagram));
                LOG_WARN("Mismatched identifier");
                continue;
            case Icmpv6Kind::EchoReply: {
                LOG_DEBUG("Received ICMPv6 Echo Reply");
                LOG_DEBUG("Echo reply: {}", common::logging::list_form(datagram));
                auto source = ipv6_source(from);
                if (!source) return platform::fail(std::string(NON_IPV6_SOURCE));
                return Icmpv6Reply{datagram.size(), seen.sequence, *source, received_at};
            }
            case Icmpv6Kind::Ignored:
                LOG_DEBUG("ingroe type: {}", seen.type);
                continue;
        }
    }
}

Icmpv6Datagram classify_icmpv6(Bytes datagram, std::uint16_t identifier) {
    auto message = IcmpMessage::parse(datagram);
    // Too short for an ICMPv6 header: type, code and sequence all stay 0.
    if (!message) return {Icmpv6Kind::Invalid, 0, 0, 0, "Invalid ICMPv6 packet"};
    Icmpv6Datagram out{Icmpv6Kind::Ignored, message->type(), message->code(), 0, {}};
    switch (message->type()) {
        case icmpv6::DEST_UNREACHABLE:
        case icmpv6::PACKET_TOO_BIG:
        case icmpv6::TIME_EXCEEDED: {
            out.kind = Icmpv6Kind::Error;
            out.failure = message->type() == icmpv6::DEST_UNREACHABLE ? DEST_UNREACHABLE_TEXT
                          : message->type() == icmpv6::PACKET_TOO_BIG ? PACKET_TOO_BIG_TEXT
                                                                      : TIME_EXCEEDED_TEXT;
            // Only a quote of one of our own requests names the sequence number;
            // anything else keeps the fixed 1.
            out.sequence = 1;
            // The sequence is taken only when the quote holds echo fields, is an echo request and
            // carries our identifier.
            auto quoted = platform::icmpv6_quoted_message(datagram);
            if (quoted && quoted->has_echo_fields() && quoted->type() == icmpv6::ECHO_REQUEST &&
                quoted->identifier() == identifier)
                out.sequence = quoted->sequence();
            return out;
        }
        case icmpv6::ECHO_REPLY:
            // An echo reply too short for identifier and sequence ends the receive with a failure
            // instead of being skipped.
            if (!message->has_echo_fields()) {
                out.kind = Icmpv6Kind::Invalid;
                out.failure = "Invalid ICMPv6 Echo Reply packet";
                return out;
            }
            out.kind = message->identifier() == identifier ? Icmpv6Kind::EchoReply : Icmpv6Kind::Mismatched;
            out.sequence = message->sequence();
            return out;
        default:
            return out;
    }
}

std::string_view unreachable_reason(std::uint8_t code) {
    switch (code) {
        case 0: return "No route to destination";
        case 1: return "Communication with destination administratively prohibited";
        case 2: return "Beyond scope of source address";
        case 3: return "Address unreachable";
        case 4: return "Port unreachable";
        case 5: return "Source address failed ingress/egress policy";
        case 6: return "Reject route to destination";
        // Codes beyond 6 get the generic text.
        default: return "Destination unreachable";
    }
}

std::string icmpv6_error_line(const Icmpv6Datagram& error, const Ipv6Addr& source) {
    std::string line = fmt::format("From {} icmp_seq={} {}", source.to_string(), error.sequence, error.failure);
    if (error.type == icmpv6::DEST_UNREACHABLE) fmt::format_to(std::back_inserter(line), ": {}", unreachable_reason(error.code));
    line += '\n';
    return line;
}

double smoothed_rtt(std::optional<double> previous, double rtt) {
    // A weight of 1/8 for the new sample: a previous 10 ms and a new 18 ms give 11 ms. The first
    // sample is taken as it is.
    return previous ? 0.875 * *previous + 0.125 * rtt : rtt;
}

std::chrono::milliseconds adaptive_pause(std::optional<double> smoothed) {
    if (!smoothed) return std::chrono::milliseconds(100);
    // 1.5 times the smoothed value, at least 10 ms, truncated: 20 ms gives 30 ms, 4 ms gives 10
    // ms, and 7.3 ms gives 10 ms (10.95 truncated). Before any reply the pause is 100 ms.
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::max(1.5 * *smoothed, 10.0)));
}

std::optional<std::uint16_t> nodeinfo_query_type(std::string_view word) {
    if (word == "name") return QTYPE_NAME;
    // Every ipv6-* word maps to the same query type; which variant was asked for is not sent.
    if (word == "ipv6" || word == "ipv6-all" || word == "ipv6-compatible" || word == "ipv6-global" ||
        word == "ipv6-linklocal" || word == "ipv6-sitelocal")
        return QTYPE_IPV6;
    if (word == "ipv4" || word == "ipv4-all") return QTYPE_IPV4;
    return std::nullopt;
}

// Decides by the message type. A reply that NodeInfoReply::parse rejects becomes ShortReply. No
// nonce is compared here, so the results are only Invalid, Query, Reply, ShortReply and Other.
NodeinfoKind classify_nodeinfo(Bytes datagram) {
    auto message = IcmpMessage::parse(datagram);
    if (!message) return NodeinfoKind::Invalid;
    switch (message->type()) {
        case icmpv6::NODEINFO_QUERY: return NodeinfoKind::Query;
        case icmpv6::NODEINFO_REPLY:
            return NodeInfoReply::parse(datagram) ? NodeinfoKind::Reply : NodeinfoKind::ShortReply;
        default: return NodeinfoKind::Other;
    }
}

namespace {

// "{family} addresses: {L} bytes of data" and one line per whole address; a
// shorter rest is left out.
template <typename Address>
std::string address_list(std::string_view family, Bytes data) {
    // The width is the octet count of Address. With a 16-octet type, 36 bytes of data print two
    // addresses and the last 4 bytes are dropped.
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

std::string nodeinfo_data_text(const NodeInfoReply& reply) {
    const Bytes data = reply.data();
    // Empty data gives a note whatever the query type.
    if (data.empty()) return "No data in nodeinfo reply\n";
    switch (reply.qtype()) {
        case QTYPE_IPV6:
            return address_list<Ipv6Addr>("IPv6", data);
        case QTYPE_IPV4:
            return address_list<Ipv4Addr>("IPv4", data);
        case QTYPE_NAME: {
            // Bytes that are not valid UTF-8 are reported by size only, never written raw.
            if (!is_valid_utf8(data)) return fmt::format("Node name: (binary data, {} bytes)\n", data.size());
            std::size_t end = data.size();
            while (end > 0 && data[end - 1] == 0) --end;
            std::string text = "Node name: ";
            text.append(reinterpret_cast<const char*>(data.data()), end);
            text += '\n';
            return text;
        }
        default:
            return fmt::format("Unknown nodeinfo data type: {}, {} bytes\n", reply.qtype(), data.size());
    }
}

std::string nodeinfo_reply_line(const std::optional<Ipv6Addr>& source, std::size_t size, double rtt) {
    // The size is the whole datagram, and the time has three decimals, as in "time=1.234ms".
    return fmt::format("Reply from {}: {} bytes, time={:.3f}ms\n", source ? source->to_string() : "unknown", size,
                       rtt);
}

}  // namespace probekit::ping::ping6_common

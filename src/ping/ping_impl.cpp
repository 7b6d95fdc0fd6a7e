/*
 * Runs the IPv4 echo tool and holds the entry point that picks an engine. main reads the
 * configuration and resolves the target from a literal or DNS, then hands an IPv6 address to
 * ping6_run and an IPv4 address to ping4_run. ping4_run opens and configures the raw socket,
 * prints the header lines and drives an Engine: flood mode alone, or an optional preload followed
 * by normal and then drain. Every receive goes through read_reply, which uses parse_icmp_reply to
 * sort each datagram and skips those that belong to other runs. Each phase shares the run's
 * socket, statistics, route memo and receive buffer.
 */
#include "ping/ping_impl.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <iterator>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/dns.hpp"
#include "common/logging.hpp"
#include "common/signal.hpp"
#include "ping/ping6_common.hpp"
#include "ping/ping_common.hpp"
#include "platform/packet.hpp"

namespace probekit::ping::ping_impl {

namespace {

constexpr std::string_view LOG_TARGET = "probekit::ping::ping_impl";

using namespace std::chrono_literals;
using common::logging::Level;
using common::signal::is_running;
using ping_types::PingStats;
using platform::Error;
using platform::IpAddr;
using platform::Ipv4Addr;
using platform::Ipv4Header;
using platform::Result;
using platform::Socket;
using platform::SocketAddr;

// Receive limit for each flood cycle; FLOOD_PAUSE is then slept, so a flood cycle lasts at least
// 25 ms (fewer than 40 requests a second).
constexpr auto FLOOD_WAIT = 10ms;
constexpr auto FLOOD_PAUSE = 25ms;
// Receive limit of a plain normal-mode read; the pause that follows is CYCLE_PAUSE, or
// ADAPTIVE_PAUSE when adaptive mode is on.
constexpr auto NORMAL_WAIT = 1s;
constexpr auto CYCLE_PAUSE = 200ms;
constexpr auto ADAPTIVE_PAUSE = 100ms;
constexpr auto PRELOAD_PAUSE = 1s;
// Drain reads wait at most 100 ms each for up to 500 ms in all; with nothing arriving, about five
// reads expire before the summary.
constexpr auto DRAIN_WAIT = 100ms;
constexpr auto DRAIN_LENGTH = 500ms;


// icmp keeps the ICMP bytes that caused the error so the debug record can show them; it stays
// empty when parsing failed before the ICMP layer.
ParsedDatagram parse_error(std::string_view text, std::span<const std::uint8_t> icmp = {}) {
    ParsedDatagram out;
    out.kind = ParsedDatagram::Kind::Error;
    out.error = text;
    out.icmp = icmp;
    return out;
}

// Renders the sent-time table as "{1: 123ns, 2: 456ns}"; a separator is added only once out holds
// more than the opening brace.
std::string sent_table_debug(const PingStats& stats) {
    std::string out = "{";
    for (const auto& [seq, at] : stats.sent_times) {
        if (out.size() > 1) out += ", ";
        fmt::format_to(std::back_inserter(out), "{}: {}ns", seq,
                       std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
    }
    out += "}";
    return out;
}

// bytes views the ReceiveBuffer, so it is valid only until the next read into the same buffer.
struct Datagram {
    std::span<const std::uint8_t> bytes;
    Clock::time_point received_at;
};

// The receive instant is taken before the result is checked or logged, so logging never adds to a
// reply's round-trip time. A failed read, time-outs included, is passed up unchanged.
Result<Datagram> read_datagram(Socket& socket, ReceiveBuffer& buffer) {
    auto n = socket.recv_from(buffer);
    const auto received_at = Clock::now();
    if (!n) {
        LOG_DEBUG("Failed to receive packet: {}", n.error().message());
        return platform::fail(std::move(n.error()));
    }
    LOG_DEBUG("Received packet of size {}", *n);
    return Datagram{std::span<const std::uint8_t>(buffer.data(), *n), received_at};
}

// The option records of the timestamp-mode read; the walk is only made when
// debug records are shown.
void log_reply_options(std::span<const std::uint8_t> datagram) {
    if (!common::logging::enabled(Level::Debug)) return;
    auto header = Ipv4Header::parse(datagram);
    if (!header) return;
    auto area = header->options();
    if (area.empty()) return;
    auto options = platform::walk_ipv4_options(area);
    LOG_DEBUG("Packet has IP options, length: {}", options.size());
    for (const auto& option : options) {
        LOG_DEBUG("Option type: {}", option.number());
        if (option.number() == 7) LOG_DEBUG("Found Record Route option");
        if (option.number() == 4) LOG_DEBUG("Found timestamp option in reply");
    }
}

// The read loop of both receives; they differ only in their debug records,
// and the timestamp-mode read also reports the reply's options.
Result<IcmpReply> read_reply(Socket& socket, std::uint16_t identifier, ReceiveBuffer& buffer, bool timestamp_mode) {
    // Only datagrams carrying another run's identifier or a non-reply type make the loop read
    // again. An error kind (ICMP error or malformed datagram) and any read failure end the receive
    // at once.
    for (;;) {
        auto datagram = read_datagram(socket, buffer);
        if (!datagram) return platform::fail(std::move(datagram.error()));
        if (timestamp_mode) log_reply_options(datagram->bytes);
        auto parsed = parse_icmp_reply(datagram->bytes, identifier);
        if (!parsed.icmp.empty()) LOG_DEBUG("Received ICMP packet: {}", icmp_debug(parsed.icmp));
        switch (parsed.kind) {
            case ParsedDatagram::Kind::Reply:
                if (!timestamp_mode) LOG_DEBUG("Received identifier: {}, expected: {}", parsed.identifier, identifier);
                // The reply carries the instant its datagram was read; account_reply uses it to
                // compute the round-trip time.
                parsed.reply.received_at = datagram->received_at;
                return std::move(parsed.reply);
            case ParsedDatagram::Kind::Error:
                return platform::fail(std::string(parsed.error));
            case ParsedDatagram::Kind::ForeignIdentifier:
                if (timestamp_mode) {
                    LOG_DEBUG("Mismatched ID. Expected: ID={}", identifier);
                } else {
                    LOG_DEBUG("Received identifier: {}, expected: {}", parsed.identifier, identifier);
                    LOG_DEBUG("Mismatched ID. Expected: ID={}, got: {}", identifier, parsed.identifier);
                }
                break;
            case ParsedDatagram::Kind::OtherType:
                LOG_DEBUG("Received non-reply ICMP type: {}", parsed.type);
                break;
        }
    }
}

// The IPv4 engine's state for one run.
class Engine {
public:
    // Keeps references only, so the socket, config, run state and stats must outlive the engine;
    // ping4_run owns them all.
    Engine(Socket& socket, const PingConfig& config, PingRunState& run, PingStats& stats, SocketAddr peer,
           std::FILE* out)
        : socket_(socket), config_(config), run_(run), stats_(stats), peer_(peer), out_(out) {}

    // Runs until the stop test or a signal ends it and prints the summary itself; ping4_run calls
    // nothing after it.
    void flood();
    // False when the run ended inside the phase (statistics already printed).
    bool preload();
    // Starts at next_seq_ and prints no summary; drain is expected to follow and print it.
    void normal();
    void drain();
    void summary() { ping_types::print_summary(stats_, config_.domain, out_); }

private:
    // Empty when the payload cannot fit an IPv4 datagram (a request has at
    // least its 8-byte header).
    std::vector<std::uint8_t> build(std::uint16_t seq) const {
        // Example: a packet_size of 65528 exceeds the 65527-byte limit, so this returns empty and
        // send reports EMSGSIZE without sending.
        if (config_.packet_size > ping_common::MAX_ECHO_PAYLOAD) return {};
        auto request = ping_common::IcmpEchoRequest::make(seq, config_.identifier, config_.packet_size);
        return ping_common::build_packet(request, config_);
    }
    // Records the send instant right before the send; false when the send failed.
    bool send(std::uint16_t seq, std::span<const std::uint8_t> packet);
    // Counts an ICMP error message; false for any other failure.
    bool counted_as_error(const Error& error) {
        // The decision rests on the error's message text. Only failures whose text
        // is_counted_icmp_error recognizes (those made from the ICMP error kinds) raise
        // stats_.errors.
        if (!ping_common::is_counted_icmp_error(error.message())) return false;
        ++stats_.errors;
        return true;
    }
    // Flushes after each character because main makes stdout line buffered, and flood dots and
    // backspaces carry no newline.
    void put(char c) {
        std::fputc(c, out_);
        std::fflush(out_);
    }
    // The explicit waits of the loops. Each phase keeps one limit, so the socket
    // option is set when the phase starts, not between a send and its reply.
    Result<IcmpReply> receive_within(std::chrono::nanoseconds wait);
    void print_reply(const IcmpReply& reply, double rtt);
    void plain_receive(std::uint16_t seq);
    void timestamp_receive(std::uint16_t seq);
    Result<IcmpReply> read_timestamp_reply();

    Socket& socket_;
    const PingConfig& config_;
    PingRunState& run_;
    PingStats& stats_;
    SocketAddr peer_;
    std::FILE* out_;
    // One buffer serves every read of the run; each read overwrites the bytes the previous
    // datagram view pointed at.
    ReceiveBuffer buffer_{};
    // First sequence of normal mode: 1, or preload + 1 after a preload.
    std::uint16_t next_seq_ = 1;
    std::optional<std::chrono::nanoseconds> limit_;  // absent: still the -W limit
};

// The socket option is set only when the requested wait differs from the last one set. Example:
// flood asks for 10 ms every cycle, but the option is set only on the first.
Result<IcmpReply> Engine::receive_within(std::chrono::nanoseconds wait) {
    if (limit_ != wait) {
        if (auto r = socket_.set_receive_timeout(wait); !r) return platform::fail(std::move(r.error()));
        limit_ = wait;
    }
    return receive_icmp_reply(socket_, config_.identifier, buffer_);
}

bool Engine::send(std::uint16_t seq, std::span<const std::uint8_t> packet) {
    // The send instant is recorded before the emptiness check and the send, so a table entry
    // exists even for a request that was never sent.
    stats_.record_sent_time(seq);
    if (packet.empty()) {
        LOG_ERROR("Failed to send ICMP request: {}", platform::os_error_text(EMSGSIZE));
        return false;
    }
    auto sent = socket_.send_to(packet, peer_);
    if (!sent) {
        LOG_ERROR("Failed to send ICMP request: {}", sent.error().message());
        return false;
    }
    return true;
}

// Reply lines, names and route memo go through print_response_cached_with_ident; a recorded route
// is printed after the line.
void Engine::print_reply(const IcmpReply& reply, double rtt) {
    ping_common::print_response_cached_with_ident(IpAddr(reply.source), reply.sequence, reply.ttl, config_,
                                                  run_, config_.identifier, rtt, out_);
    if (reply.ip_options) ping_common::parse_record_route_option(*reply.ip_options, config_, run_, out_);
    // When a count is configured, each reply is followed by an extra newline.
    if (config_.count) std::fputc('\n', out_);
}

// The sequence always starts at 1 here, even with a preload configured, and wraps from 65535 to 0.
// A '.' is printed per request, and a matched reply erases it with '\b', so only unanswered
// requests leave dots.
void Engine::flood() {
    std::uint16_t seq = 1;
    for (;;) {
        if (!is_running()) {
            LOG_INFO("exit flood mode");
            break;
        }
        auto packet = build(seq);
        // The record-route option is set again before each send; a failure here is ignored.
        if (config_.record_route) (void)ping_common::set_record_route_option(socket_, false);
        (void)send(seq, packet);
        put('.');

        auto reply = receive_within(FLOOD_WAIT);
        if (reply) {
            if (auto rtt = stats_.account_reply(reply->sequence, reply->received_at); !rtt) {
                LOG_ERROR("Failed to find sent time for seq={}", reply->sequence);
            } else {
                put('\b');
                if (reply->ip_options) ping_common::parse_record_route_option(*reply->ip_options, config_, run_, out_);
            }
        } else if (!counted_as_error(reply.error())) {
            LOG_DEBUG("Failed to receive ICMP reply in flood mode: {}", reply.error().message());
        }

        std::this_thread::sleep_for(FLOOD_PAUSE);
        // The stop test runs after the pause, so the last cycle's reply is already counted when
        // the count is reached.
        if (ping_common::timeout_or_count_exit(config_, stats_)) break;
        ++seq;
    }
    summary();
}

// Sends all preload requests back to back, then makes one read per request under the socket's -W
// limit. receive_icmp_reply is used directly, so limit_ stays absent.
bool Engine::preload() {
    LOG_INFO("Preloading {} ICMP requests", config_.preload);
    for (std::uint16_t seq = 1; seq <= config_.preload; ++seq) {
        auto packet = build(seq);
        if (config_.record_route) (void)ping_common::set_record_route_option(socket_, false);
        (void)send(seq, packet);
    }
    LOG_DEBUG("Receiving ICMP replies: {}", sent_table_debug(stats_));

    // i counts read attempts, not replies, so a foreign or failed read still uses up one of the
    // preload reads.
    for (std::uint16_t i = 0; i < config_.preload; ++i) {
        if (!is_running()) break;
        auto reply = receive_icmp_reply(socket_, config_.identifier, buffer_);
        if (reply) {
            if (auto rtt = stats_.account_reply(reply->sequence, reply->received_at); !rtt) {
                LOG_ERROR("Failed to find sent time for seq={}", reply->sequence);
            } else {
                put('.');
                if (config_.audible) put('\a');
                put('\b');
                if (reply->ip_options) ping_common::parse_record_route_option(*reply->ip_options, config_, run_, out_);
                LOG_DEBUG("ICMP reply received: seq={}, size={}, src={}, ttl={}", reply->sequence, reply->size,
                          reply->source.to_string(), reply->ttl);
            }
        } else if (!counted_as_error(reply.error())) {
            LOG_ERROR("Failed to receive ICMP reply: {}", reply.error().message());
        }
        if (ping_common::timeout_or_count_exit(config_, stats_)) break;
    }

    std::this_thread::sleep_for(PRELOAD_PAUSE);
    // When the stop test already holds, the summary is printed here and false tells ping4_run to
    // skip normal and drain.
    if (ping_common::timeout_or_count_exit(config_, stats_)) {
        summary();
        return false;
    }
    // Example: a preload of 3 sends sequences 1 to 3, so normal mode starts at 4.
    next_seq_ = static_cast<std::uint16_t>(config_.preload + 1);
    return true;
}

void Engine::normal() {
    std::uint16_t seq = next_seq_;
    for (;;) {
        if (!is_running()) break;
        auto packet = build(seq);
        LOG_DEBUG("Sending ICMP packet: seq={}", seq);
        LOG_DEBUG("Built packet length: {}, first 16 bytes: {}", packet.size(),
                  common::logging::list_form(std::span<const std::uint8_t>(packet).first(std::min<std::size_t>(packet.size(), 16))));
        if (config_.record_route) {
            if (auto r = ping_common::set_record_route_option(socket_, false); !r)
                LOG_DEBUG("reset RR option failed: {}", r.error().message());
        }
        // A failed send ends normal mode; drain still runs afterwards.
        if (!send(seq, packet)) break;

        // Timestamp mode reads under the -W limit and logs the reply's IP options; plain mode
        // reads within NORMAL_WAIT.
        if (config_.timestamp.empty())
            plain_receive(seq);
        else
            timestamp_receive(seq);

        ++seq;  // wraps from 65535 to 0
        std::this_thread::sleep_for(config_.adaptive ? ADAPTIVE_PAUSE : CYCLE_PAUSE);
        if (ping_common::timeout_or_count_exit(config_, stats_)) break;
    }
}

// Makes one read per cycle. The reply counted is whichever matches the run's identifier, so a late
// reply to an earlier request can be taken here. seq is used only in the "No reply yet" line.
void Engine::plain_receive(std::uint16_t seq) {
    auto reply = receive_within(NORMAL_WAIT);
    if (reply) {
        auto rtt = stats_.account_reply(reply->sequence, reply->received_at);
        if (!rtt) {
            LOG_ERROR("Failed to find sent time for seq={}", reply->sequence);
            return;
        }
        if (config_.audible) put('\a');
        print_reply(*reply, *rtt);
        return;
    }
    if (counted_as_error(reply.error())) return;
    // Reached on a time-out, a read failure or a malformed datagram, but never on a counted ICMP
    // error.
    if (config_.outstanding) fmt::print(out_, "No reply yet for sequence {}\n", seq);
    LOG_DEBUG("Failed to receive ICMP reply: {}", reply.error().message());
}

// Reads the raw socket under its own (-W) limit so the reply's options are seen.
Result<IcmpReply> Engine::read_timestamp_reply() {
    LOG_DEBUG("Receiving ICMP reply with timestamp using socket");
    return read_reply(socket_, config_.identifier, buffer_, true);
}

// A reply whose sequence has no sent time is dropped without a log record, unlike in
// plain_receive.
void Engine::timestamp_receive(std::uint16_t seq) {
    auto reply = read_timestamp_reply();
    if (reply) {
        auto rtt = stats_.account_reply(reply->sequence, reply->received_at);
        if (!rtt) return;
        if (config_.audible) put('\a');
        // The byte count adds the 8-byte ICMP header to the payload, so -s 56 prints "64 bytes".
        fmt::print(out_, "{} bytes from {}: icmp_seq={} ttl={} time={:.3f} ms\n", config_.packet_size + 8,
                   reply->source.to_string(), reply->sequence, reply->ttl, *rtt);
        if (reply->ip_options) ping_common::parse_record_route_option(*reply->ip_options, config_, run_, out_);
        return;
    }
    if (counted_as_error(reply.error())) return;
    if (config_.outstanding) fmt::print(out_, "No reply yet for sequence {}\n", seq);
    LOG_DEBUG("Failed to receive ICMP reply with timestamp: {}", reply.error().message());
}

// Collects late replies for DRAIN_LENGTH after normal mode ends. Failures and unmatched sequences
// are skipped without counting, so ICMP errors seen here do not raise stats_.errors.
void Engine::drain() {
    const auto begin = Clock::now();
    while (Clock::now() - begin < DRAIN_LENGTH) {
        auto reply = receive_within(DRAIN_WAIT);
        if (!reply) continue;
        auto rtt = stats_.account_reply(reply->sequence, reply->received_at);
        if (!rtt) continue;
        print_reply(*reply, *rtt);
    }
    summary();
}

}  // namespace

// Sorts one IPv4 datagram for read_reply. An echo reply with the run's identifier becomes Reply,
// and one with another identifier becomes ForeignIdentifier. Destination unreachable, time
// exceeded and parameter problem become Error with their fixed texts, and every other type becomes
// OtherType.
ParsedDatagram parse_icmp_reply(std::span<const std::uint8_t> datagram, std::uint16_t identifier) {
    auto header = Ipv4Header::parse(datagram);
    if (!header) return parse_error(INVALID_IPV4);
    auto message = platform::IcmpMessage::parse(header->payload());
    if (!message) return parse_error(INVALID_ICMP);

    switch (message->type()) {
        case platform::icmp::ECHO_REPLY: {
            if (!message->has_echo_fields()) return parse_error(INVALID_ECHO_REPLY, message->bytes);
            ParsedDatagram out;
            out.icmp = message->bytes;
            out.identifier = message->identifier();
            if (out.identifier != identifier) {
                out.kind = ParsedDatagram::Kind::ForeignIdentifier;
                return out;
            }
            out.kind = ParsedDatagram::Kind::Reply;
            // size is the whole IP datagram, header and options included, not just the ICMP
            // message.
            out.reply.size = datagram.size();
            out.reply.source = header->source();
            out.reply.ttl = header->ttl();
            out.reply.sequence = message->sequence();
            // ip_options is set only when the IP header has an options area; print_reply and the
            // loops test for it before parsing a route.
            if (auto area = header->options(); !area.empty()) out.reply.ip_options = platform::ipv4_option_suffixes(area);
            return out;
        }
        case platform::icmp::DEST_UNREACHABLE:
            return parse_error(DESTINATION_UNREACHABLE, message->bytes);
        case platform::icmp::TIME_EXCEEDED:
            return parse_error(TIME_EXCEEDED, message->bytes);
        case platform::icmp::PARAMETER_PROBLEM:
            return parse_error(PARAMETER_PROBLEM, message->bytes);
        default: {
            ParsedDatagram out;
            out.kind = ParsedDatagram::Kind::OtherType;
            out.type = message->type();
            out.icmp = message->bytes;
            return out;
        }
    }
}

// Example outputs: "IcmpPacket { type: 0, code: 0, identifier: 7, sequence: 3, length: 64 }" for
// echo messages; type and code only for other messages; the length alone when the bytes do not
// parse.
std::string icmp_debug(std::span<const std::uint8_t> icmp) {
    auto message = platform::IcmpMessage::parse(icmp);
    if (!message) return fmt::format("IcmpPacket {{ length: {} }}", icmp.size());
    if (message->has_echo_fields())
        return fmt::format("IcmpPacket {{ type: {}, code: {}, identifier: {}, sequence: {}, length: {} }}",
                           message->type(), message->code(), message->identifier(), message->sequence(),
                           icmp.size());
    return fmt::format("IcmpPacket {{ type: {}, code: {}, length: {} }}", message->type(), message->code(),
                       icmp.size());
}

// Applies the options in a fixed order, and the first failure returns with a context text.
// engine_failure matches the "Failed to create socket" text to print the refused-socket line.
Result<Socket> create_icmpv4_socket(const PingConfig& config, PingRunState& run) {
    auto socket = Socket::open(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (!socket) return platform::fail_context(std::move(socket.error()), "Failed to create socket");
    Socket& s = *socket;

    if (auto r = s.set_int(IPPROTO_IP, IP_TTL, static_cast<int>(config.ttl)); !r)
        return platform::fail_context(std::move(r.error()), "Failed to set TTL");

    if (config.send_buffer_size != 0) {
        LOG_DEBUG("Setting send buffer size to {}", config.send_buffer_size);
        // The kernel caps the value anyway; a size beyond int must not wrap negative.
        const int size = static_cast<int>(std::min<std::size_t>(config.send_buffer_size, INT_MAX));
        if (auto r = s.set_int(SOL_SOCKET, SO_SNDBUF, size); !r)
            return platform::fail_context(std::move(r.error()), "Failed to set send buffer size");
    }

    if (!config.interface.empty()) {
        LOG_DEBUG("Binding to interface: {}", config.interface);
        auto bound = ping_common::bind_to_interface_or_ip(s, config.interface);
        if (!bound) return platform::fail_context(std::move(bound.error()), "Failed to bind to interface");
        run.setInterfaceInfo(bound->first.to_string(), bound->second);
    }

    if (!config.strictsource.empty()) {
        LOG_DEBUG("Setting strict source");
        auto source = Ipv4Addr::parse(config.strictsource);
        // An unparsable strict source fails without an error number, only with this text.
        if (!source) return platform::fail("Invalid IPv4 address");
        if (auto r = s.bind(SocketAddr::from_ip(IpAddr(*source), 0)); !r)
            return platform::fail_context(std::move(r.error()), "Failed to bind to strict source");
        // Given both an interface and a strict source, this overwrites the interface info set just
        // above.
        run.setInterfaceInfo(source->to_string(), "");
    }

    // A mark of zero is treated like no mark at all, and so is a tclass of zero below.
    if (config.mark && *config.mark != 0) {
        LOG_INFO("Setting mark");
        if (auto r = s.set_int(SOL_SOCKET, SO_MARK, static_cast<int>(*config.mark)); !r)
            return platform::fail_context(std::move(r.error()), "Failed to set mark");
    }

    if (config.tclass && *config.tclass != 0) {
        LOG_INFO("Setting tclass");
        if (auto r = s.set_int(IPPROTO_IP, IP_TOS, static_cast<int>(*config.tclass)); !r)
            return platform::fail_context(std::move(r.error()), "Failed to set tclass");
    }

    // When loop_multicast_back is set, IP_MULTICAST_LOOP is set to 0, which turns off local
    // delivery of the run's multicast sends.
    if (config.loop_multicast_back) {
        if (auto r = s.set_int(IPPROTO_IP, IP_MULTICAST_LOOP, 0); !r)
            return platform::fail_context(std::move(r.error()), "Failed to disable multicast loop");
    }

    // Zero would mean "no limit"; the waits that rely on this limit must end.
    if (auto r = s.set_receive_timeout(ping_common::effective_receive_timeout(config.timeout)); !r)
        return platform::fail_context(std::move(r.error()), "Failed to set timeout");

    // Flood mode needs no socket option; this only records it.
    if (config.flood) LOG_DEBUG("Setting flood");

    if (config.broadcast) {
        if (auto r = s.set_int(SOL_SOCKET, SO_BROADCAST, 1); !r)
            return platform::fail_context(std::move(r.error()), "Failed to enable broadcast");
    }

    if (config.debug) {
        LOG_INFO("Enabling debug mode");
        if (auto r = ping_common::set_socket_option(s, SOL_SOCKET, SO_DEBUG, 1); !r)
            return platform::fail_context(std::move(r.error()), "Failed to enable debug mode");
    }

    if (!config.pmtudisc.empty()) {
        LOG_INFO("Setting PMTU discovery");
        int mode = -1;
        // An unrecognised mode string leaves mode at -1, so the option is skipped without an
        // error.
        if (config.pmtudisc == "dont") mode = IP_PMTUDISC_DONT;
        else if (config.pmtudisc == "want") mode = IP_PMTUDISC_WANT;
        else if (config.pmtudisc == "do") mode = IP_PMTUDISC_DO;
        else if (config.pmtudisc == "probe") mode = IP_PMTUDISC_PROBE;
        if (mode >= 0) {
            if (auto r = ping_common::set_socket_option(s, IPPROTO_IP, IP_MTU_DISCOVER, mode); !r)
                return platform::fail_context(std::move(r.error()), "Failed to set PMTU discovery");
        }
    }

    // Record route is set here once, and again before each send in the loops.
    if (config.record_route) {
        LOG_INFO("Setting record route");
        if (auto r = ping_common::set_record_route_option(s, false); !r)
            return platform::fail_context(std::move(r.error()), "Failed to set record route");
    }

    if (!config.timestamp.empty()) {
        LOG_INFO("Setting timestamp");
        // Unlike the other steps, this failure is returned without added context.
        if (auto r = ping_common::set_timestamp_option(s, config.timestamp); !r)
            return platform::fail(std::move(r.error()));
    }

    return socket;
}

// Reads under whatever receive limit the socket has at the time of the call.
Result<IcmpReply> receive_icmp_reply(Socket& socket, std::uint16_t identifier, ReceiveBuffer& buffer) {
    LOG_DEBUG("Receiving ICMP reply");
    return read_reply(socket, identifier, buffer, false);
}

// Sets the wait, reads, then sets the limit to zero rather than back to the -W value. The read's
// result is returned only if that reset succeeds.
Result<IcmpReply> receive_icmp_reply_with_timeout(Socket& socket, std::uint16_t identifier,
                                                  std::chrono::nanoseconds wait, ReceiveBuffer& buffer) {
    if (auto r = socket.set_receive_timeout(wait); !r) return platform::fail(std::move(r.error()));
    auto result = receive_icmp_reply(socket, identifier, buffer);
    if (auto r = socket.set_receive_timeout(std::chrono::nanoseconds::zero()); !r)
        return platform::fail(std::move(r.error()));
    return result;
}

// Returns an error only when the socket cannot be created or connected; send and receive failures
// inside the phases are logged and still end in success.
Result<void> ping4_run(const Ipv4Addr& target, const PingConfig& config, std::FILE* out) {
    LOG_INFO("create_icmp_socket ...");
    PingStats stats = PingStats::make();
    // The run's start is stamped before socket set-up, so set-up time is part of the measured run.
    stats.start = Clock::now();
    PingRunState run;

    auto socket = create_icmpv4_socket(config, run);
    if (!socket) return platform::fail(std::move(socket.error()));

    // The pattern and title lines are printed before any connect, so they appear even when
    // connecting fails.
    ping_common::print_pattern(config, out);
    ping_common::print_titile(IpAddr(target), config, run, out);

    // Port 0 because raw ICMP sockets ignore the port; connect_sk fixes this peer on the socket.
    const SocketAddr peer = SocketAddr::from_ip(IpAddr(target), 0);
    if (config.connect_sk) {
        LOG_INFO("Connecting to target: {}", target.to_string());
        if (auto r = socket->connect(peer); !r)
            return platform::fail_context(std::move(r.error()), "Failed to connect to target");
    }

    Engine engine(*socket, config, run, stats, peer, out);
    if (config.flood) {
        engine.flood();
        return {};
    }
    if (config.preload > 0 && !engine.preload()) return {};
    LOG_INFO("Start pinging target: {}", target.to_string());
    engine.normal();
    engine.drain();
    return {};
}

namespace {

// Writes to stdout always, not to the run's output stream.
void print_family_line(std::string_view family, std::string_view canonical) {
    fmt::print(stdout, "ai->ai_family: {}, ai->ai_canonname: '{}'\n", family, canonical);
}

// Address list of a host name, in resolver order with adjacent duplicates removed.
Result<std::vector<IpAddr>> lookup_host(PingConfig& config, const std::string& host) {
    using common::dns::RecordType;
    auto resolver = common::dns::Resolver::from_system_conf();
    if (!resolver) return platform::fail_context(std::move(resolver.error()), "Failed to create resolver");

    // Falls back to the host text when no canonical name is found. The summary line shows the name
    // stored in config.domain.
    const std::string canonical = common::dns::canonical_name(*resolver, host).value_or(host);
    config.domain = canonical;

    std::vector<IpAddr> ips;
    // With a forced family, only that record type is asked for, and a lookup failure ends
    // resolution.
    if (config.force_ipv4 || config.force_ipv6) {
        const bool v4 = config.force_ipv4;
        if (auto r = common::dns::lookup_and_extend_ips(*resolver, host, v4 ? RecordType::A : RecordType::AAAA, ips);
            !r)
            return platform::fail(std::move(r.error()));
        if (config.verbose && !ips.empty()) print_family_line(v4 ? "AF_INET" : "AF_INET6", canonical);
    } else if (host == "localhost") {
        if (auto r = common::dns::lookup_and_extend_ips(*resolver, host, RecordType::AAAA, ips); !r)
            LOG_DEBUG("IPv6 lookup failed for localhost: {}", r.error().message());
        if (auto r = common::dns::lookup_and_extend_ips(*resolver, host, RecordType::A, ips); !r)
            LOG_DEBUG("IPv4 lookup failed for localhost: {}", r.error().message());
    } else {
        if (auto r = common::dns::lookup_and_extend_ips(*resolver, host, RecordType::A, ips); !r)
            LOG_DEBUG("IPv4 lookup failed: {}", r.error().message());
        if (auto r = common::dns::lookup_and_extend_ips(*resolver, host, RecordType::AAAA, ips); !r)
            LOG_DEBUG("IPv6 lookup failed: {}", r.error().message());
    }
    // Example: [a, a, b] becomes [a, b], but [a, b, a] stays unchanged.
    ips.erase(std::unique(ips.begin(), ips.end()), ips.end());
    return ips;
}

// The address the run sends to.
Result<IpAddr> resolve_target(PingConfig& config, const std::string& host) {
    std::vector<IpAddr> ips;
    // A literal address skips DNS, and config.domain is left as it was.
    if (auto literal = IpAddr::parse(host)) {
        LOG_INFO("Target is an IP address: {}", literal->to_string());
        config.is_direct_ip_input = true;
        ips.push_back(*literal);
        if (config.verbose) print_family_line(literal->is_v4() ? "AF_INET" : "AF_INET6", host);
    } else {
        LOG_INFO("Target is a domain name: {}", host);
        config.is_direct_ip_input = false;
        auto found = lookup_host(config, host);
        if (!found) return platform::fail(std::move(found.error()));
        ips = std::move(*found);
    }

    if (ips.empty()) return platform::fail(host + ": Name or service not known");
    // Example: -4 with the literal ::1 leaves the list empty, so resolution fails with "Address
    // family for hostname not supported".
    if (config.force_ipv4)
        std::erase_if(ips, [](const IpAddr& ip) { return !ip.is_v4(); });
    else if (config.force_ipv6)
        std::erase_if(ips, [](const IpAddr& ip) { return !ip.is_v6(); });
    if (ips.empty()) return platform::fail(host + ": Address family for hostname not supported");
    const IpAddr target = ips.front();

    // A new resolver is built to print the family line; if it cannot be made, the line is skipped
    // without an error.
    if (config.verbose && !config.is_direct_ip_input && !config.force_ipv4 && !config.force_ipv6) {
        if (auto resolver = common::dns::Resolver::from_system_conf()) {
            const std::string canonical = common::dns::canonical_name(*resolver, host).value_or(host);
            print_family_line(target.is_v6() ? "AF_INET6" : "AF_INET", canonical);
        }
    }
    return target;
}

// stdout is flushed first so earlier output appears before the error text; 1 becomes the process
// exit status.
int general_failure(const Error& error) {
    std::fflush(stdout);
    fmt::print(stderr, "pkecho: {}\n", error.message());
    LOG_ERROR("Error running ping: {}", error.message());
    return 1;
}

// Sorts by message text. Example: "Failed to create socket: Operation not permitted" prints the
// fixed "socket: Operation not permitted" line, and any other message is printed as it is.
int engine_failure(const Error& error) {
    std::fflush(stdout);
    const std::string& message = error.message();
    const bool socket_refused = message.find("Permission denied") != std::string::npos ||
                                message.find("Operation not permitted") != std::string::npos ||
                                message.find("Failed to create socket") != std::string::npos;
    if (socket_refused)
        fmt::print(stderr, "pkecho: socket: Operation not permitted\n");
    else
        fmt::print(stderr, "pkecho: {}\n", message);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Reply lines must reach a pipe as they happen, not when the run ends.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    common::logging::init_logger();
    LOG_INFO("init command ...");
    PingConfig config = PingConfig::from_args(argc, argv);
    LOG_DEBUG("Config: {}", ping_types::debug_string(config));
    common::signal::initialize_signal_handler();
    // Stamped after argument parsing and signal set-up.
    config.starttime = Clock::now();

    // The descriptor numbers and socket types in this line are fixed text, not read from real
    // sockets.
    if (config.verbose)
        fmt::print(stdout,
                   "pkecho: sock4.fd: 3 (socktype: SOCK_RAW), sock6.fd: 4 (socktype: SOCK_RAW), "
                   "hints.ai_family: AF_UNSPEC\n\n");

    // No host gives an empty string, which then fails as an unresolvable name.
    const std::string host = config.host.value_or(std::string());

    // A node-information query with -6 needs a literal IPv6 address, and its failures print
    // through general_failure, not engine_failure.
    if (config.force_ipv6 && !config.nodeinfo_opt.empty()) {
        LOG_INFO("Running IPv6 nodeinfo query");
        auto address = platform::Ipv6Addr::parse(host);
        if (!address) return general_failure(Error(host + ": Address family for hostname not supported"));
        if (auto r = ping6_common::ping6_run(*address, config); !r) return general_failure(r.error());
        return 0;
    }

    auto target = resolve_target(config, host);
    if (!target) return general_failure(target.error());

    // Any IPv6 target goes to the IPv6 engine, whatever flags picked it; engine failures print
    // through engine_failure.
    if (target->is_v6()) {
        LOG_INFO("Running ping6 for address: {}", target->to_string());
        if (auto r = ping6_common::ping6_run(target->v6(), config); !r) return engine_failure(r.error());
        LOG_INFO("Ping6 run completed");
        return 0;
    }
    LOG_INFO("Running ping4 for address: {}", target->to_string());
    if (auto r = ping4_run(target->v4(), config); !r) return engine_failure(r.error());
    LOG_INFO("Ping4 run completed");
    return 0;
}

}  // namespace probekit::ping::ping_impl

/*
 * Implements the IPv4 echo engine. Constant socket and echo policies feed the shared set_up_socket
 * and run_echo, and Ipv4Channel adapts the raw socket to the shared loop. Every receive goes
 * through read_reply, which reads one whole datagram, classifies it with parse_icmp_reply and
 * loops past anything that is neither our reply nor an error quoting one of our requests.
 * parse_icmp_reply checks, in order, the IPv4 header, the ICMP message, a reply's echo fields and
 * the checksum, and only then compares identifiers. The spans in a ParsedDatagram point into the
 * caller's reused buffer, so they hold only until the next read.
 */
#include "ping/ipv4_engine.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/logging.hpp"
#include "ping/echo_loop.hpp"
#include "ping/ip_options.hpp"
#include "ping/request.hpp"
#include "platform/checksum.hpp"
#include "platform/packet.hpp"
#include "platform/receive_stamp.hpp"

namespace probekit::ping {

namespace {

// The target the log macros read in this file; both policies also carry it as their log_target.
constexpr std::string_view LOG_TARGET = "probekit::ping::ping_impl";

using namespace std::chrono_literals;
using common::logging::Level;
using platform::Error;
using platform::IpAddr;
using platform::Ipv4Addr;
using platform::Ipv4Header;
using platform::Result;
using platform::Socket;
using platform::SocketAddr;

// The IPv4 set-up steps in order; FlowLabel, DoneNote and Connect are not among them.
constexpr SocketStep SOCKET_STEPS[] = {
    SocketStep::HopLimit,      SocketStep::SendBuffer,     SocketStep::Interface,     SocketStep::StrictSource,
    SocketStep::Mark,          SocketStep::TrafficClass,   SocketStep::MulticastLoop, SocketStep::ReceiveTimeout,
    SocketStep::FloodNote,     SocketStep::Broadcast,      SocketStep::Debug,         SocketStep::PmtuDiscovery,
    SocketStep::RecordRoute,   SocketStep::Timestamp,
};

// Pairs each PMTU discovery choice with the kernel's IP_PMTUDISC value for the PmtuDiscovery step.
constexpr PmtuMode PMTU_MODES[] = {
    {PmtuDisc::Dont, IP_PMTUDISC_DONT}, {PmtuDisc::Want, IP_PMTUDISC_WANT}, {PmtuDisc::Do, IP_PMTUDISC_DO}};

// Any failed open counts as a refusal. The hop-limit step writes no record, and timestamps are
// allowed.
const SocketPolicy SOCKET_POLICY{
    .log_target = LOG_TARGET,
    .domain = AF_INET,
    .protocol = IPPROTO_ICMP,
    .open_context = "Failed to create socket",
    .every_open_failure_refused = true,
    .steps = SOCKET_STEPS,
    .hop_limit = {IPPROTO_IP, IP_TTL},
    .hop_limit_record = std::nullopt,
    .hop_limit_context = "Failed to set TTL",
    .traffic_class = {IPPROTO_IP, IP_TOS},
    .multicast_loop = {IPPROTO_IP, IP_MULTICAST_LOOP},
    .pmtu_discovery = {IPPROTO_IP, IP_MTU_DISCOVER},
    .pmtu_modes = PMTU_MODES,
    .strict_source_ipv6 = false,
    .strict_source_invalid = "Invalid IPv4 address",
    .record_route_context = "Failed to set record route",
    .record_route_ipv6 = false,
    .timestamp_refusal = std::nullopt,
};

// The IPv4 choices handed to run_echo, both by ping4_run and through ipv4_echo_policy.
const EchoPolicy ECHO_POLICY{
    .log_target = LOG_TARGET,
    .icmp_name = "ICMP",
    .build_packet = build_packet,
    .resets_record_route = true,
    .logs_packet_head = true,
    .connects_after_title = true,
    .flood_wait = 10ms,
    .normal_wait = 1s,
    .flood_counts_errors = true,
    .preload_counts_errors = true,
    .flood_failure = {Level::Debug, "Failed to receive ICMP reply in flood mode: {}"},
    .sent_table_form = SentTableForm::Instants,
    .preload_reply = PreloadReply::ProgressMarks,
    .preload_reply_record = "ICMP reply received: seq={0}, size={1}, src={2}, ttl={3}",
    .preload_count = PreloadCount::StopTest,
    .normal_reply_record = std::nullopt,
    .bell_before_line = true,
    .adaptive_pause = AdaptivePause::Fixed,
    .drain = Drain{100ms, 500ms},
};

// The span defaults to empty, so read_reply logs the ICMP debug form only for malformed datagrams
// whose message did parse.
ParsedDatagram malformed(std::string_view text, std::span<const std::uint8_t> icmp = {}) {
    ParsedDatagram out;
    out.kind = AnswerKind::Malformed;
    out.error = text;
    out.icmp = icmp;
    return out;
}

struct Datagram {
    std::span<const std::uint8_t> bytes;
    Clock::time_point received_at;
};

// The span covers the full datagram as read. The kernel's receive stamp is used when present;
// otherwise the time just after the read.
Result<Datagram> read_datagram(Socket& socket, ReceiveBuffer& buffer) {
    auto n = platform::recv_stamped(socket, buffer);
    if (!n) {
        LOG_DEBUG("Failed to receive packet: {}", n.error().message());
        return platform::fail(std::move(n.error()));
    }
    // The logged size is capped at RECEIVE_BUFFER_SIZE, as a reply's size is, although the span
    // keeps every byte.
    LOG_DEBUG("Received packet of size {}", std::min(n->size, RECEIVE_BUFFER_SIZE));
    return Datagram{std::span<const std::uint8_t>(buffer.data(), n->size), n->arrived ? *n->arrived : Clock::now()};
}

// The option records of the timestamp-mode read; the walk is only made when
// debug records are shown.
void log_reply_options(std::span<const std::uint8_t> datagram) {
    if (!common::logging::enabled(Level::Debug)) return;
    // Parsed again here, apart from parse_icmp_reply, so a bad header only ends the records.
    auto header = Ipv4Header::parse(datagram);
    if (!header) return;
    auto area = header->options();
    if (area.empty()) return;
    auto options = platform::walk_ipv4_options(area);
    LOG_DEBUG("Packet has IP options, length: {}", options.size());
    for (const auto& option : options) {
        LOG_DEBUG("Option type: {}", option.number());
        // Option numbers 7 and 4 are the IPv4 record-route and timestamp options.
        if (option.number() == 7) LOG_DEBUG("Found Record Route option");
        if (option.number() == 4) LOG_DEBUG("Found timestamp option in reply");
    }
}

// The read loop of every receive; they differ only in their debug records,
// and the timestamp-mode read also reports the reply's options. With a
// deadline each read gets what is left of the wait.
Received<IcmpReply> read_reply(Socket& socket, ReadLimit* limit, Clock::time_point deadline,
                               std::uint16_t identifier, const Ipv4Addr& target, ReceiveBuffer& buffer,
                               bool timestamp_mode) {
    // Loops until our reply or one of our errors arrives, or a read fails; a read timeout or the
    // passed deadline ends the loop through that read error.
    for (;;) {
        // Through the limit, each read gets only the time left before the deadline.
        auto datagram = limit ? limit->read(deadline, [&] { return read_datagram(socket, buffer); })
                              : read_datagram(socket, buffer);
        if (!datagram) return {std::move(datagram.error())};
        if (timestamp_mode) log_reply_options(datagram->bytes);
        auto parsed = parse_icmp_reply(datagram->bytes, identifier, target);
        if (!parsed.icmp.empty()) LOG_DEBUG("Received ICMP packet: {}", icmp_debug(parsed.icmp));
        switch (parsed.kind) {
            case AnswerKind::Reply:
                if (!timestamp_mode) LOG_DEBUG("Received identifier: {}, expected: {}", parsed.identifier, identifier);
                // Set here because parsing knows nothing of the read that produced the bytes.
                parsed.reply.received_at = datagram->received_at;
                return {std::move(parsed.reply)};
            case AnswerKind::Malformed:
                // Nobody's answer: dropped like a datagram of another kind.
                LOG_DEBUG("Dropped datagram: {}", parsed.error);
                break;
            case AnswerKind::Damaged:
                LOG_DEBUG("Dropped datagram: bad ICMP checksum");
                break;
            case AnswerKind::IcmpError:
                parsed.report.received_at = datagram->received_at;
                return {parsed.report};
            case AnswerKind::ForeignError:
                LOG_DEBUG("Dropped {} about a datagram of another program or destination", parsed.report.name());
                break;
            case AnswerKind::ForeignIdentifier:
                if (timestamp_mode) {
                    LOG_DEBUG("Mismatched ID. Expected: ID={}", identifier);
                } else {
                    LOG_DEBUG("Received identifier: {}, expected: {}", parsed.identifier, identifier);
                    LOG_DEBUG("Mismatched ID. Expected: ID={}, got: {}", identifier, parsed.identifier);
                }
                break;
            case AnswerKind::OtherType:
                LOG_DEBUG("Received non-reply ICMP type: {}", parsed.type);
                break;
        }
    }
}

// Moves the option bytes out, so the passed reply is left without them.
EchoReply echo_reply_of(IcmpReply&& reply) {
    return {reply.size, IpAddr(reply.source), reply.sequence, reply.ttl, std::move(reply.ip_options),
            reply.received_at};
}

Received<EchoReply> as_echo(Received<IcmpReply>&& got) {
    if (auto* reply = got.reply()) return {echo_reply_of(std::move(*reply))};
    if (const auto* report = got.icmp_error()) return {*report};
    // Reached when the value holds neither a reply nor an ICMP error, and it is then taken to hold
    // an Error.
    return {std::move(*std::get_if<Error>(&got.value))};
}

// The raw ICMP socket as the shared engine uses it.
class Ipv4Channel final : public RealClockEchoChannel {
public:
    // The peer address is built once; port 0 is used because raw sockets carry no port.
    Ipv4Channel(Socket& socket, const Ipv4Addr& target, std::uint16_t identifier)
        : socket_(socket),
          limit_(socket),
          target_(target),
          peer_(SocketAddr::from_ip(IpAddr(target), 0)),
          identifier_(identifier) {}

    Result<std::size_t> send(std::vector<std::uint8_t> packet) override {
        // An empty packet is refused with EMSGSIZE before any system call.
        if (packet.empty()) return platform::fail_errno(EMSGSIZE);
        return socket_.send_to(packet, peer_);
    }

    Received<EchoReply> receive(Clock::time_point deadline) override {
        // Both receives share one limit and one buffer; they differ only in the options flag.
        return as_echo(receive_icmp_reply_until(limit_, identifier_, target_, deadline, false, buffer_));
    }

    Received<EchoReply> receive_with_options(Clock::time_point deadline) override {
        return as_echo(receive_icmp_reply_until(limit_, identifier_, target_, deadline, true, buffer_));
    }

    // Writes the IPv4 record-route option again on the same socket.
    Result<void> reset_record_route() override { return set_record_route_option(socket_, false); }

private:
    Socket& socket_;
    ReadLimit limit_;
    Ipv4Addr target_;
    SocketAddr peer_;
    std::uint16_t identifier_;
    ReceiveBuffer buffer_;  // the kernel writes what is read; no need to clear it
};

// Starts as ForeignError and becomes IcmpError only when the quoted datagram is an echo request
// with our identifier sent to target. The report's source is the sender of the error.
ParsedDatagram parsed_error(const platform::IcmpMessage& message, const Ipv4Header& header, std::uint16_t identifier,
                            const Ipv4Addr& target) {
    // Every raw ICMP socket reads every error; only the quote tells whether
    // it is about one of our requests: another run may share the identifier,
    // but not also the destination.
    ParsedDatagram out;
    out.kind = AnswerKind::ForeignError;
    out.icmp = message.bytes;
    // The sequence stays unset unless the quote proves that the error is ours.
    out.report = {message.type(), message.code(), std::nullopt, IpAddr(header.source())};
    auto quoted = platform::icmp_quoted_icmp(message.bytes);
    if (quoted && quoted->destination == target && quoted->message.type() == platform::icmp::ECHO_REQUEST &&
        quoted->message.has_echo_fields() && quoted->message.identifier() == identifier) {
        out.kind = AnswerKind::IcmpError;
        out.report.sequence = quoted->message.sequence();
    }
    return out;
}

// size is the whole datagram's length, and the reply records at most RECEIVE_BUFFER_SIZE of it.
ParsedDatagram parsed_reply(const platform::IcmpMessage& message, const Ipv4Header& header, std::size_t size,
                            std::uint16_t identifier) {
    ParsedDatagram out;
    out.icmp = message.bytes;
    out.identifier = message.identifier();
    // A reply to another run keeps its identifier only for the debug record.
    if (out.identifier != identifier) {
        out.kind = AnswerKind::ForeignIdentifier;
        return out;
    }
    out.kind = AnswerKind::Reply;
    out.reply.size = std::min(size, RECEIVE_BUFFER_SIZE);
    out.reply.source = header.source();
    out.reply.ttl = header.ttl();
    out.reply.sequence = message.sequence();
    // ip_options stays absent when the header has no options.
    if (auto area = header.options(); !area.empty()) out.reply.ip_options = ipv4_option_suffixes(area);
    return out;
}

}  // namespace

ParsedDatagram parse_icmp_reply(std::span<const std::uint8_t> datagram, std::uint16_t identifier,
                                const Ipv4Addr& target) {
    auto header = Ipv4Header::parse(datagram);
    if (!header) return malformed(INVALID_IPV4);
    auto message = platform::IcmpMessage::parse(header->payload());
    if (!message) return malformed(INVALID_ICMP);
    const bool echo_reply = message->type() == platform::icmp::ECHO_REPLY;
    // An echo reply too short for its identifier and sequence is reported as malformed, before the
    // checksum is checked.
    if (echo_reply && !message->has_echo_fields()) return malformed(INVALID_ECHO_REPLY, message->bytes);
    // What is too short for what it claims says so first; anything else
    // whose checksum does not hold is nobody's answer.
    if (!platform::icmp_checksum_holds(message->bytes)) {
        ParsedDatagram out;
        out.kind = AnswerKind::Damaged;
        out.icmp = message->bytes;
        return out;
    }
    if (echo_reply) return parsed_reply(*message, *header, datagram.size(), identifier);
    // A type that icmp_error_name names is handled as an error; any other type becomes OtherType.
    if (icmp_error_name(false, message->type())) return parsed_error(*message, *header, identifier, target);
    ParsedDatagram out;
    out.kind = AnswerKind::OtherType;
    out.type = message->type();
    out.icmp = message->bytes;
    return out;
}

// Falls back to the length alone when the bytes do not parse, and leaves out the echo fields when
// the message has none.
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

// The peer is the unspecified IPv4 address. Only the Connect step reads it, and the IPv4 steps do
// not include Connect.
Result<Socket> create_icmpv4_socket(const PingConfig& config, PingRunState& run) {
    return set_up_socket(SOCKET_POLICY, config, run, IpAddr(Ipv4Addr{}));
}

Received<IcmpReply> receive_icmp_reply(Socket& socket, std::uint16_t identifier, const Ipv4Addr& target,
                                       ReceiveBuffer& buffer) {
    LOG_DEBUG("Receiving ICMP reply");
    // With no limit object and no deadline, only the socket's own receive timeout ends a wait.
    return read_reply(socket, nullptr, {}, identifier, target, buffer, false);
}

Received<IcmpReply> receive_icmp_reply_until(ReadLimit& limit, std::uint16_t identifier, const Ipv4Addr& target,
                                             Clock::time_point deadline, bool with_options, ReceiveBuffer& buffer) {
    if (with_options)
        LOG_DEBUG("Receiving ICMP reply with timestamp using socket");
    else
        LOG_DEBUG("Receiving ICMP reply");
    // Passing the limit makes each read of the loop obey the deadline.
    return read_reply(limit.socket(), &limit, deadline, identifier, target, buffer, with_options);
}

Received<IcmpReply> receive_icmp_reply_with_timeout(Socket& socket, std::uint16_t identifier, const Ipv4Addr& target,
                                                    std::chrono::nanoseconds wait, ReceiveBuffer& buffer) {
    // A failure to set the wait returns before any read. A failure to clear it afterwards replaces
    // the read's result with that error.
    if (auto r = socket.set_receive_timeout(wait); !r) return {std::move(r.error())};
    auto result = receive_icmp_reply(socket, identifier, target, buffer);
    if (auto r = socket.set_receive_timeout(std::chrono::nanoseconds::zero()); !r) return {std::move(r.error())};
    return result;
}

Result<void> ping4_run(const Ipv4Addr& target, const PingConfig& config, std::FILE* out) {
    PingStats stats = PingStats::make();
    stats.start = Clock::now();
    PingRunState run;

    auto socket = create_icmpv4_socket(config, run);
    if (!socket) return platform::fail(std::move(socket.error()));
    // Replies then carry when they arrived: a round trip leaves out the time
    // spent before the read, and a reply older than its request shows it.
    if (auto r = platform::enable_receive_stamps(*socket); !r)
        LOG_DEBUG("Failed to set SO_TIMESTAMPNS: {}", r.error().message());

    // The channel holds a reference to the socket, which lives until ping4_run returns.
    Ipv4Channel channel(*socket, target, config.identifier);
    return run_echo(ECHO_POLICY, channel, *socket, IpAddr(target), config, run, stats, out);
}

// The same policies that the IPv4 run itself uses, for the shared code.
const EchoPolicy& ipv4_echo_policy() { return ECHO_POLICY; }
const SocketPolicy& ipv4_socket_policy() { return SOCKET_POLICY; }

}  // namespace probekit::ping

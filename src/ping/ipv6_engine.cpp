/*
 * Drives an IPv6 ping run over a raw ICMPv6 socket. ping6_run sets the socket up through the
 * shared code with SOCKET_POLICY and hands any node-information run to run_nodeinfo. Otherwise it
 * wraps the socket in an Ipv6Channel that run_echo drives with ECHO_POLICY. Sends go through
 * send_icmpv6_request, which puts the masked -F value into the destination's flow information.
 * Receives go through read_reply, which reads datagrams in a loop and classifies each with
 * classify_icmpv6 against the run's identifier and target. It returns only on a matching echo
 * reply, an ICMPv6 error quoting one of our requests, or a read failure.
 */
#include "ping/ipv6_engine.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <iterator>
#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/logging.hpp"
#include "ping/echo_loop.hpp"
#include "ping/socket_setup.hpp"
#include "ping/nodeinfo.hpp"
#include "ping/output.hpp"
#include "ping/request.hpp"
#include "platform/receive_stamp.hpp"

namespace probekit::ping {

namespace {

// Records of this engine use this module path, the same one nodeinfo.cpp uses, so both modes are
// filtered together.
constexpr std::string_view LOG_TARGET = "probekit::ping::ping6_common";

using common::logging::Level;
using platform::Bytes;
using platform::Error;
using platform::IcmpMessage;
using platform::IpAddr;
using platform::Ipv6Addr;
using platform::Result;
using platform::Socket;
using platform::SocketAddr;
namespace icmpv6 = platform::icmpv6;

// Raw ICMPv6 sockets deliver the message without the IPv6 header; 1500 bytes
// hold anything an Ethernet-sized link carries.
constexpr std::size_t RECEIVE_BUFFER_SIZE = 1500;

// Keeps only the low 20 bits of -F, the width of the IPv6 flow label field; any higher bits given
// are dropped.
constexpr std::uint32_t FLOW_LABEL_MASK = 0xFFFFF;

// Reason recorded when a reply or error is dropped because ipv6_source found no IPv6 address for
// its sender.
constexpr std::string_view NON_IPV6_SOURCE = "Received packet from non-IPv6 address";

// The set-up steps given to the shared socket code for IPv6, with Connect listed last.
constexpr SocketStep SOCKET_STEPS[] = {
    SocketStep::SendBuffer,     SocketStep::Interface, SocketStep::StrictSource,  SocketStep::Mark,
    SocketStep::TrafficClass,   SocketStep::MulticastLoop, SocketStep::HopLimit,  SocketStep::ReceiveTimeout,
    SocketStep::Debug,          SocketStep::PmtuDiscovery, SocketStep::RecordRoute, SocketStep::Timestamp,
    SocketStep::FlowLabel,      SocketStep::DoneNote,  SocketStep::Connect,
};

// Pairs each PmtuDisc choice of the configuration with the value passed for IPV6_MTU_DISCOVER.
constexpr PmtuMode PMTU_MODES[] = {
    {PmtuDisc::Do, IPV6_PMTUDISC_DO}, {PmtuDisc::Dont, IPV6_PMTUDISC_DONT}, {PmtuDisc::Want, IPV6_PMTUDISC_WANT}};

// Socket set-up for IPv6 is an AF_INET6 socket of protocol IPPROTO_ICMPV6. Hop limit, traffic
// class, multicast loop and path-MTU options are all set at the IPPROTO_IPV6 level. The strings
// are the record and refusal texts the shared code uses for this family, such as the refusal of
// timestamps.
const SocketPolicy SOCKET_POLICY{
    .log_target = LOG_TARGET,
    .domain = AF_INET6,
    .protocol = IPPROTO_ICMPV6,
    .open_context = std::nullopt,
    .every_open_failure_refused = false,
    .steps = SOCKET_STEPS,
    .hop_limit = {IPPROTO_IPV6, IPV6_UNICAST_HOPS},
    .hop_limit_record = "Setting IPv6 unicast hops to {}",
    .hop_limit_context = std::nullopt,
    .traffic_class = {IPPROTO_IPV6, IPV6_TCLASS},
    .multicast_loop = {IPPROTO_IPV6, IPV6_MULTICAST_LOOP},
    .pmtu_discovery = {IPPROTO_IPV6, IPV6_MTU_DISCOVER},
    .pmtu_modes = PMTU_MODES,
    .strict_source_ipv6 = true,
    .strict_source_invalid = "Invalid IPv6 address",
    .record_route_context = std::nullopt,
    .record_route_ipv6 = true,
    .timestamp_refusal = "timestamp only supports IPv4",
};

// The echo loop's IPv6 behaviour: packets come from build_packet_V6 and ICMPv6 errors become lines
// through icmpv6_error_line. The reply formats index their arguments ({0} sequence, {1} size, {2}
// source), so the preload form can leave the sequence out.
const EchoPolicy ECHO_POLICY{
    .log_target = LOG_TARGET,
    .icmp_name = "ICMPv6",
    .build_packet = build_packet_V6,
    .resets_record_route = false,
    .logs_packet_head = false,
    .connects_after_title = false,
    .flood_wait = std::nullopt,
    .normal_wait = std::nullopt,
    .flood_counts_errors = false,
    .preload_counts_errors = false,
    .flood_failure = {Level::Error, "Failed to receive ICMP reply: {}"},
    .sent_table_form = SentTableForm::Sequences,
    .preload_reply = PreloadReply::ReplyLine,
    .preload_reply_record = "ICMP reply received: size={1}, src={2}",
    .preload_count = PreloadCount::CountCheck,
    .normal_reply_record = "ICMPv6 reply received: seq={0}, size={1}, src={2}",
    .bell_before_line = false,
    .adaptive_pause = AdaptivePause::Smoothed,
    .drain = std::nullopt,
    .error_line = icmpv6_error_line,
};

// The raw ICMPv6 socket as the shared engine uses it.
class Ipv6Channel final : public RealClockEchoChannel {
public:
    // Holds references to socket and config, so both must outlive the channel; ping6_run keeps
    // them alive across the whole run_echo call. limit_ is built on the same socket.
    Ipv6Channel(Socket& socket, const Ipv6Addr& target, const PingConfig& config)
        : socket_(socket), limit_(socket), target_(target), config_(config) {}

    Result<std::size_t> send(std::vector<std::uint8_t> packet) override {
        return send_icmpv6_request(socket_, target_, std::move(packet), config_);
    }

    Received<EchoReply> receive(Clock::time_point deadline) override {
        // Waits at most until deadline through limit_, reading past datagrams that are not ours.
        auto got = receive_icmpv6_reply_until(limit_, config_.identifier, target_, deadline);
        // Icmpv6Reply carries no hop limit, so the configured ttl, cast to 8 bits, fills that
        // field of EchoReply.
        if (auto* reply = got.reply())
            return {EchoReply{reply->size, IpAddr(reply->source), reply->sequence,
                                           static_cast<std::uint8_t>(config_.ttl), std::nullopt, reply->received_at}};
        if (const auto* report = got.icmp_error()) return {*report};
        // Neither a reply nor an error means the read failed, so failure() is the one alternative
        // left.
        return {*got.failure()};
    }

    // -T and -R never pass IPv6 socket set-up.
    Received<EchoReply> receive_with_options(Clock::time_point deadline) override {
        return receive(deadline);
    }
    // A no-op that always succeeds; ECHO_POLICY also sets resets_record_route to false.
    Result<void> reset_record_route() override { return {}; }

private:
    Socket& socket_;
    ReadLimit limit_;
    Ipv6Addr target_;
    const PingConfig& config_;
};

}  // namespace

Result<void> ping6_run(const Ipv6Addr& target, const PingConfig& config, std::FILE* out) {
    PingRunState run;
    auto sock = set_up_socket(SOCKET_POLICY, config, run, IpAddr(target));
    if (!sock) return platform::fail(std::move(sock.error()));
    // Any -N word turns the run into node information on the same socket; echo statistics and the
    // channel are never made for it.
    if (!config.nodeinfo_opt.empty()) return run_nodeinfo(*sock, target, config, out);
    // Replies then carry when they arrived: a round trip leaves out the time
    // spent before the read (a reverse lookup for the line before), and a
    // reply older than its request shows it.
    if (auto r = platform::enable_receive_stamps(*sock); !r)
        LOG_DEBUG("Failed to set SO_TIMESTAMPNS: {}", r.error().message());
    // stats.start is taken after socket set-up and the stamp option, just before the echo loop
    // starts.
    PingStats stats = PingStats::make();
    stats.start = Clock::now();
    Ipv6Channel channel(*sock, target, config);
    return run_echo(ECHO_POLICY, channel, *sock, IpAddr(target), config, run, stats, out);
}

Result<std::size_t> send_icmpv6_request(Socket& socket, const Ipv6Addr& target, std::vector<std::uint8_t> packet,
                                        const PingConfig& config) {
    // An empty packet fails as EMSGSIZE without reaching the socket.
    if (packet.empty()) return platform::fail_errno(EMSGSIZE);
    // Without -F the flow information is 0; with -F 0x123456 it becomes 0x23456 after the mask.
    const std::uint32_t flowinfo = config.flowlabel ? (*config.flowlabel & FLOW_LABEL_MASK) : 0;
    return socket.send_to(packet, SocketAddr::from_ip(IpAddr(target), 0, flowinfo, 0));
}

namespace {

// One read of a wait (under what is left of it, with a limit): the datagram
// with its receive stamp, or the failure after its record.
Result<platform::StampedDatagram> read_one(Socket& socket, ReadLimit* limit, Clock::time_point deadline,
                                           std::span<std::uint8_t> buffer, SocketAddr& from) {
    // A lambda so that the same read can run directly or inside ReadLimit::read, which bounds it
    // by deadline.
    const auto read = [&] { return platform::recv_stamped(socket, buffer, &from); };
    // Without a limit the read waits only under the socket's own receive timeout, and deadline
    // plays no part.
    auto received = limit ? limit->read(deadline, read) : read();
    if (received) return received;
    // ETIMEDOUT is returned without a record; would-block and every other error are warned about
    // first. In every case the failure is returned unchanged.
    const auto err = received.error().os_error();
    if (received.error().would_block())
        LOG_WARN("Receive error:  {}", received.error().message());
    else if (!err || *err != ETIMEDOUT)
        LOG_WARN("else error:  {}", received.error().message());
    return received;
}

// Loops until a datagram ends the read. It returns only on a read failure, a Reply or an IcmpError
// whose sender is IPv6. Every other kind is logged and read past, so a busy socket keeps the loop
// going until the deadline or the socket's timeout.
Received<Icmpv6Reply> read_reply(Socket& socket, ReadLimit* limit, Clock::time_point deadline,
                                 std::uint16_t identifier, const Ipv6Addr& target) {
    LOG_DEBUG("Receiving ICMP reply");
    // One buffer and one sender address serve every read of the loop; each read overwrites from.
    std::array<std::uint8_t, RECEIVE_BUFFER_SIZE> buffer;
    SocketAddr from;
    for (;;) {
        auto stamped = read_one(socket, limit, deadline, buffer, from);
        if (!stamped) return {std::move(stamped.error())};
        // The kernel's stamp when one came with the datagram, else the time right after the read
        // returned.
        const auto received_at = stamped->arrived ? *stamped->arrived : Clock::now();
        const Bytes datagram(buffer.data(), stamped->size);
        LOG_DEBUG("Received packet of size {}", datagram.size());
        // Classification needs only the bytes, identifier and target; the sender is checked
        // afterwards, and only for the two kinds that end the read.
        const Icmpv6Datagram seen = classify_icmpv6(datagram, identifier, target);
        if (datagram.size() >= IcmpMessage::HEADER_LENGTH)
            LOG_DEBUG("Received ICMPv6 packet: {}", common::logging::list_form(datagram));
        // The socket is an IPv6 one: a sender of another family is nobody's answer.
        const auto source = ipv6_source(from);
        switch (seen.kind) {
            case AnswerKind::Malformed:
                // An echo reply too short for its echo fields comes back Malformed with type
                // ECHO_REPLY, so it is still recorded as a reply before being dropped.
                if (seen.type == icmpv6::ECHO_REPLY) LOG_DEBUG("Received ICMPv6 Echo Reply");
                LOG_DEBUG("Dropped datagram: {}", seen.failure);
                continue;
            case AnswerKind::IcmpError:
                if (!source) {
                    LOG_DEBUG("Dropped datagram: {}", NON_IPV6_SOURCE);
                    continue;
                }
                // seen.sequence here is that of the quoted request, not of any reply.
                return {IcmpErrorReport{seen.type, seen.code, seen.sequence, IpAddr(*source), received_at}};
            case AnswerKind::ForeignError:
                LOG_DEBUG("Dropped {} about a datagram of another program or destination", seen.failure);
                continue;
            // An echo reply with another identifier draws a warning and is read past, never
            // returned.
            case AnswerKind::ForeignIdentifier:
                LOG_DEBUG("Received ICMPv6 Echo Reply");
                LOG_DEBUG("Echo reply: {}", common::logging::list_form(datagram));
                LOG_WARN("Mismatched identifier");
                continue;
            case AnswerKind::Reply: {
                LOG_DEBUG("Received ICMPv6 Echo Reply");
                LOG_DEBUG("Echo reply: {}", common::logging::list_form(datagram));
                if (!source) {
                    LOG_DEBUG("Dropped datagram: {}", NON_IPV6_SOURCE);
                    continue;
                }
                // size counts the ICMPv6 header and payload as read.
                return {Icmpv6Reply{datagram.size(), seen.sequence, *source, received_at}};
            }
            case AnswerKind::Damaged:  // never: the kernel checks ICMPv6 checksums before raw sockets read
            // Every other type, echo requests included, is read past.
            case AnswerKind::OtherType:
                LOG_DEBUG("ingroe type: {}", seen.type);
                continue;
        }
    }
}

}  // namespace

// No ReadLimit, so the empty deadline is never consulted.
Received<Icmpv6Reply> receive_icmpv6_reply(Socket& socket, std::uint16_t identifier, const Ipv6Addr& target) {
    return read_reply(socket, nullptr, {}, identifier, target);
}

Received<Icmpv6Reply> receive_icmpv6_reply_until(ReadLimit& limit, std::uint16_t identifier, const Ipv6Addr& target,
                                                 Clock::time_point deadline) {
    // The limit's own socket is read, so the limit and the socket always refer to the same
    // descriptor.
    return read_reply(limit.socket(), &limit, deadline, identifier, target);
}

// Decides in this order: unparsable bytes are Malformed, and an error type is IcmpError only if
// its quote matches, else ForeignError. A type that is not an error and not an echo reply is
// OtherType. An echo reply without echo fields is Malformed, and otherwise the identifier picks
// Reply or ForeignIdentifier. For example, an error quoting an echo request to target with our
// identifier and sequence 7 gives IcmpError with sequence 7. The same quote with another
// destination gives ForeignError.
Icmpv6Datagram classify_icmpv6(Bytes datagram, std::uint16_t identifier, const Ipv6Addr& target) {
    auto message = IcmpMessage::parse(datagram);
    if (!message) return {AnswerKind::Malformed, 0, 0, 0, "Invalid ICMPv6 packet"};
    Icmpv6Datagram out{AnswerKind::OtherType, message->type(), message->code(), 0, {}};
    // Only types that icmp_error_name names count as errors; that name becomes the failure text
    // for the line.
    if (auto name = icmp_error_name(true, message->type())) {
        out.failure = *name;
        // Every raw ICMPv6 socket reads every error; only the quote tells
        // whether it is about one of our requests: another run may share the
        // identifier, but not also the destination.
        out.kind = AnswerKind::ForeignError;
        // An error without a readable quote leaves quoted empty and stays ForeignError.
        auto quoted = platform::icmpv6_quoted_icmp(datagram);
        if (quoted && quoted->destination == target && quoted->message.has_echo_fields() &&
            quoted->message.type() == icmpv6::ECHO_REQUEST && quoted->message.identifier() == identifier) {
            out.kind = AnswerKind::IcmpError;
            out.sequence = quoted->message.sequence();
        }
        return out;
    }
    // A non-error type other than echo reply keeps kind OtherType and sequence 0.
    if (message->type() != icmpv6::ECHO_REPLY) return out;
    if (!message->has_echo_fields()) {
        out.kind = AnswerKind::Malformed;
        out.failure = "Invalid ICMPv6 Echo Reply packet";
        return out;
    }
    out.kind = message->identifier() == identifier ? AnswerKind::Reply : AnswerKind::ForeignIdentifier;
    out.sequence = message->sequence();
    return out;
}

// Hands other code the same tables that ping6_run uses.
const EchoPolicy& ipv6_echo_policy() { return ECHO_POLICY; }
const SocketPolicy& ipv6_socket_policy() { return SOCKET_POLICY; }

}  // namespace probekit::ping

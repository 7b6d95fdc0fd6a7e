/*
 * Turns what the trace reads into Reports and matches them to this run's probes.
 * parse_icmp4_answer picks the header fields out of a raw IPv4 datagram, and icmp4_report keeps
 * only time-exceeded and destination-unreachable answers that quote a UDP datagram.
 * errqueue_report maps an error-queue message's origin to a kind, and unrelated_report covers the
 * messages it drops. classify then decides from the Report and the RunState's send history,
 * without regard to the family.
 */
#include "hopscan/answer.hpp"

#include <netinet/in.h>

#include <cerrno>

#include "platform/duration.hpp"
#include "platform/packet.hpp"

namespace probekit::hopscan {

namespace {

namespace origin = platform::errqueue;

// IPv4 destination-unreachable codes.
constexpr std::uint8_t PORT_UNREACHABLE = 3;
constexpr std::uint8_t FRAGMENTATION_NEEDED = 4;

// Any type other than time exceeded is read as destination unreachable, so callers must filter the
// type first. For example, type 3 with code 4 gives TooBig.
ReportKind icmp4_kind(std::uint8_t type, std::uint8_t code) {
    if (type == platform::icmp::TIME_EXCEEDED) return ReportKind::TimeExceeded;
    if (code == PORT_UNREACHABLE) return ReportKind::PortUnreachable;
    return code == FRAGMENTATION_NEEDED ? ReportKind::TooBig : ReportKind::Unreachable;
}

// Unlike the IPv4 mapping, unknown types come out as Other, so no later remapping is needed.
ReportKind icmpv6_kind(std::uint8_t type, std::uint8_t code) {
    if (type == platform::icmpv6::TIME_EXCEEDED) return ReportKind::TimeExceeded;
    if (type == platform::icmpv6::DEST_UNREACHABLE) return code == 4 ? ReportKind::PortUnreachable : ReportKind::Unreachable;
    if (type == platform::icmpv6::PACKET_TOO_BIG) return ReportKind::TooBig;
    return ReportKind::Other;
}

}  // namespace

std::optional<Icmp4Answer> parse_icmp4_answer(std::span<const std::uint8_t> datagram) {
    auto ip = platform::Ipv4Header::parse(datagram);
    if (!ip || ip->protocol() != IPPROTO_ICMP) return std::nullopt;
    auto icmp = platform::IcmpMessage::parse(ip->payload());
    if (!icmp) return std::nullopt;
    return Icmp4Answer{icmp->type(), icmp->code(), ip->ttl(), ip->source(), icmp->bytes};
}

std::optional<Report> icmp4_report(const Icmp4Answer& icmp, Instant arrived) {
    if (icmp.type != platform::icmp::TIME_EXCEEDED && icmp.type != platform::icmp::DEST_UNREACHABLE)
        return std::nullopt;
    auto quoted = platform::icmp4_quoted_udp(icmp.message);
    if (!quoted) return std::nullopt;
    Report r;
    r.kind = icmp4_kind(icmp.type, icmp.code);
    r.from = platform::IpAddr(icmp.source);
    r.quoted_destination = quoted->destination;
    r.quoted_port = quoted->destination_port;
    r.quoted_source_port = quoted->source_port;
    r.quoted_source = platform::IpAddr(quoted->source);
    r.received_ttl = icmp.ttl;
    // The next-hop MTU is read from the ICMP message bytes; EMSGSIZE mirrors what an error-queue
    // report of the same event would carry.
    if (r.kind == ReportKind::TooBig) {
        r.err_no = EMSGSIZE;
        r.info = platform::IcmpMessage{icmp.message}.next_hop_mtu();
    }
    r.icmp_type = icmp.type;
    r.icmp_code = icmp.code;
    r.arrived = arrived;
    return r;
}

std::optional<Report> icmp4_report(std::span<const std::uint8_t> datagram, Instant arrived) {
    const auto icmp = parse_icmp4_answer(datagram);
    if (!icmp) return std::nullopt;
    return icmp4_report(*icmp, arrived);
}

// Leaves from, quoted_destination and arrived at their defaults, so classify never matches such a
// report to a probe.
Report unrelated_report(const platform::ErrorQueueMessage& m) {
    Report r;
    r.kind = ReportKind::Unrelated;
    r.quoted_port = m.port;
    r.err_no = m.err_no;
    r.info = m.info;
    r.origin = m.origin;
    r.icmp_type = m.icmp_type;
    r.icmp_code = m.icmp_code;
    return r;
}

// Built from unrelated_report so the debug fields are copied, then the kind is overridden by
// origin.
std::optional<Report> errqueue_report(const platform::ErrorQueueMessage& m, Instant arrived) {
    if (!m.destination) return std::nullopt;
    Report r = unrelated_report(m);
    switch (m.origin) {
        case origin::ORIGIN_LOCAL: r.kind = ReportKind::Local; break;
        case origin::ORIGIN_ICMP: r.kind = icmp4_kind(m.icmp_type, m.icmp_code); break;
        case origin::ORIGIN_ICMP6: r.kind = icmpv6_kind(m.icmp_type, m.icmp_code); break;
        default: return std::nullopt;
    }
    // icmp4_kind would call, for example, a parameter problem "Unreachable", so ICMP types outside
    // the two kinds are forced to Other here.
    if (m.origin == origin::ORIGIN_ICMP && m.icmp_type != platform::icmp::TIME_EXCEEDED &&
        m.icmp_type != platform::icmp::DEST_UNREACHABLE)
        r.kind = ReportKind::Other;
    r.from = m.offender;
    r.from_scope = m.offender_scope;
    r.quoted_destination = *m.destination;
    r.arrived = arrived;
    return r;
}

Answer classify(const Report& report, const RunState& state) {
    Answer a;
    // The default Answer has verdict NotOurs.
    if (report.kind == ReportKind::Unrelated || report.quoted_destination != state.destination) return a;
    const auto slot = state.slot_of_port(report.quoted_port);
    if (!slot) return a;
    const SendRecord& probe = state.history[*slot];
    // A free slot: never sent, or already answered (a duplicate).
    if (probe.ttl == 0) return a;
    // Source port and address are compared only when both the probe and the quote know them; a
    // missing side never rejects.
    if (probe.source_port && report.quoted_source_port && *probe.source_port != *report.quoted_source_port) return a;
    // The raw receiver also hears about other hosts' datagrams that pass
    // through or come back to this one.
    if (probe.source && report.quoted_source && *probe.source != *report.quoted_source) return a;
    a.slot = *slot;
    a.hop = probe.ttl;
    // With no recorded send time the round trip is shown as 0.
    a.rtt_ms = probe.sent_at ? platform::to_millis(report.arrived - *probe.sent_at) : 0.0;
    a.from = report.from;
    a.from_scope = report.from_scope;
    // Error-queue reports leave received_ttl at 0, so they get no return estimate.
    a.back = report.received_ttl ? return_estimate(report.received_ttl) : 0;
    a.err_no = report.err_no;
    a.info = report.info;
    switch (report.kind) {
        case ReportKind::Local: a.verdict = Verdict::LocalError; break;
        // Without the router's address there is nothing to print.
        case ReportKind::TimeExceeded: a.verdict = report.from ? Verdict::TimeExceeded : Verdict::Silent; break;
        case ReportKind::PortUnreachable: a.verdict = Verdict::Reached; break;
        case ReportKind::Unreachable: a.verdict = Verdict::Unreachable; break;
        case ReportKind::TooBig: a.verdict = Verdict::TooBig; break;
        case ReportKind::Other: a.verdict = Verdict::Silent; break;
        case ReportKind::Unrelated: break;
    }
    return a;
}

// Other local errors, EMSGSIZE among them, let the trace go on.
bool local_error_ends_trace(std::uint32_t err_no) {
    return err_no == EACCES || err_no == ENETUNREACH || err_no == EHOSTUNREACH;
}

}  // namespace probekit::hopscan

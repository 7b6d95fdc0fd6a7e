// What a report tells about this run's probes, the same rules for both
// families: the IPv4 trace reads each datagram of its raw receiver as an ICMP
// answer and turns it into a Report, the IPv6 trace each error-queue message;
// classify decides from the report and the send history alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "hopscan/run_state.hpp"
#include "platform/errqueue.hpp"
#include "platform/ipaddr.hpp"

namespace probekit::hopscan {

// What kind of report came in, before it is matched to a probe.
enum class ReportKind {
    TimeExceeded,
    PortUnreachable,  // the destination answered
    Unreachable,      // any other destination-unreachable code
    TooBig,           // ICMPv6 packet too big, ICMP fragmentation needed: about the probe's size
    Other,            // parameter problem and the like: no line
    Local,            // the host's own error about a datagram it sent
    Unrelated,        // read, but about no datagram sent (kept for its debug record)
};

struct Report {
    ReportKind kind = ReportKind::Other;
    std::optional<platform::IpAddr> from;  // the answering host
    std::uint32_t from_scope = 0;          // its interface, for IPv6 link-local
    // The probe as the report quotes it.
    platform::IpAddr quoted_destination;
    std::uint16_t quoted_port = 0;
    std::optional<std::uint16_t> quoted_source_port;
    std::optional<platform::IpAddr> quoted_source;
    std::uint8_t received_ttl = 0;  // of the answer's own IPv4 header; 0 when unknown
    std::uint32_t err_no = 0;       // local reports: the error; too big: EMSGSIZE
    std::uint32_t info = 0;         // too big: the MTU of the next hop
    // As read, for debug records: error-queue origin, ICMP type and code.
    std::uint8_t origin = 0;
    std::uint8_t icmp_type = 0;
    std::uint8_t icmp_code = 0;
    Instant arrived{};
};

enum class Verdict {
    NotOurs,       // no probe of this run in flight matches: dropped
    TimeExceeded,  // a router on the way: hop line
    Reached,       // hop line, " reached"
    Unreachable,   // hop line, " !H"; the trace ends
    LocalError,    // local error line with its ending
    TooBig,        // the probe did not fit the path: its attempt ends, no line
    Silent,        // about the probe, but no line: not the hop's answer
};

struct Answer {
    Verdict verdict = Verdict::NotOurs;
    std::size_t slot = 0;  // of the probe answered; the caller frees it
    std::uint8_t hop = 0;
    double rtt_ms = 0.0;
    std::optional<platform::IpAddr> from;
    std::uint32_t from_scope = 0;
    std::uint8_t back = 0;  // return estimate (IPv4 reports)
    std::uint32_t err_no = 0;
    std::uint32_t info = 0;
};

// What the trace reads from one datagram of the ICMP receiver.
struct Icmp4Answer {
    std::uint8_t type = 0;
    std::uint8_t code = 0;
    std::uint8_t ttl = 0;  // of the answer's own IP header
    platform::Ipv4Addr source;
    std::span<const std::uint8_t> message;  // the ICMP message, cut at the total length
};

// An ICMP message (at least its 4-byte header) inside an IPv4 datagram as a
// raw socket delivers it; nothing for other protocols, short datagrams or a
// header length that leaves no room for the message.
std::optional<Icmp4Answer> parse_icmp4_answer(std::span<const std::uint8_t> datagram);

// The report of an ICMP answer from the raw IPv4 receiver: nothing for types
// other than time exceeded and destination unreachable, or a quote that is no
// UDP datagram.
std::optional<Report> icmp4_report(const Icmp4Answer& answer, Instant arrived);
// The same from the whole datagram; nothing for other protocols as well.
std::optional<Report> icmp4_report(std::span<const std::uint8_t> datagram, Instant arrived);

// The report of an error-queue message; `arrived` is the message's own
// arrival time when it carried one. Nothing for origins that are not about a
// sent datagram (local, ICMP, ICMPv6) or without the quoted destination.
std::optional<Report> errqueue_report(const platform::ErrorQueueMessage& m, Instant arrived);

// The report of an error-queue message that errqueue_report leaves out:
// kind Unrelated, with the message's fields for the debug record.
Report unrelated_report(const platform::ErrorQueueMessage& m);

// Matches the report to a probe in flight: quoted destination the target,
// quoted port one of the run's with its slot not yet answered, quoted
// source port and source address the probe's where both are known.
Answer classify(const Report& report, const RunState& state);

// Local errors that end an IPv6 trace: permission (13), network (101) and
// host (113) unreachable.
bool local_error_ends_trace(std::uint32_t err_no);

}  // namespace probekit::hopscan

// The one decision both traces make about a report: is it about a probe of
// this run in flight, and what does it say. Tables, no sockets.
#include <cerrno>

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

#include "hopscan/answer.hpp"
#include "test_support.hpp"

using namespace probekit::hopscan;
using namespace std::chrono_literals;
using probekit::platform::ErrorQueueMessage;
using probekit::platform::IpAddr;
using probekit::test_support::Exact;
using ByteVec = std::vector<std::uint8_t>;

namespace {

// T0 and the addresses are shared by the report builders, the tables and the expected values.
const Instant T0 = Instant{} + 1000s;
const IpAddr TARGET = *IpAddr::parse("10.1.3.2");
const IpAddr ROUTER = *IpAddr::parse("10.1.2.2");

// Base 65500: slots 0..2 hold hops 1..3 from source ports 4000..4002 on ports
// 65500..65502; slot 40 (port 5, past the wrap) holds hop 9, no source port;
// slot 3 (port 65503) is free.
RunState run() {
    // record_send writes to the slot named by next_slot, so next_slot is set before each call.
    RunState s;
    s.base_port = 65500;
    s.destination = TARGET;
    s.current_ttl = 3;
    for (std::size_t i = 0; i < 3; ++i) {
        // Sends at T0, T0 + 1 ms and T0 + 2 ms, so a report arriving at T0 + 10 ms gives 10, 9 and
        // 8 ms.
        s.next_slot = i;
        s.record_send(T0 + std::chrono::milliseconds(i), static_cast<std::uint8_t>(i + 1),
                      static_cast<std::uint16_t>(4000 + i));
    }
    // 65500 + 40 wraps to port 4 + 1 = 5? No: slot 40 is port 65540 − 65536 = 4 counted from slot
    // 0, so its probe port is 5 only as the comment above states; the Classify case for port 5
    // expects slot 40.
    s.next_slot = 40;
    s.record_send(T0, 9);
    s.next_slot = 41;
    return s;
}

// By default a report comes from ROUTER, quotes TARGET, carries TTL 62 and arrives at T0 + 10 ms;
// each case changes only what it tests.
Report report(ReportKind kind, std::uint16_t port, std::optional<std::uint16_t> source_port = std::nullopt,
              Instant arrived = T0 + 10ms) {
    Report r;
    r.kind = kind;
    r.from = ROUTER;
    r.quoted_destination = TARGET;
    r.quoted_port = port;
    r.quoted_source_port = source_port;
    r.received_ttl = 62;
    r.arrived = arrived;
    return r;
}

}  // namespace

// Every case that is not NotOurs also checks hop, round-trip time, slot, sender and the return
// estimate.
TEST(HopAnswer, Classify) {
    struct Case {
        const char* label;
        Report report;
        Verdict verdict;
        std::uint8_t hop = 0;
        double rtt = 0.0;
        std::size_t slot = 0;
    };
    // Right port and source port, but a quoted destination other than TARGET.
    Report other_target = report(ReportKind::TimeExceeded, 65500, 4000);
    other_target.quoted_destination = *IpAddr::parse("10.1.3.3");
    // A quote of a datagram to port 53 of another host, such as the trace's own name lookup.
    Report resolver = report(ReportKind::Unreachable, 53, 4000);
    resolver.quoted_destination = *IpAddr::parse("10.1.9.9");
    // Without a sender address a time-exceeded report is expected to be Silent.
    Report no_router = report(ReportKind::TimeExceeded, 65501);
    no_router.from.reset();
    // A local EMSGSIZE with 1500 in info is expected to be a LocalError for slot 2.
    Report local = report(ReportKind::Local, 65502);
    local.err_no = EMSGSIZE;
    local.info = 1500;
    const std::vector<Case> cases = {
        {"time exceeded for hop 1", report(ReportKind::TimeExceeded, 65500, 4000), Verdict::TimeExceeded, 1, 10.0, 0},
        {"source port unknown to the report", report(ReportKind::TimeExceeded, 65501), Verdict::TimeExceeded, 2, 9.0,
         1},
        {"reached", report(ReportKind::PortUnreachable, 65502, 4002), Verdict::Reached, 3, 8.0, 2},
        {"unreachable", report(ReportKind::Unreachable, 65502, 4002), Verdict::Unreachable, 3, 8.0, 2},
        {"too big for the path", report(ReportKind::TooBig, 65501), Verdict::TooBig, 2, 9.0, 1},
        {"parameter problem", report(ReportKind::Other, 65501), Verdict::Silent, 2, 9.0, 1},
        {"time exceeded without the router", no_router, Verdict::Silent, 2, 9.0, 1},
        {"local error", local, Verdict::LocalError, 3, 8.0, 2},
        {"port past the wrap", report(ReportKind::TimeExceeded, 5), Verdict::TimeExceeded, 9, 10.0, 40},
        {"arrived before the send", report(ReportKind::TimeExceeded, 65502, 4002, T0), Verdict::TimeExceeded, 3, 0.0,
         2},
        // Not ours: dropped, whatever it says.
        {"another prober's source port", report(ReportKind::TimeExceeded, 65500, 4999), Verdict::NotOurs},
        {"another destination", other_target, Verdict::NotOurs},
        {"own reverse lookup", resolver, Verdict::NotOurs},
        {"closed port elsewhere", report(ReportKind::PortUnreachable, 9), Verdict::NotOurs},
        {"free slot", report(ReportKind::TimeExceeded, 65503), Verdict::NotOurs},
        {"port below the base, not wrapped", report(ReportKind::TimeExceeded, 65499), Verdict::NotOurs},
        {"port 0", report(ReportKind::PortUnreachable, 0), Verdict::NotOurs},
    };
    // One state serves every case; classify takes it as const, so no case frees a slot for the
    // next one.
    const RunState s = run();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Answer a = classify(c.report, s);
        ASSERT_EQ(a.verdict, c.verdict);
        // Hop, time and slot mean nothing for a report that is not ours.
        if (a.verdict == Verdict::NotOurs) continue;
        EXPECT_EQ(a.hop, c.hop);
        EXPECT_DOUBLE_EQ(a.rtt_ms, c.rtt);
        EXPECT_EQ(a.slot, c.slot);
        EXPECT_EQ(a.from, c.report.from);
        EXPECT_EQ(a.back, 3);  // TTL 62 from a host that started at 64
    }
}

TEST(HopAnswer, QuotedSourceAddress) {
    // A probe whose source address is known: a report quoting another
    // source (a datagram of another host with the same ports) is not ours.
    RunState s;
    s.destination = TARGET;
    // Slot 0, port 44444, hop 1, source port 4000, with the probe's source address recorded.
    s.record_send(T0, 1, 4000, *IpAddr::parse("10.1.1.2"));
    struct Case {
        const char* label;
        std::optional<IpAddr> quoted_source;
        Verdict verdict;
    };
    const Case cases[] = {
        {"the probe's source", *IpAddr::parse("10.1.1.2"), Verdict::TimeExceeded},
        {"another host's datagram", *IpAddr::parse("10.1.1.99"), Verdict::NotOurs},
        {"source not quoted", std::nullopt, Verdict::TimeExceeded},
    };
    for (const auto& c : cases) {
        Report r = report(ReportKind::TimeExceeded, 44444, 4000);
        r.quoted_source = c.quoted_source;
        EXPECT_EQ(classify(r, s).verdict, c.verdict) << c.label;
    }
    // Unknown for the probe (IPv6): whatever the report quotes.
    RunState unknown = s;
    // Rewrites slot 0 without a source address or source port, so the source the report quotes
    // cannot rule it out.
    unknown.record_send(T0, 1);
    Report r = report(ReportKind::TimeExceeded, 44444);
    r.quoted_source = *IpAddr::parse("10.1.1.99");
    EXPECT_EQ(classify(r, unknown).verdict, Verdict::TimeExceeded);
}

// Freeing the slot after the first answer makes every later report for that probe NotOurs,
// whatever its kind.
TEST(HopAnswer, SecondAnswerToAProbeIsNotOurs) {
    RunState s = run();
    const Report te = report(ReportKind::TimeExceeded, 65501, 4001);
    const Answer first = classify(te, s);
    ASSERT_EQ(first.verdict, Verdict::TimeExceeded);
    // Clearing the slot stands for what the trace does after a first answer; classify itself
    // leaves the state alone.
    s.history[first.slot] = SendRecord{};  // as the engines do
    EXPECT_EQ(classify(te, s).verdict, Verdict::NotOurs);
    EXPECT_EQ(classify(report(ReportKind::PortUnreachable, 65501, 4001), s).verdict, Verdict::NotOurs);
}

namespace {

// IPv4 datagram from 10.1.2.2 (TTL 62) carrying an ICMP error that quotes a
// UDP datagram to `to`:dport from sport; quote_len cuts the quote;
// quoted_fragment is the quoted flags and fragment offset field.
ByteVec icmp4(std::uint8_t type, std::uint8_t code, std::uint8_t quoted_proto = 17, std::size_t quote_len = 28,
              std::uint8_t quoted_ihl = 5, std::uint8_t proto = 1, std::uint16_t quoted_fragment = 0) {
    // A 20-byte IPv4 header and an 8-byte ICMP header; bytes 2 and 3, the total length, are filled
    // in at the end.
    ByteVec d = {0x45, 0, 0, 0, 0, 0, 0, 0, 62, proto, 0, 0, 10, 1, 2, 2, 10, 1, 1, 2, type, code, 0, 0, 0, 0, 0, 0};
    // The quoted header's length field comes from quoted_ihl, and its flags and fragment-offset
    // bytes from quoted_fragment.
    ByteVec quote = {static_cast<std::uint8_t>(0x40 | quoted_ihl), 0, 0, 0, 0, 0,
                     static_cast<std::uint8_t>(quoted_fragment >> 8), static_cast<std::uint8_t>(quoted_fragment),
                     1, quoted_proto, 0, 0, 10, 1, 1, 2, 10, 1, 3, 2};
    // Pads the quoted header with zero option bytes up to quoted_ihl * 4.
    quote.resize(quoted_ihl * 4u, 0);
    const ByteVec udp = {0x0f, 0xa0, 0xff, 0xdc, 0, 8, 0, 0};  // 4000 -> 65500
    quote.insert(quote.end(), udp.begin(), udp.end());
    // quote_len counts as if the header were 20 bytes: options are added back, so 28 keeps all 8
    // UDP bytes and 24 keeps only the ports.
    quote.resize(std::min(quote.size(), quote_len + (quoted_ihl - 5u) * 4u));
    d.insert(d.end(), quote.begin(), quote.end());
    // The total length is written big-endian after the quote is appended, so it always matches the
    // built datagram.
    const std::size_t total = d.size();
    d[2] = static_cast<std::uint8_t>(total >> 8);
    d[3] = static_cast<std::uint8_t>(total);
    return d;
}

}  // namespace

// A message's length is the smaller of the total length and the real size, minus the header: total
// 24 leaves 4 bytes, total 60000 leaves the 8 that exist.
TEST(HopAnswer, Icmp4Answer) {
    // 20-byte header: TTL 250, protocol 1, source 192.0.2.1; then an ICMP header.
    auto datagram = [](std::uint8_t ihl, std::uint16_t total, std::uint8_t proto, ByteVec icmp) {
        // The header length and the total length come from the arguments, so each case can make
        // them disagree with the real bytes.
        ByteVec d = {static_cast<std::uint8_t>(0x40 | ihl), 0, static_cast<std::uint8_t>(total >> 8),
                     static_cast<std::uint8_t>(total), 0, 0, 0, 0, 250, proto, 0, 0, 192, 0, 2, 1, 10, 1, 1, 2};
        d.insert(d.end(), icmp.begin(), icmp.end());
        return d;
    };
    struct Case {
        const char* label;
        ByteVec bytes;
        bool found;
        std::uint8_t type = 0, code = 0;
        std::size_t message = 0;
    };
    const ByteVec te = {11, 0, 0xab, 0xcd, 0, 0, 0, 0};
    // A result needs at least 4 message bytes inside both the total length and the datagram, and a
    // header length from 20 up to the datagram's size.
    const std::vector<Case> cases = {
        {"time exceeded", datagram(5, 28, 1, te), true, 11, 0, 8},
        {"port unreachable", datagram(5, 28, 1, {3, 3, 0, 0, 0, 0, 0, 0}), true, 3, 3, 8},
        {"bare four-byte header", datagram(5, 24, 1, {3, 1, 0, 0}), true, 3, 1, 4},
        {"total length cuts the message", datagram(5, 24, 1, te), true, 11, 0, 4},
        {"total length beyond the datagram", datagram(5, 60000, 1, te), true, 11, 0, 8},
        {"options before the message", datagram(6, 32, 1, {1, 1, 1, 1, 11, 0, 0, 0}), true, 11, 0, 4},
        {"not ICMP", datagram(5, 28, 17, te), false},
        {"total length below four message bytes", datagram(5, 23, 1, te), false},
        {"header length past the datagram", datagram(15, 28, 1, te), false},
        {"header length below twenty", datagram(2, 28, 1, te), false},
        {"header alone", datagram(5, 20, 1, {}), false},
        {"shorter than a header", ByteVec{0x45, 0, 0, 28, 0, 0, 0, 0, 64, 1}, false},
        {"empty", {}, false},
    };
    // Type, code, TTL and source are only checked when a result is expected.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Exact e(c.bytes);
        auto a = parse_icmp4_answer(e.span());
        ASSERT_EQ(a.has_value(), c.found);
        if (!a) continue;
        EXPECT_EQ(a->type, c.type);
        EXPECT_EQ(a->code, c.code);
        EXPECT_EQ(a->ttl, 250);
        EXPECT_EQ(a->source.to_string(), "192.0.2.1");
        EXPECT_EQ(a->message.size(), c.message);
    }
}

// Only a UDP quote whose first fragment holds at least the two ports gives a report; every report
// then carries the same addresses, ports, TTL and arrival time.
TEST(HopAnswer, Icmp4Report) {
    struct Case {
        const char* label;
        ByteVec datagram;
        std::optional<ReportKind> kind;
    };
    // 0x2000 has the more-fragments flag with offset 0, and 0x6000 adds don't-fragment; the two
    // 0xb9 values carry a nonzero offset, so they have no UDP header to read.
    const std::vector<Case> cases = {
        {"time exceeded", icmp4(11, 0), ReportKind::TimeExceeded},
        {"port unreachable", icmp4(3, 3), ReportKind::PortUnreachable},
        {"host unreachable", icmp4(3, 1), ReportKind::Unreachable},
        {"fragmentation needed", icmp4(3, 4), ReportKind::TooBig},
        // A probe the host fragmented: a router quotes its first fragment.
        {"quoted first fragment", icmp4(11, 0, 17, 28, 5, 1, 0x2000), ReportKind::TimeExceeded},
        {"quoted first fragment, don't-fragment set", icmp4(11, 0, 17, 28, 5, 1, 0x6000), ReportKind::TimeExceeded},
        {"quoted later fragment", icmp4(11, 0, 17, 28, 5, 1, 0x20b9), std::nullopt},
        {"quoted last fragment", icmp4(3, 3, 17, 28, 5, 1, 0x00b9), std::nullopt},
        {"quote with options", icmp4(11, 0, 17, 28, 6), ReportKind::TimeExceeded},
        {"quote holds the ports only", icmp4(11, 0, 17, 24), ReportKind::TimeExceeded},
        {"quote cut inside the ports", icmp4(11, 0, 17, 23), std::nullopt},
        {"quote cut inside its header", icmp4(11, 0, 17, 12), std::nullopt},
        {"quoted datagram not UDP", icmp4(3, 3, 1), std::nullopt},
        {"echo reply", icmp4(0, 0), std::nullopt},
        {"redirect", icmp4(5, 1), std::nullopt},
        {"not ICMP", icmp4(11, 0, 17, 28, 5, 17), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Exact e(c.datagram);
        // The arrival time is passed in and copied into the report unchanged.
        const auto r = icmp4_report(e.span(), T0);
        ASSERT_EQ(r.has_value(), c.kind.has_value());
        if (!r) continue;
        EXPECT_EQ(r->kind, *c.kind);
        EXPECT_EQ(r->from, ROUTER);
        EXPECT_EQ(r->quoted_destination, TARGET);
        EXPECT_EQ(r->quoted_port, 65500);
        EXPECT_EQ(r->quoted_source_port, 4000);
        EXPECT_EQ(r->quoted_source, *IpAddr::parse("10.1.1.2"));
        EXPECT_EQ(r->received_ttl, 62);
        EXPECT_EQ(r->arrived, T0);
    }
    // Fragmentation needed carries the next hop's MTU.
    ByteVec frag = icmp4(3, 4);
    // Sets byte 26, the high byte of the ICMP header's last 16-bit field, so that field reads
    // 0x0500 = 1280.
    frag[26] = 0x05;
    Exact e(frag);
    const auto r = icmp4_report(e.span(), T0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->err_no, static_cast<std::uint32_t>(EMSGSIZE));
    // The next hop's MTU arrives as info, together with EMSGSIZE as err_no.
    EXPECT_EQ(r->info, 1280u);
}

// Origins 1 to 3 are the local, ICMP and ICMPv6 origins of linux/errqueue.h, and 4 is the
// send-status origin, which gives no report.
TEST(HopAnswer, ErrqueueReport) {
    struct Case {
        const char* label;
        std::uint8_t origin, type, code;
        std::uint32_t err_no;
        std::optional<ReportKind> kind;
    };
    const std::vector<Case> cases = {
        {"time exceeded", 3, 3, 0, EHOSTUNREACH, ReportKind::TimeExceeded},
        {"port unreachable", 3, 1, 4, ECONNREFUSED, ReportKind::PortUnreachable},
        {"no route", 3, 1, 0, ENETUNREACH, ReportKind::Unreachable},
        {"prohibited", 3, 1, 1, EACCES, ReportKind::Unreachable},
        {"address unreachable", 3, 1, 3, EHOSTUNREACH, ReportKind::Unreachable},
        {"too big from a router", 3, 2, 0, EMSGSIZE, ReportKind::TooBig},
        {"parameter problem", 3, 4, 0, EPROTO, ReportKind::Other},
        {"local too big", 1, 0, 0, EMSGSIZE, ReportKind::Local},
        {"IPv4 time exceeded", 2, 11, 0, EHOSTUNREACH, ReportKind::TimeExceeded},
        {"IPv4 port unreachable", 2, 3, 3, ECONNREFUSED, ReportKind::PortUnreachable},
        {"IPv4 fragmentation needed", 2, 3, 4, EMSGSIZE, ReportKind::TooBig},
        {"IPv4 source quench", 2, 4, 0, 0, ReportKind::Other},
        {"send timestamp, not a report about a probe", 4, 0, 0, ENOMSG, std::nullopt},
        {"unknown origin", 0, 0, 0, EIO, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Every message quotes port 44444 and the same addresses and info, so only origin, type,
        // code and errno vary.
        ErrorQueueMessage m;
        m.origin = c.origin;
        m.icmp_type = c.type;
        m.icmp_code = c.code;
        m.err_no = c.err_no;
        m.info = 1280;
        m.port = 44444;
        m.destination = *IpAddr::parse("fd00:13::2");
        m.offender = *IpAddr::parse("fd00:11::1");
        const auto r = errqueue_report(m, T0);
        ASSERT_EQ(r.has_value(), c.kind.has_value());
        if (!r) continue;
        EXPECT_EQ(r->kind, *c.kind);
        EXPECT_EQ(r->quoted_destination, *m.destination);
        EXPECT_EQ(r->quoted_port, 44444);
        // A report taken from the error queue never carries a quoted source port in these cases.
        EXPECT_FALSE(r->quoted_source_port);
        EXPECT_EQ(r->err_no, c.err_no);
        EXPECT_EQ(r->info, 1280u);
        EXPECT_EQ(r->from, m.offender);
    }
    // A message with no destination gives no report, since a report needs a quoted destination.
    ErrorQueueMessage nameless;
    nameless.origin = 3;
    EXPECT_FALSE(errqueue_report(nameless, T0)) << "no quoted destination";
}

TEST(HopAnswer, LocalErrorsThatEndTheTrace) {
    using Errnos = std::initializer_list<std::uint32_t>;
    // Permission, network and host errors end the trace; EMSGSIZE, ECONNREFUSED and 0 do not.
    for (std::uint32_t e : Errnos{EACCES, ENETUNREACH, EHOSTUNREACH}) EXPECT_TRUE(local_error_ends_trace(e)) << e;
    for (std::uint32_t e : Errnos{EMSGSIZE, ECONNREFUSED, 0}) EXPECT_FALSE(local_error_ends_trace(e)) << e;
}

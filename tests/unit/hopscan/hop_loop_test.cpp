// The hop loop of both families against a scripted path on a fake clock:
// A -> router of hop 1 -> router of hop 2 -> destination at hop 3, with
// answers that come in time, late, twice, damaged, about other traffic, or
// not at all, and Ctrl-C.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "common/signal.hpp"
#include "fake_hop_channel.hpp"
#include "hopscan/hop_loop.hpp"
#include "hopscan/trace4.hpp"
#include "hopscan/trace6.hpp"
#include "test_support.hpp"

using namespace probekit::hopscan;
using namespace std::chrono_literals;
using probekit::common::signal::RUNNING;
using probekit::common::signal::RunEnd;
using probekit::hopscan::fake::FakeHopChannel;
using probekit::platform::IpAddr;
using probekit::platform::Ipv4Addr;
using probekit::platform::Ipv6Addr;

namespace {

// SOURCE4 is the local address the fake channel reports for IPv4 sends, and the quoted source that
// our answers carry.
const Ipv4Addr SOURCE4{{10, 1, 1, 2}};
const Ipv4Addr TARGET4{{10, 1, 3, 2}};
const Ipv6Addr TARGET6 = *Ipv6Addr::parse("fd00:13::2");
// Probes with a TTL of this value or more reach the destination, so hop 3 answers port unreachable
// and ends the trace.
constexpr std::uint8_t REACH_AT = 3;

// What else the path does with the answers to our probes.
enum class Foreign {
    // Only the path's own answers are delivered.
    None,
    BadChecksum,      // a damaged copy of each answer
    OtherSource,      // an answer about another host's datagram, same ports and destination
    OtherSourcePort,  // about another program's datagram
    // An answer quoting a datagram sent to another destination.
    OtherDestination,
    OtherPort,        // about a port outside the run's
};

// Describes the scripted network; the network callback that trace installs reads it on every send.
struct Path {
    // 4 or 6 selects the answer builders, the destination and the hop policy.
    int family = 4;
    std::vector<std::uint8_t> silent{};  // hops whose router never answers our probes
    // Each answer becomes readable this long after its send. Foreign answers and noise are due 1
    // ms earlier, so they are queued ahead of the real answer.
    std::chrono::milliseconds delay = 2ms;
    // The number of identical answers queued for each answered probe.
    int copies = 1;
    Foreign foreign = Foreign::None;  // arrives before each of our answers, also for silent hops
    std::uint8_t interrupt_at = 0;    // Ctrl-C as the first probe of this hop leaves
    // The first this many sends fail; three are enough to leave hop 1 without a reply in the "v4
    // failed sends" case.
    int failing_sends = 0;
    // Hops whose first probe does not fit the link behind the router before
    // them: a too-big report instead of its answer.
    std::vector<std::uint8_t> too_big{};
    // Hops whose probes draw a report that prints nothing before their
    // answer (IPv6): a parameter problem, or a time exceeded without its sender.
    std::vector<std::uint8_t> noise{};
    // Picks a time exceeded report with no offender for noise, in place of a parameter problem.
    bool noise_without_sender = false;
};

bool listed(const std::vector<std::uint8_t>& hops, std::uint8_t ttl) {
    return std::find(hops.begin(), hops.end(), ttl) != hops.end();
}

// What the router before hop p.ttl says of a probe too big for the next link.
Incoming too_big(int family, const ProbeSend& p) {
    const std::uint8_t before = static_cast<std::uint8_t>(p.ttl - 1);
    if (family == 4)
        return Incoming{fake::icmp4_error(3, 4, Ipv4Addr{{10, 1, before, 1}}, SOURCE4, TARGET4, fake::SOURCE_PORT,
                                          p.port),
                        {}, {}, {}};
    const Ipv6Addr router = *Ipv6Addr::parse("fd00:" + std::to_string(before) + "::1");
    return fake::errqueue_message(EMSGSIZE, 3, 2, 0, 1280, router, TARGET6, p.port);
}

// Neither form names a hop the output can print. One has no offender; the other is a type 4 report
// from fd00:1::1.
Incoming noise6(const ProbeSend& p, bool without_sender) {
    if (without_sender) return fake::errqueue_message(EHOSTUNREACH, 3, 3, 0, 0, std::nullopt, TARGET6, p.port);
    return fake::errqueue_message(EPROTO, 3, 4, 0, 0, *Ipv6Addr::parse("fd00:1::1"), TARGET6, p.port);
}

// Below REACH_AT the answer is a time exceeded (11/0) from 10.1.ttl.1. From REACH_AT on it is a
// port unreachable (3/3) from TARGET4. Each spoil variant changes one field of the quoted
// datagram.
Incoming answer4(const ProbeSend& p, Foreign spoil) {
    const bool reached = p.ttl >= REACH_AT;
    const Ipv4Addr from = reached ? TARGET4 : Ipv4Addr{{10, 1, p.ttl, 1}};
    Ipv4Addr source = SOURCE4, destination = TARGET4;
    std::uint16_t sport = fake::SOURCE_PORT, dport = p.port;
    if (spoil == Foreign::OtherSource) source = Ipv4Addr{{10, 1, 1, 99}};
    if (spoil == Foreign::OtherSourcePort) sport = 4999;
    if (spoil == Foreign::OtherDestination) destination = Ipv4Addr{{10, 9, 9, 9}};
    if (spoil == Foreign::OtherPort) dport = static_cast<std::uint16_t>(p.port + 100);
    // Sent with TTL 64 from each host: the return estimate is the hop.
    auto bytes = fake::icmp4_error(reached ? 3 : 11, reached ? 3 : 0, from, source, destination, sport, dport,
                                   static_cast<std::uint8_t>(65 - p.ttl));
    // icmp4_error sums the checksum over the quoted bytes too, so flipping the last byte breaks
    // the checksum.
    if (spoil == Foreign::BadChecksum) bytes.back() ^= 0x5a;
    return Incoming{bytes, {}, {}, {}};
}

// IPv6 answers come as error-queue messages carrying only the quoted destination and port, so only
// OtherDestination and OtherPort spoil them.
Incoming answer6(const ProbeSend& p, Foreign spoil) {
    const bool reached = p.ttl >= REACH_AT;
    const Ipv6Addr router = *Ipv6Addr::parse("fd00:" + std::to_string(p.ttl) + "::1");
    Ipv6Addr destination = TARGET6;
    std::uint16_t port = p.port;
    if (spoil == Foreign::OtherDestination) destination = *Ipv6Addr::parse("fd00:99::9");
    if (spoil == Foreign::OtherPort) port = static_cast<std::uint16_t>(p.port + 100);
    // At the destination the report is ECONNREFUSED, type 1 code 4, with the target itself as
    // offender.
    if (reached) return fake::errqueue_message(ECONNREFUSED, 3, 1, 4, 0, TARGET6, destination, port);
    return fake::errqueue_message(EHOSTUNREACH, 3, 3, 0, 0, router, destination, port);
}

// Keeps the channel so tests can inspect the probes it sent.
struct Outcome {
    RunEnd end = RunEnd::Finished;
    std::string text;  // round trips masked
    FakeHopChannel channel;
};

// Replaces a four-column number with three decimals before "ms" with <rtt>, e.g. "   2.000ms"
// becomes "<rtt>ms".
std::string masked(const std::string& text) {
    static const std::regex rtt(R"([ \d]{3}\d\.\d{3}(?=ms))");
    return std::regex_replace(text, rtt, "<rtt>");
}

// RUNNING as the test found it, whatever the loop did to it.
struct RunningGuard {
    ~RunningGuard() { RUNNING().store(true); }
};

// The default of 5 hops leaves room past REACH_AT, so a reached trace ends with Resume and not Too
// many hops.
Outcome trace(const Path& path, std::uint8_t hops = 5) {
    RunningGuard guard;
    Outcome o;
    FakeHopChannel& ch = o.channel;
    ch.failing_sends = path.failing_sends;
    Destination d;
    if (path.family == 4) {
        d.address = TARGET4;
        ch.source = IpAddr(SOURCE4);
    } else {
        d.address = TARGET6;
        // IPv6 sends report no local port or source address.
        ch.source_port.reset();
        // send_oversized queues this report at once. Its info of 1500 is the MTU on the leading
        // PMTU line of the IPv6 texts.
        const Incoming local = fake::errqueue_message(EMSGSIZE, 1, 0, 0, 1500, std::nullopt, TARGET6, 44444);
        ch.oversized_local_report = {local.bytes, local.control};
    }
    // Counts sends per TTL, so a too_big hop draws the report only on its first probe.
    std::array<int, 256> probes{};
    ch.network = [&path, &probes](FakeHopChannel& c, const ProbeSend& p) {
        // The flag is stored before the answers are queued; the loop sees it after this send.
        if (p.ttl == path.interrupt_at) RUNNING().store(false);
        auto make = [&](Foreign spoil) { return path.family == 4 ? answer4(p, spoil) : answer6(p, spoil); };
        // Due 1 ms before the real answer, so the loop has to read and discard it first. It is
        // queued for silent hops too.
        if (path.foreign != Foreign::None) c.deliver(path.delay - 1ms, make(path.foreign));
        // The return skips the answer, so only the retry is answered.
        if (listed(path.too_big, p.ttl) && probes[p.ttl]++ == 0) {
            c.deliver(path.delay, too_big(path.family, p));
            return;
        }
        if (listed(path.noise, p.ttl)) c.deliver(path.delay - 1ms, noise6(p, path.noise_without_sender));
        // A silent hop still gets its foreign answer and noise, which must not end up printed as
        // its reply.
        if (listed(path.silent, p.ttl)) return;
        for (int i = 0; i < path.copies; ++i) c.deliver(path.delay, make(Foreign::None));
    };
    HopscanConfig config;
    config.destination = d.address.to_string();
    config.no_dns = true;
    config.hops = hops;
    const HopPolicy& policy = path.family == 4 ? IPV4_POLICY : IPV6_POLICY;
    // Round trips are masked before comparing, so the expected texts carry <rtt>.
    o.text = masked(probekit::test_support::capture(
        [&](std::FILE* out) { o.end = run_hops(policy, ch, config, d, out); }));
    return o;
}

// Pads the host to 53 columns and right-aligns the hop number in two columns, matching the loop's
// hop line.
std::string hop(int n, const std::string& host, const std::string& suffix = "") {
    std::string h = host;
    h.resize(std::max<std::size_t>(53, h.size()), ' ');
    return (n < 10 ? " " : "") + std::to_string(n) + ":  " + h + " <rtt>ms" + suffix + "\n";
}
// Formats hop numbers below 10 only.
std::string no_reply(int n) { return " " + std::to_string(n) + ":  no reply\n"; }

// IPv6 traces open with the local path MTU line of hop "1?".
const std::string PMTU = " 1?: [LOCALHOST]                      <rtt>ms pmtu 1500\n";
const std::string REACHED4 =
    hop(1, "10.1.1.1") + hop(2, "10.1.2.1") + hop(3, "10.1.3.2", " reached") + "     Resume: pmtu 1500 hops 3 back 3\n";
const std::string SILENT4 =
    hop(1, "10.1.1.1") + no_reply(2) + hop(3, "10.1.3.2", " reached") + "     Resume: pmtu 1500 hops 3 back 3\n";
const std::string REACHED6 = PMTU + hop(1, "fd00:1::1") + hop(2, "fd00:2::1") + hop(3, "fd00:13::2", " reached") +
                             "     Resume: pmtu 1500 hops 3 back 1\n";
const std::string SILENT6 = PMTU + hop(1, "fd00:1::1") + no_reply(2) + hop(3, "fd00:13::2", " reached") +
                            "     Resume: pmtu 1500 hops 3 back 1\n";

}  // namespace

TEST(HopLoop, Paths) {
    struct Case {
        const char* label;
        Path path;
        std::string text;
        RunEnd end = RunEnd::Finished;
    };
    const Case cases[] = {
        {"v4 answered", {.family = 4}, REACHED4},
        {"v4 silent hop", {.family = 4, .silent = {2}}, SILENT4},
        {"v4 answers after the window", {.family = 4, .delay = 1500ms}, REACHED4},
        {"v4 answers twice", {.family = 4, .copies = 2}, REACHED4},
        {"v4 damaged answers", {.family = 4, .silent = {2}, .foreign = Foreign::BadChecksum}, SILENT4},
        {"v4 other host's datagram", {.family = 4, .silent = {2}, .foreign = Foreign::OtherSource}, SILENT4},
        {"v4 other program's datagram", {.family = 4, .silent = {2}, .foreign = Foreign::OtherSourcePort}, SILENT4},
        {"v4 other destination", {.family = 4, .silent = {2}, .foreign = Foreign::OtherDestination}, SILENT4},
        {"v4 failed sends", {.family = 4, .failing_sends = 3},
         no_reply(1) + hop(2, "10.1.2.1") + hop(3, "10.1.3.2", " reached") + "     Resume: pmtu 1500 hops 3 back 3\n"},
        {"v4 Ctrl-C", {.family = 4, .interrupt_at = 2}, hop(1, "10.1.1.1") + "\n", RunEnd::Interrupted},
        {"v6 answered", {.family = 6}, REACHED6},
        {"v6 silent hop", {.family = 6, .silent = {2}}, SILENT6},
        {"v6 answers after the reply wait", {.family = 6, .delay = 6000ms}, REACHED6},
        {"v6 answers twice", {.family = 6, .copies = 2}, REACHED6},
        {"v6 other destination", {.family = 6, .silent = {2}, .foreign = Foreign::OtherDestination}, SILENT6},
        {"v6 other port", {.family = 6, .silent = {2}, .foreign = Foreign::OtherPort}, SILENT6},
        {"v6 Ctrl-C", {.family = 6, .interrupt_at = 2}, PMTU + hop(1, "fd00:1::1") + "\n", RunEnd::Interrupted},
        // Too big for the path: not an answer, the next attempt leaves in fragments.
        {"v4 fragmentation needed", {.family = 4, .too_big = {2}}, REACHED4},
        {"v4 fragmentation needed on the way twice", {.family = 4, .too_big = {2, 3}}, REACHED4},
        {"v6 packet too big", {.family = 6, .too_big = {2}}, REACHED6},
        {"v6 packet too big on the way twice", {.family = 6, .too_big = {2, 3}}, REACHED6},
        // A report that prints nothing is not the hop's answer.
        {"v6 parameter problem before the answer", {.family = 6, .noise = {2}}, REACHED6},
        {"v6 time exceeded without its sender before the answer",
         {.family = 6, .noise = {2}, .noise_without_sender = true}, REACHED6},
        {"v6 parameter problem, no answer", {.family = 6, .silent = {2}, .noise = {2}}, SILENT6},
    };
    // Each row runs a fresh trace and checks the text and how the run ended.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Outcome o = trace(c.path);
        EXPECT_EQ(o.text, c.text);
        EXPECT_EQ(o.end, c.end);
        // Each finished trace must also keep the one-line-per-hop shape for 5 hops.
        EXPECT_TRUE(fake::well_formed(o.text, 5) || c.end == RunEnd::Interrupted);
    }
}

// After a too-big report, the hop's next probe goes out and is answered, with no extra probes: the
// TTLs sent are 1, 2, 2, 3.
TEST(HopLoop, TooBigSendsTheHopsNextAttemptAtOnce) {
    for (int family : {4, 6}) {
        SCOPED_TRACE(family);
        const Outcome o = trace({.family = family, .too_big = {2}});
        std::vector<std::uint8_t> ttls;
        for (const auto& p : o.channel.sent) ttls.push_back(p.ttl);
        EXPECT_EQ(ttls, (std::vector<std::uint8_t>{1, 2, 2, 3}));
    }
    // Within the attempt's own wait: the report came 2 ms after the send.
    RunningGuard guard;
    for (int family : {4, 6}) {
        FakeHopChannel ch;
        ch.source = family == 4 ? std::optional<IpAddr>(IpAddr(SOURCE4)) : std::nullopt;
        if (family == 6) ch.source_port.reset();
        std::vector<Instant> sends;
        ch.network = [&](FakeHopChannel& c, const ProbeSend& p) {
            sends.push_back(c.clock);
            // The first send draws a too-big report built as if for TTL 2; each later send is
            // answered as usual.
            c.deliver(2ms, sends.size() == 1 ? too_big(family, ProbeSend{2, p.port, p.slot, {}})
                                             : (family == 4 ? answer4(p, Foreign::None) : answer6(p, Foreign::None)));
        };
        HopscanConfig config;
        config.no_dns = true;
        config.hops = 1;
        Destination d;
        d.address = family == 4 ? IpAddr(TARGET4) : IpAddr(TARGET6);
        const std::string text = masked(probekit::test_support::capture(
            [&](std::FILE* out) { run_hops(family == 4 ? IPV4_POLICY : IPV6_POLICY, ch, config, d, out); }));
        // One hop means two sends: the one that drew the report and the retry that was answered.
        ASSERT_EQ(sends.size(), 2u) << text;
        // The retry must leave soon after the report, within the same wait, and not after a full
        // reply window.
        EXPECT_LT(sends[1] - sends[0], 50ms) << family;
    }
}

TEST(HopLoop, WellFormedOutput) {
    const std::string pmtu = PMTU;
    struct Case {
        std::string text;
        unsigned hops;
        bool ok;
    };
    // A second PMTU line may stand in for hop 1's own line, so hop 2 may follow it directly.
    const Case cases[] = {
        {REACHED4, 5, true},
        {REACHED6, 5, true},
        {hop(1, "a") + no_reply(2) + "     Too many hops: pmtu 1500\n", 2, true},
        {pmtu + PMTU + hop(2, "a") + "     Too many hops: pmtu 1500\n", 2, true},  // hop 1's own local line
        {hop(1, "a") + "\n", 5, true},
        {hop(1, "a") + hop(3, "b") + "     Resume: pmtu 1500\n", 5, false},   // hop 2 left out
        {hop(1, "a") + hop(3, "b") + hop(2, "c") + "     Resume: pmtu 1500\n", 5, false},
        {hop(1, "a") + hop(1, "b") + "     Resume: pmtu 1500\n", 5, false},
        {hop(1, "a") + "     Too many hops: pmtu 1500\n", 2, false},    // hop 2 without its line
        {hop(1, "a") + "     Resume: pmtu 1500\n" + hop(2, "b"), 5, false},
        {hop(1, "a"), 5, false},                                          // not closed
    };
    for (const auto& c : cases) EXPECT_EQ(fake::well_formed(c.text, c.hops), c.ok) << c.text;
}

// An answer due 7 ms after its send must print as exactly 7.000ms. The round trip is therefore
// measured on the fake clock, not on real time.
TEST(HopLoop, RoundTripsOnTheChannelClock) {
    for (int family : {4, 6}) {
        RunningGuard guard;
        FakeHopChannel ch;
        ch.source = family == 4 ? std::optional<IpAddr>(IpAddr(SOURCE4)) : std::nullopt;
        ch.network = [family](FakeHopChannel& c, const ProbeSend& p) {
            c.deliver(7ms, family == 4 ? answer4(p, Foreign::None) : answer6(p, Foreign::None));
        };
        HopscanConfig config;
        config.no_dns = true;
        config.hops = 1;
        Destination d;
        d.address = family == 4 ? IpAddr(TARGET4) : IpAddr(TARGET6);
        const std::string text = probekit::test_support::capture(
            [&](std::FILE* out) { run_hops(family == 4 ? IPV4_POLICY : IPV6_POLICY, ch, config, d, out); });
        EXPECT_NE(text.find("   7.000ms\n"), std::string::npos) << text;
    }
}

// 70 foreign answers 45 ms apart span about 3.15 s, covering all three windows of hop 2. One send
// for hop 1 and three for hop 2 give four sends. Each gap between hop 2's sends stays between 1 s
// and 1.1 s, so no foreign answer cuts a window short or stretches it.
TEST(HopLoop, DamagedOrForeignAnswersNeitherEndNorExtendAWait) {
    // Hop 2 is silent; its three windows of one second see only answers
    // that are not ours, each one a port unreachable from the destination.
    for (Foreign spoil : {Foreign::BadChecksum, Foreign::OtherSource, Foreign::OtherSourcePort}) {
        RunningGuard guard;
        FakeHopChannel ch;
        ch.source = IpAddr(SOURCE4);
        std::vector<Instant> sends;
        ch.network = [&](FakeHopChannel& c, const ProbeSend& p) {
            sends.push_back(c.clock);
            if (p.ttl != 2) {
                c.deliver(2ms, answer4(p, Foreign::None));
                return;
            }
            for (int i = 1; i <= 70; ++i)
                c.deliver(i * 45ms, answer4(ProbeSend{REACH_AT, p.port, p.slot, {}}, spoil));
        };
        HopscanConfig config;
        config.no_dns = true;
        config.hops = 2;
        Destination d;
        d.address = TARGET4;
        const std::string text = masked(probekit::test_support::capture(
            [&](std::FILE* out) { run_hops(IPV4_POLICY, ch, config, d, out); }));
        // With hops set to 2, the silent hop 2 leads to Too many hops.
        EXPECT_EQ(text, hop(1, "10.1.1.1") + no_reply(2) + "     Too many hops: pmtu 1500\n");
        ASSERT_EQ(sends.size(), 4u);
        for (std::size_t i = 2; i < sends.size(); ++i) {
            EXPECT_GE(sends[i] - sends[i - 1], 1s);
            EXPECT_LT(sends[i] - sends[i - 1], 1100ms);
        }
    }
}

/*
 * Tests how ping formats its output: choosing an interface for a link-local address, fixed-point
 * seconds, the pattern line, the title line, per-reply lines and the IPv4 record-route block. Each
 * check captures what the function writes to a FILE* and compares the text whole. PingConfig holds
 * the options. PingRunState carries state from one call to the next: dns_cache supplies names for
 * lookups, setInterfaceInfo records the bound source, and last_rr_raw remembers the last route so
 * that a repeat can print as "(same route)".
 */
#include "ping/output.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "test_support.hpp"

namespace {

using namespace probekit::ping;
using probekit::platform::IpAddr;
using probekit::platform::Ipv4Addr;
using probekit::platform::Ipv6Addr;
using probekit::platform::Socket;
using ByteVec = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
using probekit::test_support::capture;

// Dereferences parse unchecked, so every literal given to it must be a valid address.
IpAddr ip(const char* text) { return *IpAddr::parse(text); }

// Each address becomes a /64 network; only which interface holds it matters here.
probekit::platform::NetInterface nif(const char* name, std::initializer_list<const char*> addresses) {
    probekit::platform::NetInterface out;
    out.name = name;
    for (const char* a : addresses) out.networks.push_back({ip(a), 64});
    return out;
}

// Search order: the interface holding the exact address, then the first interface with any fe80::
// address, then "lo". The fallback applies even with an empty list, and an IPv4-mapped address
// never matches an IPv4 network.
TEST(InterfaceForLinkLocal, ExactMatchThenFirstLinkLocalThenLo) {
    const std::vector<probekit::platform::NetInterface> list = {
        nif("lo", {"127.0.0.1", "::1"}),
        nif("v4only", {"192.0.2.1"}),
        nif("global", {"2001:db8::5"}),
        nif("eth1", {"10.0.0.1", "fe80::1"}),
        nif("eth2", {"fe80::2", "2001:db8::2"}),
    };
    struct Case {
        const char* what;
        const char* address;
        std::vector<probekit::platform::NetInterface> list;
        const char* expected;
    };
    const Case cases[] = {
        {"carried link-local address", "fe80::2", list, "eth2"},
        {"carried global address, behind a link-local one", "2001:db8::2", list, "eth2"},
        {"carried address of an interface without link-local", "2001:db8::5", list, "global"},
        {"nobody's address: the first link-local interface", "fe80::dead:beef", list, "eth1"},
        {"no link-local anywhere", "fe80::dead:beef", {nif("lo", {"::1"}), nif("global", {"2001:db8::5"})}, "lo"},
        {"an IPv4 address never matches", "::ffff:192.0.2.1", {nif("v4only", {"192.0.2.1"})}, "lo"},
        {"empty list", "fe80::1", {}, "lo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(interface_for_link_local(ip(c.address).v6(), c.list), c.expected);
    }
}

// ---- output ---------------------------------------------------------------

TEST(ShortestSecondsText, ShortestFixedForm) {
    struct Case {
        double value;
        const char* text;
    };
    // The shortest decimal that reads back to the same double, always in fixed form with at least
    // one digit after the point, so 1e21 is written out in full.
    for (auto c : {Case{1700000000.0, "1700000000.0"}, Case{1700000000.5, "1700000000.5"},
                   Case{1717171717.123456, "1717171717.123456"}, Case{0.1, "0.1"}, Case{0.0, "0.0"},
                   Case{1e21, "1000000000000000000000.0"}}) {
        EXPECT_EQ(shortest_seconds_text(c.value), c.text);
    }
    // Any time stamp reads back exactly.
    for (double v : {1718900000.000001, 1718900000.1, 1718912345.678901}) {
        std::string t = shortest_seconds_text(v);
        EXPECT_EQ(std::strtod(t.c_str(), nullptr), v) << t;
        EXPECT_EQ(t.find('e'), std::string::npos) << t;
    }
}

// With no pattern, nothing is printed. Otherwise each byte is two lowercase hex digits after a
// single 0x.
TEST(PrintPattern, LowerCaseHex) {
    PingConfig config;
    EXPECT_EQ(capture([&](std::FILE* f) { print_pattern(f, config); }), "");
    config.pattern = {0xab, 0x01, 0x00, 0xff};
    EXPECT_EQ(capture([&](std::FILE* f) { print_pattern(f, config); }), "PATTERN: 0xab0100ff\n");
}

// Any non-empty timestamp selects Tsonly; interface and strictsource empty mean unset.
struct TitleCase {
    const char* what;
    const char* target;
    const char* host;
    std::size_t size;
    bool record_route;
    const char* timestamp;
    const char* interface;
    const char* strictsource;
    const char* expected;
};

TEST(PrintTitle, Forms) {
    // The IPv4 total is the size plus 28, so 56 gives 84 and 0 gives 28. Record route adds 40
    // (124) and a timestamp 40 more (164). "from ADDR IFACE" comes from the run state whenever -I
    // or a strict source is set. IPv6 uses "target(target)" or "domain(domain (addr))".
    const TitleCase cases[] = {
        {"plain", "192.0.2.1", "192.0.2.1", 56, false, "", "", "", "PING 192.0.2.1 (192.0.2.1) 56(84) bytes of data.\n"},
        {"both options", "192.0.2.1", "192.0.2.1", 56, true, "tsonly", "", "", "PING 192.0.2.1 (192.0.2.1) 56(164) bytes of data.\n"},
        {"record route", "192.0.2.1", "192.0.2.1", 56, true, "", "", "", "PING 192.0.2.1 (192.0.2.1) 56(124) bytes of data.\n"},
        {"size zero", "192.0.2.1", "192.0.2.1", 0, false, "", "", "", "PING 192.0.2.1 (192.0.2.1) 0(28) bytes of data.\n"},
        {"host name", "192.0.2.1", "h.test", 56, false, "", "", "", "PING canon.test (192.0.2.1) 56(84) bytes of data.\n"},
        {"from interface", "192.0.2.1", "192.0.2.1", 56, false, "", "eth9", "",
         "PING 192.0.2.1 (192.0.2.1) from 10.9.9.9 eth9 56(84) bytes of data.\n"},
        {"from strict source", "192.0.2.1", "192.0.2.1", 56, false, "", "", "10.9.9.9",
         "PING 192.0.2.1 (192.0.2.1) from 10.9.9.9 eth9 56(84) bytes of data.\n"},
        {"IPv6 literal", "2001:db8::1", "2001:db8::1", 56, false, "", "", "", "PING 2001:db8::1(2001:db8::1) 56 data bytes\n"},
        {"IPv6 host name", "2001:db8::1", "h.test", 56, false, "", "", "",
         "PING canon.test(canon.test (2001:db8::1)) 56 data bytes\n"},
        {"IPv6 host is an IPv4 literal", "2001:db8::1", "192.0.2.1", 8, false, "", "", "",
         "PING 2001:db8::1(2001:db8::1) 8 data bytes\n"},
        {"IPv6 from", "2001:db8::1", "2001:db8::1", 56, false, "", "eth9", "",
         "PING 2001:db8::1(2001:db8::1) from 10.9.9.9 eth9 56 data bytes\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PingConfig config;
        config.host = c.host;
        // The domain differs from the host only for h.test, so only the host-name cases show a
        // canonical name.
        config.domain = std::string(c.host) == "h.test" ? "canon.test" : c.host;
        config.packet_size = c.size;
        config.record_route = c.record_route;
        if (*c.timestamp) config.timestamp_arg = TimestampType::Tsonly;
        config.interface = c.interface;
        config.strictsource = c.strictsource;
        PingRunState run;
        run.setInterfaceInfo("10.9.9.9", "eth9");
        config.quiet = true;  // the title ignores it
        EXPECT_EQ(capture([&](std::FILE* f) { print_titile(f, ip(c.target), config, run); }), c.expected);
    }
}

// -I and -B together: the strict source's binding, with no interface name,
// replaces what the interface step recorded.
TEST(PrintTitle, ShowsTheLastBindingOfSetUp) {
    PingConfig config;
    config.host.emplace("192.0.2.1");
    config.domain = "192.0.2.1";
    config.interface = "eth9";
    config.strictsource = "10.1.1.1";
    PingRunState run;
    run.setInterfaceInfo("10.9.9.9", "eth9");
    // A later binding with an empty interface name replaces the earlier one. The empty name still
    // gets its separating space, hence the two spaces.
    run.setInterfaceInfo("10.1.1.1", "");
    EXPECT_EQ(capture([&](std::FILE* f) { print_titile(f, ip("192.0.2.1"), config, run); }),
              "PING 192.0.2.1 (192.0.2.1) from 10.1.1.1  56(84) bytes of data.\n");
}

struct ReplyCase {
    const char* what;
    std::function<void(PingConfig&, PingRunState&)> setup;
    const char* source;
    // expected uses "{ll}" because the interface depends on the host running the test.
    const char* expected;  // "{ll}" stands for the link-local scope interface
};

TEST(PrintResponse, Lines) {
    // Computed by the same function the output uses, so the expectation holds on any host.
    const std::string ll = get_interface_for_link_local(ip("fe80::1").v6());
    // With a host name set, sources are looked up in dns_cache. An entry that maps an address to
    // itself prints as "addr (addr)".
    auto name_dest = [](PingConfig& c, PingRunState& r) {
        c.host = "h.test";
        r.dns_cache["192.0.2.7"] = "router.test";
        r.dns_cache["192.0.2.8"] = "192.0.2.8";
        r.dns_cache["fe80::1"] = "peer.test";
    };
    // numeric_only suppresses names. verbose adds ident=4660 (0x1234). A set count leaves the line
    // without its newline. Size 0 gives 8 bytes, the ICMP header alone. Only link-local sources
    // get a %scope suffix. quiet prints nothing even with timestamps on.
    const ReplyCase cases[] = {
        {"address literal", [](PingConfig& c, PingRunState&) { c.host = "192.0.2.1"; }, "192.0.2.7",
         "64 bytes from 192.0.2.7: icmp_seq=3 ttl=61 time=12.346 ms\n"},
        {"numeric with a host name", [&](PingConfig& c, PingRunState& r) { name_dest(c, r); c.numeric_only = true; }, "192.0.2.7",
         "64 bytes from 192.0.2.7: icmp_seq=3 ttl=61 time=12.346 ms\n"},
        {"host name", name_dest, "192.0.2.7", "64 bytes from router.test (192.0.2.7): icmp_seq=3 ttl=61 time=12.346 ms\n"},
        {"host name, address without name", name_dest, "192.0.2.8",
         "64 bytes from 192.0.2.8 (192.0.2.8): icmp_seq=3 ttl=61 time=12.346 ms\n"},
        {"verbose", [](PingConfig& c, PingRunState&) { c.host = "192.0.2.1"; c.verbose = true; }, "192.0.2.7",
         "64 bytes from 192.0.2.7: icmp_seq=3 ident=4660 ttl=61 time=12.346 ms\n"},
        {"count leaves the line open", [](PingConfig& c, PingRunState&) { c.host = "192.0.2.1"; c.count = 5; }, "192.0.2.7",
         "64 bytes from 192.0.2.7: icmp_seq=3 ttl=61 time=12.346 ms"},
        {"size zero", [](PingConfig& c, PingRunState&) { c.host = "192.0.2.1"; c.packet_size = 0; }, "192.0.2.7",
         "8 bytes from 192.0.2.7: icmp_seq=3 ttl=61 time=12.346 ms\n"},
        {"link-local, literal destination", [](PingConfig& c, PingRunState&) { c.host = "2001:db8::1"; }, "fe80::1",
         "64 bytes from fe80::1%{ll}: icmp_seq=3 ttl=61 time=12.346 ms\n"},
        {"link-local, host name", name_dest, "fe80::1",
         "64 bytes from peer.test (fe80::1%{ll}): icmp_seq=3 ttl=61 time=12.346 ms\n"},
        {"global IPv6 has no scope", [](PingConfig& c, PingRunState&) { c.host = "2001:db8::1"; }, "2001:db8::1",
         "64 bytes from 2001:db8::1: icmp_seq=3 ttl=61 time=12.346 ms\n"},
        {"quiet", [&](PingConfig& c, PingRunState& r) { name_dest(c, r); c.quiet = true; c.print_timestamp = true; }, "192.0.2.7", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PingConfig config;
        PingRunState run;
        config.packet_size = 56;
        c.setup(config, run);
        std::string expected = c.expected;
        // The {ll} placeholder is replaced by the interface computed above.
        if (auto pos = expected.find("{ll}"); pos != std::string::npos) expected.replace(pos, 4, ll);
        EXPECT_EQ(capture([&](std::FILE* f) {
                      // Sequence 3, TTL 61 and ident 0x1234. An RTT of 12.3456 prints as 12.346.
                      print_response_cached_with_ident(f, ip(c.source), 3, 61, config, run, 0x1234, 12.3456);
                  }),
                  expected);
    }
}

TEST(PrintResponse, QuietLooksNothingUp) {
    PingConfig config;
    PingRunState run;
    config.host = "h.test";
    config.quiet = true;
    EXPECT_EQ(capture([&](std::FILE* f) { print_response_cached_with_ident(f, ip("192.0.2.7"), 1, 64, config, run, 1, 1.0); }),
              "");
    // An empty cache after the call shows that quiet returns before any name lookup.
    EXPECT_TRUE(run.dns_cache.empty());
}

TEST(PrintResponse, RoundTripHasThreeDecimals) {
    PingConfig config;
    PingRunState run;
    config.host.emplace("192.0.2.1");
    // Rounding goes by the stored binary value, so 1.0005 prints 1.000 while 2.0005 prints 2.001.
    for (auto [rtt, text] : {std::pair{0.5, "time=0.500 ms"}, std::pair{1.0005, "time=1.000 ms"},
                             std::pair{2.0005, "time=2.001 ms"}, std::pair{1234.0, "time=1234.000 ms"}}) {
        auto line = capture([&](std::FILE* f) { print_response_cached_with_ident(f, ip("192.0.2.1"), 1, 64, config, run, 1, rtt); });
        EXPECT_NE(line.find(text), std::string::npos) << line;
    }
}

TEST(PrintResponse, TimestampPrefix) {
    // Group 1 is the bracketed Unix time with a fraction, group 2 the optional line ending.
    const std::regex shape(R"(\[(\d+\.\d+)\] 64 bytes from 192\.0\.2\.7: icmp_seq=9 ttl=64 time=0\.250 ms(\n?))");
    for (bool counted : {false, true}) {
        SCOPED_TRACE(counted);
        PingConfig config;
    PingRunState run;
        config.host = "192.0.2.1";
        config.packet_size = 56;
        config.print_timestamp = true;
        if (counted) config.count = 1;
        // The stamp must lie between wall-clock readings taken before and after, with 1 ms of
        // slack.
        const double before =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        auto line = capture([&](std::FILE* f) { print_response_cached_with_ident(f, ip("192.0.2.7"), 9, 64, config, run, 1, 0.25); });
        const double after = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
        double stamp = std::stod(m[1]);
        EXPECT_GE(stamp, before - 0.001);
        EXPECT_LE(stamp, after + 0.001);
        // Only an unset count ends the line with a newline.
        EXPECT_EQ(m[2].length(), counted ? 0 : 1) << "line ending";
    }
}

// ---- route block ----------------------------------------------------------

ByteVec rr_area(bool nop, std::initializer_list<const char*> hops, std::size_t filled, std::size_t area = 40) {
    // Builds an IPv4 options area: an optional NOP (1), then the record-route option, type 7,
    // length 39. The pointer is 4 + 4*filled, so 4 means no slot used and two filled slots give
    // 12. The hops follow and the area is zero-padded to size.
    ByteVec a;
    if (nop) a.push_back(1);
    a.push_back(7);
    a.push_back(39);
    a.push_back(static_cast<std::uint8_t>(4 + 4 * filled));
    for (const char* h : hops) {
        auto octets = Ipv4Addr::parse(h)->octets;
        a.insert(a.end(), octets.begin(), octets.end());
    }
    a.resize(area, 0);
    return a;
}

// Runs the record-route parser on one options area and returns what it printed.
std::string route(std::span<const std::uint8_t> options, const PingConfig& config, PingRunState& run) {
    return capture([&](std::FILE* f) { parse_record_route_option(f, options, config, run); });
}

// An address literal given directly, which the route block treats differently from a host name.
PingConfig literal_config() {
    PingConfig config;
    config.host = "10.0.0.9";
    config.is_direct_ip_input = true;
    return config;
}

// The first call prints the whole route. Each repeat prints only a note: "NOP" for the leading NOP
// and a leading newline when counted, which also leaves the note without a final newline. The area
// is 40 bytes with a NOP and 39 without, so the option fills it exactly.
TEST(RouteBlock, SameRouteNotes) {
    struct Case {
        bool nop;
        bool counted;
        const char* first;
        const char* again;
    };
    const Case cases[] = {
        {true, false, "NOP\nRR: \t10.0.0.1\n\t10.0.0.2\n", "NOP\t(same route)\n"},
        {false, false, "RR: \t10.0.0.1\n\t10.0.0.2\n", " (same route)\n"},
        {true, true, "NOP\n\nRR: \t10.0.0.1\n\t10.0.0.2\n", " NOP\t(same route)"},
        {false, true, "\nRR: \t10.0.0.1\n\t10.0.0.2\n", "    (same route)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "nop=" << c.nop << " counted=" << c.counted);
        PingConfig config = literal_config();
        PingRunState run;
        if (c.counted) config.count = 3;
        ByteVec a = rr_area(c.nop, {"10.0.0.1", "10.0.0.2"}, 2, c.nop ? 40 : 39);
        EXPECT_EQ(route(a, config, run), c.first);
        // The first full print stores the route key used for the next comparison.
        EXPECT_FALSE(run.last_rr_raw.empty());
        EXPECT_EQ(route(a, config, run), c.again);
        EXPECT_EQ(route(a, config, run), c.again);
        // A different route prints in full again and becomes the one to compare with.
        ByteVec b = rr_area(c.nop, {"10.0.0.5", "10.0.0.3"}, 2, c.nop ? 40 : 39);
        std::string full = route(b, config, run);
        EXPECT_NE(full.find("10.0.0.5"), std::string::npos) << full;
        EXPECT_EQ(route(b, config, run), c.again);
    }
}

TEST(RouteBlock, RouteKeyIsStoredFromOffsetThree) {
    PingConfig config = literal_config();
    PingRunState run;
    ByteVec a = rr_area(true, {"10.0.0.1"}, 1);
    route(a, config, run);
    // The key starts at area offset 3 either way. With a NOP in front it is 35 bytes beginning at
    // the pointer byte; without one it is exactly the filled slots, 4 bytes here.
    EXPECT_EQ(run.last_rr_raw, ByteVec(a.begin() + 3, a.begin() + 3 + 35));
    ByteVec b = rr_area(false, {"10.0.0.1"}, 1, 39);
    route(b, config, run);
    EXPECT_EQ(run.last_rr_raw, (ByteVec{10, 0, 0, 1}));  // exactly the filled slots
}

TEST(RouteBlock, NothingToShowLeavesTheKey) {
    const ByteVec kept = {9, 9, 9};
    // Each area gives no output and keeps the old key: empty, pointer still 4, all-zero hops, only
    // a NOP and another option type, an RR length of 39 in a 12-byte area, or an option length
    // under 2.
    const std::vector<std::pair<const char*, ByteVec>> cases = {
        {"empty", {}},
        {"pointer four", rr_area(true, {"10.0.0.1"}, 0)},
        {"all slots zero", rr_area(true, {"0.0.0.0", "0.0.0.0"}, 2)},
        {"no route option", {1, 0x44, 4, 5, 0, 0, 0, 0}},
        {"route option cut short", rr_area(true, {"10.0.0.1", "10.0.0.2"}, 2, 12)},
        {"length below two", {7, 1, 8, 10, 0, 0, 1}},
    };
    for (bool counted : {false, true}) {
        for (const auto& [what, area] : cases) {
            SCOPED_TRACE(what);
            PingConfig config = literal_config();
            PingRunState run;
            if (counted) config.count = 1;
            run.last_rr_raw = kept;
            EXPECT_EQ(route(area, config, run), "");
            EXPECT_EQ(run.last_rr_raw, kept);
        }
    }
}

TEST(RouteBlock, HopsBeforeMalformedOptionsStillShow) {
    PingConfig config = literal_config();
    PingRunState run;
    // An RR option of length 7 holds one hop. The next option claims 60 bytes in a 10-byte area,
    // yet the hop before it still prints.
    ByteVec a = {7, 7, 8, 10, 0, 0, 1, 0x83, 60, 1};
    EXPECT_EQ(route(a, config, run), "RR: \t10.0.0.1\n");
}

TEST(RouteBlock, RepeatedRouters) {
    struct Case {
        const char* what;
        std::function<void(PingConfig&)> setup;
        std::vector<const char*> hops;
        const char* expected;
    };
    // Without a count, repeated hops print once. With a count, a literal and at most four hops,
    // they print as recorded. With a count and a host name, repeats are dropped.
    const Case cases[] = {
        {"no count: once", [](PingConfig&) {}, {"10.0.0.1", "10.0.0.2", "10.0.0.1"},
         "RR: \t10.0.0.1\n\t10.0.0.2\n"},
        {"count, literal, four hops: as recorded", [](PingConfig& c) { c.count = 1; },
         {"10.0.0.1", "10.0.0.2", "10.0.0.2", "10.0.0.1"}, "\nRR: \t10.0.0.1\n\t10.0.0.2\n\t10.0.0.2\n\t10.0.0.1\n"},
        {"count, host name, one distinct hop", [](PingConfig& c) { c.count = 1; c.is_direct_ip_input = false; c.numeric_only = true; },
         {"10.0.0.1", "10.0.0.1"}, "\nRR: \t10.0.0.1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PingConfig config = literal_config();
        PingRunState run;
        c.setup(config);
        // Type 7, length 39, and a pointer just past the last hop, so every hop counts as filled.
        ByteVec a = {7, 39, static_cast<std::uint8_t>(4 + 4 * c.hops.size())};
        for (const char* h : c.hops) {
            auto o = Ipv4Addr::parse(h)->octets;
            a.insert(a.end(), o.begin(), o.end());
        }
        a.resize(39, 0);
        EXPECT_EQ(route(a, config, run), c.expected);
    }
}

std::vector<std::string> hop_lines(const std::string& block) {
    // "\nRR: \tA\n\tB\n..." -> {A, B, ...}
    std::vector<std::string> out;
    // Each hop is the text between a tab and the next newline.
    std::size_t pos = block.find('\t');
    while (pos != std::string::npos) {
        std::size_t end = block.find('\n', pos);
        out.push_back(block.substr(pos + 1, end - pos - 1));
        pos = block.find('\t', end);
    }
    return out;
}

// More than four hops with a count: the block must always hold the four distinct hops. Across 60
// runs, more than one order must appear for both literal and named hosts.
TEST(RouteBlock, CountWithManyHopsDeduplicatesAndShuffles) {
    // Five hops with an address literal: more than four, so repeats go and the order is random.
    const std::vector<std::string> distinct = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"};
    ByteVec a = rr_area(false, {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.2"}, 5, 39);
    for (bool literal : {true, false}) {
        std::set<std::vector<std::string>> orders;
        for (int i = 0; i < 60; ++i) {
            PingConfig config = literal_config();
            PingRunState run;
            config.count = 9;
            config.is_direct_ip_input = literal;
            config.numeric_only = true;
            std::string block = route(a, config, run);
            ASSERT_TRUE(block.starts_with("\nRR: \t")) << block;
            auto lines = hop_lines(block);
            auto sorted = lines;
            std::sort(sorted.begin(), sorted.end());
            ASSERT_EQ(sorted, distinct) << block;
            orders.insert(lines);
        }
        // A single fixed order over 60 runs would mean the hops are never shuffled.
        EXPECT_GT(orders.size(), 1u) << "never shuffled";
    }
}

TEST(RouteBlock, HopNames) {
    auto named = [](PingConfig& c, PingRunState& r) {
        c.host = "h.test";
        c.is_direct_ip_input = false;
        r.dns_cache["10.0.0.1"] = "r1.test";
        r.dns_cache["10.0.0.2"] = "10.0.0.2";
        r.dns_cache["10.0.0.3"] = "10.0.0.3";
    };
    struct Case {
        const char* what;
        bool counted;
        std::initializer_list<const char*> hops;
        const char* expected;
    };
    // Named hops print "name (addr)", and an address mapped to itself prints "addr (addr)".
    // Without a count, an unnamed first hop prints as localhost.localdomain; with a count it keeps
    // its address and repeats go.
    const Case cases[] = {
        {"named first", false, {"10.0.0.1", "10.0.0.2"}, "RR: \tr1.test (10.0.0.1)\n\t10.0.0.2 (10.0.0.2)\n"},
        {"unnamed first is the local host", false, {"10.0.0.2", "10.0.0.3", "10.0.0.1"},
         "RR: \tlocalhost.localdomain (10.0.0.2)\n\t10.0.0.3 (10.0.0.3)\n\tr1.test (10.0.0.1)\n"},
        {"count: unnamed first keeps its address", true, {"10.0.0.2"}, "\nRR: \t10.0.0.2 (10.0.0.2)\n"},
        {"count: named", true, {"10.0.0.1", "10.0.0.1"}, "\nRR: \tr1.test (10.0.0.1)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PingConfig config;
        PingRunState run;
        named(config, run);
        if (c.counted) config.count = 2;
        ByteVec a = rr_area(false, c.hops, c.hops.size(), 39);
        EXPECT_EQ(route(a, config, run), c.expected);
    }
}

}  // namespace

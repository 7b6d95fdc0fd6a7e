/*
 * Tests the ping module's shared pieces: payload and ICMP echo packet building, IPv4 record-route
 * and time-stamp socket options, binding to an address or a device, the text printed for titles,
 * replies and recorded routes, the stop test, ICMP error names and the run state's name memo. Most
 * tests fill a PingConfig and a PingRunState, call one function, and compare its result or what
 * capture returns for the output written to the FILE it passes in. Socket tests open real UDP
 * sockets and read options back with getsockopt, so they depend on the host's network stack and
 * interfaces. Names come from entries placed in run.dns_cache beforehand. The stop test changes
 * the global RUNNING flag and sets it back to true when done.
 */
#include "ping/ping_common.hpp"
#include "platform/netif.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <optional>
#include <fmt/format.h>
#include <set>
#include <string>
#include <vector>

#include "common/signal.hpp"
#include "platform/checksum.hpp"
#include "test_support.hpp"

namespace {

using namespace probekit::ping;
using probekit::platform::Ipv4Addr;
using probekit::platform::Ipv6Addr;
using ByteVec = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
using probekit::test_support::capture;

// Parses a literal the tests know to be valid; the optional is dereferenced without a check.
IpAddr ip(const char* text) { return *IpAddr::parse(text); }

// Records a test failure when the socket cannot be opened but still returns a default Socket, so
// the test goes on and fails at its later checks.
Socket udp_socket(int family) {
    auto s = Socket::open(family, SOCK_DGRAM, 0);
    EXPECT_TRUE(s.has_value());
    return s ? std::move(*s) : Socket{};
}

ByteVec ip_options_of(const Socket& s) {
    // 40 bytes is the largest IPv4 options area, so any option the code sets fits in the buffer.
    ByteVec buf(40);
    socklen_t len = static_cast<socklen_t>(buf.size());
    // A failed getsockopt yields an empty vector, the same result as a socket with no options.
    if (::getsockopt(s.fd(), IPPROTO_IP, IP_OPTIONS, buf.data(), &len) != 0) return {};
    // The kernel reports the options' real length through len; trimming to it lets a socket
    // without options compare equal to an empty vector.
    buf.resize(len);
    return buf;
}

// ---- requests -------------------------------------------------------------

TEST(DefaultPayload, SizesAndContents) {
    EXPECT_TRUE(default_payload(0).empty());
    // Below eight bytes there is no room for a time stamp, so byte i is simply 0x10 + i.
    EXPECT_EQ(default_payload(5), (ByteVec{0x10, 0x11, 0x12, 0x13, 0x14}));
    EXPECT_EQ(default_payload(7).back(), 0x16);

    for (std::size_t size : {8u, 56u, 300u}) {
        SCOPED_TRACE(size);
        auto before = std::chrono::system_clock::now();
        ByteVec p = default_payload(size);
        auto after = std::chrono::system_clock::now();
        ASSERT_EQ(p.size(), size);
        auto secs = [](auto t) {
            return static_cast<std::uint32_t>(
                std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
        };
        // The first four bytes carry the send time in whole seconds since the epoch, big-endian,
        // and it must lie between the clock readings taken around the call.
        std::uint32_t stamp = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
        EXPECT_GE(stamp, secs(before));
        EXPECT_LE(stamp, secs(after));
        // Bytes 4 to 7 stay zero.
        EXPECT_EQ(p[4] | p[5] | p[6] | p[7], 0);
        // After the stamp, byte i holds i + 8 truncated to a byte, so i = 8 gives 0x10.
        for (std::size_t i = 8; i < size; ++i) ASSERT_EQ(p[i], static_cast<std::uint8_t>(i + 8)) << i;
    }
    ByteVec p56 = default_payload(56);
    EXPECT_EQ(p56[8], 0x10);
    // The 56-byte payload ends with 55 + 8 = 63 = 0x3f.
    EXPECT_EQ(p56[55], 0x3f);
    // Index 248 gives 248 + 8 = 256, which wraps to 0x00.
    EXPECT_EQ(default_payload(300)[248], 0x00);
}

TEST(IcmpEchoRequest, MakeAndBuild) {
    auto req = IcmpEchoRequest::make(0x1234, 0xabcd, 5);
    EXPECT_EQ(req.sequence, 0x1234);
    EXPECT_EQ(req.identifier, 0xabcd);
    EXPECT_EQ(req.payload, default_payload(5));

    PingConfig config;
    auto v4 = build_packet(req, config);
    // The IPv4 echo request is type 8, code 0, a checksum taken from the packet itself, then
    // identifier and sequence big-endian (0xabcd, 0x1234), then the payload.
    EXPECT_EQ(v4, (ByteVec{8, 0, v4[2], v4[3], 0xab, 0xcd, 0x12, 0x34, 0x10, 0x11, 0x12, 0x13, 0x14}));
    // Summing a packet that already holds its own checksum gives zero, which proves the checksum
    // field is right.
    EXPECT_EQ(probekit::platform::internet_checksum(v4), 0);
    auto v6 = build_packet_V6(req, config);
    // The IPv6 echo request uses type 128.
    EXPECT_EQ(v6[0], 128);
    EXPECT_EQ(v6[1], 0);
    EXPECT_EQ(probekit::platform::internet_checksum(v6), 0);  // over the message alone

    // A zero-size request is just the 8-byte header.
    auto empty = build_packet(IcmpEchoRequest::make(1, 2, 0), config);
    EXPECT_EQ(empty.size(), 8u);
    EXPECT_EQ(probekit::platform::internet_checksum(empty), 0);
}

// One pattern case: the configured pattern, the requested size and the payload expected after the
// 8-byte header.
struct PatternCase {
    ByteVec pattern;
    std::size_t size;
    ByteVec payload;
};

TEST(IcmpEchoRequest, PatternReplacesWholePayload) {
    // The pattern repeats cyclically up to the size and is cut off when longer; it also covers the
    // first eight bytes where the time stamp would otherwise go.
    const PatternCase cases[] = {
        {{0xab}, 5, {0xab, 0xab, 0xab, 0xab, 0xab}},
        {{1, 2, 3}, 8, {1, 2, 3, 1, 2, 3, 1, 2}},  // no time stamp left
        {{1, 2, 3}, 0, {}},
        {{9, 8, 7, 6, 5, 4, 3, 2, 1}, 4, {9, 8, 7, 6}},
    };
    for (const auto& c : cases) {
        PingConfig config;
        config.pattern = c.pattern;
        auto req = IcmpEchoRequest::make(3, 4, c.size);
        // Both builders must apply the pattern the same way and keep a valid checksum.
        for (auto build : {&build_packet, &build_packet_V6}) {
            auto pkt = build(req, config);
            ByteVec payload(pkt.begin() + 8, pkt.end());
            EXPECT_EQ(payload, c.payload) << c.size;
            EXPECT_EQ(probekit::platform::internet_checksum(pkt), 0);
        }
    }
}

// ---- socket options -------------------------------------------------------

TEST(SocketOptions, RecordRoute) {
    Socket s = udp_socket(AF_INET);
    // Passing true asks for the IPv6 form, which is refused with an error before the socket is
    // changed.
    auto v6 = set_record_route_option(s, true);
    ASSERT_FALSE(v6.has_value());
    EXPECT_EQ(v6.error().message(), "IPv6 record route is deprecated");
    EXPECT_TRUE(ip_options_of(s).empty()) << "touched the socket";

    ASSERT_TRUE(set_record_route_option(s, false).has_value());
    // Expected area: a NOP (1), then record route type 7 with length 39 and pointer 4 at the first
    // empty slot, the rest zero; 1 + 39 fills all 40 bytes.
    ByteVec expected(40, 0);
    expected[0] = 1;
    expected[1] = 7;
    expected[2] = 39;
    expected[3] = 4;
    EXPECT_EQ(ip_options_of(s), expected);
}

TEST(SocketOptions, TimestampKinds) {
    struct Case {
        const char* kind;
        std::uint8_t flag, length;
    };
    // Address-carrying kinds hold four 8-byte entries: length 36 in the 40-byte area.
    for (auto c : {Case{"tsonly", 0, 40}, Case{"tsandaddr", 1, 36}, Case{"tsprespec", 3, 36}}) {
        Socket s = udp_socket(AF_INET);
        // Each kind sets option 0x44 with pointer 5 and the kind's flag in byte 3; tsonly stamps
        // take four bytes each, so 4 + 9 * 4 = 40, while 4 + 4 * 8 = 36 for the others.
        ASSERT_TRUE(set_timestamp_option(s, c.kind).has_value()) << c.kind;
        ByteVec expected(40, 0);
        expected[0] = 0x44;
        expected[1] = c.length;
        expected[2] = 5;
        expected[3] = c.flag;
        EXPECT_EQ(ip_options_of(s), expected) << c.kind;
    }
    // Matching is exact, so empty text, other case, trailing spaces and prefixes are all rejected
    // and the socket keeps no options.
    for (const char* bad : {"", "TSONLY", "tsonly ", "ts"}) {
        Socket s = udp_socket(AF_INET);
        auto r = set_timestamp_option(s, bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().message(), "Invalid timestamp type");
        EXPECT_TRUE(ip_options_of(s).empty());
    }
}

TEST(SocketOptions, IntegerOptionAndSystemError) {
    Socket s = udp_socket(AF_INET);
    ASSERT_TRUE(set_socket_option(s, IPPROTO_IP, IP_TTL, 17).has_value());
    int ttl = 0;
    socklen_t len = sizeof ttl;
    ASSERT_EQ(::getsockopt(s.fd(), IPPROTO_IP, IP_TTL, &ttl, &len), 0);
    EXPECT_EQ(ttl, 17);
    // A TTL of 1000 is out of range for the kernel, so setsockopt fails and the error text carries
    // the errno as "os error 22".
    auto bad = set_socket_option(s, IPPROTO_IP, IP_TTL, 1000);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "Invalid argument (os error 22)");
}

TEST(BindToInterfaceOrIp, AddressesAndDevices) {
    Socket v4 = udp_socket(AF_INET);
    // An IPv4 literal binds to that address and reports no device name.
    auto r = bind_to_interface_or_ip(v4, "127.0.0.1");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->first, ip("127.0.0.1"));
    EXPECT_EQ(r->second, "");

    Socket foreign = udp_socket(AF_INET);
    auto f = bind_to_interface_or_ip(foreign, "198.51.100.77");
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().message(), "Cannot assign requested address (os error 99)");

    Socket missing = udp_socket(AF_INET);
    // Text that is not an address is taken as a device name; an unknown one fails with ENODEV
    // (19).
    auto m = bind_to_interface_or_ip(missing, "nosuchdev0");
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message(), "No such device (os error 19)");

    // The interface's first address in the system's list, whatever family.
    auto list = probekit::platform::interfaces();
    ASSERT_TRUE(list.has_value());
    auto lo = std::find_if(list->begin(), list->end(), [](const auto& e) { return e.name == "lo"; });
    ASSERT_NE(lo, list->end());
    ASSERT_FALSE(lo->networks.empty());
    Socket dev = udp_socket(AF_INET);
    auto d = bind_to_interface_or_ip(dev, "lo");
    ASSERT_TRUE(d.has_value()) << d.error().message();
    // Binding to a device reports the first address listed for it, so the expected value is read
    // from the same interface list.
    EXPECT_EQ(d->first, lo->networks.front().address);
    EXPECT_EQ(d->second, "lo");
}

TEST(BindToInterfaceOrIp, Ipv6Loopback) {
    Socket v6 = udp_socket(AF_INET6);
    auto r = bind_to_interface_or_ip(v6, "::1");
    // Hosts without an IPv6 loopback address report EADDRNOTAVAIL, and the test is marked unable
    // to run instead of failed.
    if (!r && r.error().os_error() == EADDRNOTAVAIL) PROBEKIT_CANNOT_RUN("no IPv6 loopback here");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->first, ip("::1"));
    EXPECT_EQ(r->second, "");
}

TEST(InterfaceForLinkLocal, FallsBackToFirstLinkLocalOrLo) {
    auto list = probekit::platform::interfaces();
    ASSERT_TRUE(list.has_value());
    // The expected fallback is the first interface, in list order, holding a unicast link-local
    // IPv6 address, or "lo" when none does.
    std::string expected = "lo";
    std::optional<std::pair<std::string, Ipv6Addr>> first_v6;
    for (const auto& e : *list) {
        for (const auto& net : e.networks) {
            if (!net.address.is_v6()) continue;
            // first_v6 keeps the first IPv6 address of any kind and its owner, for the exact-match
            // check below.
            if (!first_v6) first_v6.emplace(e.name, net.address.v6());
            if (expected == "lo" && net.address.v6().is_unicast_link_local()) expected = e.name;
        }
    }
    // An address nobody carries.
    EXPECT_EQ(get_interface_for_link_local(ip("fe80::dead:beef:1234:5678").v6()), expected);
    // An exact match wins over the link-local fallback.
    if (first_v6) {
        EXPECT_EQ(get_interface_for_link_local(first_v6->second), first_v6->first);
    }
}

TEST(EffectiveReceiveTimeout, ZeroBecomesSmallestLimit) {
    // Zero or negative timeouts become 1 µs; positive ones pass through unchanged.
    EXPECT_EQ(effective_receive_timeout(0ns), std::chrono::nanoseconds(1us));
    EXPECT_EQ(effective_receive_timeout(-5ns), std::chrono::nanoseconds(1us));
    EXPECT_EQ(effective_receive_timeout(2500ms), std::chrono::nanoseconds(2500ms));
}

// ---- output ---------------------------------------------------------------

TEST(ShortestSecondsText, ShortestFixedForm) {
    struct Case {
        double value;
        const char* text;
    };
    // Output is fixed notation with the fewest digits that read back exactly, but always with at
    // least one digit after the point, even for 1e21.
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

TEST(PrintPattern, LowerCaseHex) {
    PingConfig config;
    // An empty pattern prints nothing.
    EXPECT_EQ(capture([&](std::FILE* f) { print_pattern(config, f); }), "");
    config.pattern = {0xab, 0x01, 0x00, 0xff};
    // Each byte becomes two lowercase hex digits, leading zeros kept, after a single 0x.
    EXPECT_EQ(capture([&](std::FILE* f) { print_pattern(config, f); }), "PATTERN: 0xab0100ff\n");
}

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
    // IPv4 totals add 8 bytes of ICMP header and 20 of IP header to the payload, e.g. 56 + 8 + 20
    // = 84; record route adds 40 (124) and a time-stamp option another 40 (164). The IPv6 form
    // prints only the payload size.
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
        // Only "h.test" gets a distinct canonical name, so the name form appears only in those
        // cases.
        config.domain = std::string(c.host) == "h.test" ? "canon.test" : c.host;
        config.packet_size = c.size;
        config.record_route = c.record_route;
        config.timestamp = c.timestamp;
        // A from clause with run.local_ip and run.interface_name appears when either interface or
        // strictsource is set.
        config.interface = c.interface;
        config.strictsource = c.strictsource;
        PingRunState run;
        run.local_ip = "10.9.9.9";
        run.interface_name = "eth9";
        config.quiet = true;  // the title ignores it
        EXPECT_EQ(capture([&](std::FILE* f) { print_titile(ip(c.target), config, run, f); }), c.expected);
    }
}

// setup adjusts the config and run state for one case before the reply is printed.
struct ReplyCase {
    const char* what;
    std::function<void(PingConfig&, PingRunState&)> setup;
    const char* source;
    const char* expected;  // "{ll}" stands for the link-local scope interface
};

TEST(PrintResponse, Lines) {
    // The scope interface depends on the host's interfaces, so it is looked up here and
    // substituted into the expected text.
    const std::string ll = get_interface_for_link_local(ip("fe80::1").v6());
    // Fills the name memo so replies print names without a real lookup; an address mapped to
    // itself stands for one with no name.
    auto name_dest = [](PingConfig& c, PingRunState& r) {
        c.host = "h.test";
        r.dns_cache["192.0.2.7"] = "router.test";
        r.dns_cache["192.0.2.8"] = "192.0.2.8";
        r.dns_cache["fe80::1"] = "peer.test";
    };
    // Reply size is packet_size + 8 bytes of ICMP header (56 gives 64, 0 gives 8) and the round
    // trip 12.3456 prints as 12.346. A set count drops the trailing newline, verbose adds ident in
    // decimal (0x1234 = 4660), and link-local sources get a %interface suffix.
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
        // Replaces only the first {ll}; each expected text holds at most one.
        if (auto pos = expected.find("{ll}"); pos != std::string::npos) expected.replace(pos, 4, ll);
        EXPECT_EQ(capture([&](std::FILE* f) {
                      print_response_cached_with_ident(ip(c.source), 3, 61, config, run, 0x1234, 12.3456, f);
                  }),
                  expected);
    }
}

TEST(PrintResponse, QuietLooksNothingUp) {
    PingConfig config;
    PingRunState run;
    config.host = "h.test";
    config.quiet = true;
    EXPECT_EQ(capture([&](std::FILE* f) { print_response_cached_with_ident(ip("192.0.2.7"), 1, 64, config, run, 1, 1.0, f); }),
              "");
    // Quiet mode returns before any name lookup, so the memo stays empty.
    EXPECT_TRUE(run.dns_cache.empty());
}

TEST(PrintResponse, RoundTripHasThreeDecimals) {
    PingConfig config;
    PingRunState run;
    config.host.emplace("192.0.2.1");
    // Values near half a thousandth pin down how the three-decimal rounding treats them; large
    // values keep all integer digits.
    for (auto [rtt, text] : {std::pair{0.5, "time=0.500 ms"}, std::pair{1.0005, "time=1.000 ms"},
                             std::pair{2.0005, "time=2.001 ms"}, std::pair{1234.0, "time=1234.000 ms"}}) {
        auto line = capture([&](std::FILE* f) { print_response_cached_with_ident(ip("192.0.2.1"), 1, 64, config, run, 1, rtt, f); });
        EXPECT_NE(line.find(text), std::string::npos) << line;
    }
}

TEST(PrintResponse, TimestampPrefix) {
    // Group 1 captures the bracketed stamp and group 2 the optional newline.
    const std::regex shape(R"(\[(\d+\.\d+)\] 64 bytes from 192\.0\.2\.7: icmp_seq=9 ttl=64 time=0\.250 ms(\n?))");
    for (bool counted : {false, true}) {
        SCOPED_TRACE(counted);
        PingConfig config;
    PingRunState run;
        config.host = "192.0.2.1";
        config.packet_size = 56;
        config.print_timestamp = true;
        if (counted) config.count = 1;
        const double before =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        auto line = capture([&](std::FILE* f) { print_response_cached_with_ident(ip("192.0.2.7"), 9, 64, config, run, 1, 0.25, f); });
        const double after = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
        double stamp = std::stod(m[1]);
        // The stamp must be the wall-clock time of the call, within a millisecond of the readings
        // taken around it.
        EXPECT_GE(stamp, before - 0.001);
        EXPECT_LE(stamp, after + 0.001);
        // With a count the line is left without its newline, as in the plain reply form.
        EXPECT_EQ(m[2].length(), counted ? 0 : 1) << "line ending";
    }
}

// ---- route block ----------------------------------------------------------

ByteVec rr_area(bool nop, std::initializer_list<const char*> hops, std::size_t filled, std::size_t area = 40) {
    // Builds an IPv4 options area: an optional NOP, record route type 7, length 39 and a pointer
    // of 4 + 4 * filled marking the next free slot, then the hop addresses, zero-padded to area
    // bytes. filled may differ from the hop count, e.g. one hop with filled 0 leaves pointer 4.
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

// Runs the route parser and returns what it printed.
std::string route(std::span<const std::uint8_t> options, const PingConfig& config, PingRunState& run) {
    return capture([&](std::FILE* f) { parse_record_route_option(options, config, run, f); });
}

// Config for a destination given as an address literal.
PingConfig literal_config() {
    PingConfig config;
    config.host = "10.0.0.9";
    config.is_direct_ip_input = true;
    return config;
}

TEST(RouteBlock, SameRouteNotes) {
    struct Case {
        bool nop;
        bool counted;
        const char* first;
        const char* again;
    };
    // The area is 40 bytes with the NOP and 39 without, so the option ends exactly at the buffer
    // end. With a count the full block starts with a newline and the repeat note has no trailing
    // newline.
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
        // The first full print stores the route for later comparison.
        EXPECT_FALSE(run.last_rr_raw.empty());
        EXPECT_EQ(route(a, config, run), c.again);
        EXPECT_EQ(route(a, config, run), c.again);
        // A different route prints in full again and becomes the one to compare with.
        ByteVec b = rr_area(c.nop, {"10.0.0.5", "10.0.0.3"}, 2, c.nop ? 40 : 39);
        std::string full = route(b, config, run);
        EXPECT_NE(full.find("10.0.0.5"), std::string::npos) << full;
        // Once printed in full, b is the stored route, so repeating it gives the short note.
        EXPECT_EQ(route(b, config, run), c.again);
    }
}

TEST(RouteBlock, RouteKeyIsStoredFromOffsetThree) {
    PingConfig config = literal_config();
    PingRunState run;
    ByteVec a = rr_area(true, {"10.0.0.1"}, 1);
    route(a, config, run);
    // With the NOP layout the stored key is the 35 bytes from offset 3, the pointer byte and the
    // slots after it.
    EXPECT_EQ(run.last_rr_raw, ByteVec(a.begin() + 3, a.begin() + 3 + 35));
    ByteVec b = rr_area(false, {"10.0.0.1"}, 1, 39);
    route(b, config, run);
    EXPECT_EQ(run.last_rr_raw, (ByteVec{10, 0, 0, 1}));  // exactly the filled slots
}

TEST(RouteBlock, NothingToShowLeavesTheKey) {
    const ByteVec kept = {9, 9, 9};
    // Each case leaves nothing to print: no bytes, a pointer of 4 meaning no slot filled, slots
    // that are all zero, only another option (0x44 after a NOP), a record route whose length runs
    // past a 12-byte buffer, and a length of 1. The stored key must stay as it was.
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
    // A record route of length 7 with pointer 8 holds one hop; the option after it claims 60 bytes
    // in a 10-byte buffer, yet the hop already read is still printed.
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
    // Without a count repeated hops are dropped; with a count and a literal destination the four
    // hops print as recorded; with a host name repeats are dropped again.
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
        // Pointer 4 + 4 * hops marks every given hop as filled.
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
    std::size_t pos = block.find('\t');
    while (pos != std::string::npos) {
        std::size_t end = block.find('\n', pos);
        // Each hop runs from just after its tab to the next newline.
        out.push_back(block.substr(pos + 1, end - pos - 1));
        pos = block.find('\t', end);
    }
    return out;
}

TEST(RouteBlock, CountWithManyHopsDeduplicatesAndShuffles) {
    // Five hops with an address literal: more than four, so repeats go and the order is random.
    const std::vector<std::string> distinct = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"};
    ByteVec a = rr_area(false, {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.2"}, 5, 39);
    for (bool literal : {true, false}) {
        std::set<std::vector<std::string>> orders;
        // With four distinct hops there are 24 orders, so 60 runs that all came out alike would
        // show the order is not being shuffled.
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
            // Sorting checks that each distinct hop appears exactly once, whatever the order.
            ASSERT_EQ(sorted, distinct) << block;
            orders.insert(lines);
        }
        EXPECT_GT(orders.size(), 1u) << "never shuffled";
    }
}

TEST(RouteBlock, HopNames) {
    // An address mapped to itself counts as unnamed and prints as "addr (addr)".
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
    // Without a count an unnamed first hop is shown as localhost.localdomain; with a count it
    // keeps its address. Named hops print "name (addr)".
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

// ---- stop test ------------------------------------------------------------

TEST(StopTest, CountAndDeadline) {
    struct Case {
        const char* what;
        std::optional<std::uint32_t> count;
        std::uint32_t transmitted;
        std::chrono::nanoseconds deadline;
        std::chrono::nanoseconds elapsed;
        bool stops;
    };
    // Stops when transmitted reaches the count or the elapsed time reaches a non-zero deadline; a
    // zero deadline means none. Count zero stops at once, and the largest count one short of being
    // reached does not.
    const Case cases[] = {
        {"below the count", 3, 2, 0ns, 0ns, false},
        {"count reached", 3, 3, 0ns, 0ns, true},
        {"count passed", 3, 4, 0ns, 0ns, true},
        {"count zero", 0, 0, 0ns, 0ns, true},
        {"largest count", 4294967295u, 4294967294u, 0ns, 0ns, false},
        {"no count, no deadline", std::nullopt, 100000, 0ns, 1000s, false},
        {"deadline ahead", std::nullopt, 1, 10s, 0ns, false},
        {"deadline passed", std::nullopt, 1, 1s, 2s, true},
        {"deadline of nanoseconds", std::nullopt, 1, 1ns, 1ms, true},
        {"count wins before the deadline", 1, 1, 10s, 0ns, true},
        {"deadline while the count is not reached", 5, 1, 1s, 2s, true},
    };
    // The function clears this global flag when it decides to stop, so it is set before each case
    // and restored after the loop for later tests.
    auto& running = probekit::common::signal::RUNNING();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        running.store(true);
        PingConfig config;
        config.count = c.count;
        config.deadline = c.deadline;
        // Backdating starttime stands for elapsed time without sleeping.
        config.starttime = std::chrono::steady_clock::now() - c.elapsed;
        PingStats stats = PingStats::make();
        stats.transmitted = c.transmitted;
        EXPECT_EQ(timeout_or_count_exit(config, stats), c.stops);
        EXPECT_EQ(running.load(), !c.stops);
    }
    running.store(true);
}

TEST(IcmpErrorReport, NamesByFamilyAndType) {
    struct Case {
        const char* sender;
        std::uint8_t type;
        std::string_view name;
    };
    // The same type number names different errors by sender family, e.g. type 3 is Destination
    // unreachable for IPv4 and Time exceeded for IPv6.
    const Case cases[] = {
        {"192.0.2.1", 3, "Destination unreachable"}, {"192.0.2.1", 11, "Time exceeded"},
        {"192.0.2.1", 12, "Parameter problem"},      {"2001:db8::1", 1, "Destination unreachable"},
        {"2001:db8::1", 2, "Packet too big"},        {"2001:db8::1", 3, "Time exceeded"},
    };
    for (const auto& c : cases) {
        IcmpErrorReport report{c.type, 0, std::nullopt, ip(c.sender)};
        EXPECT_EQ(report.name(), c.name) << c.sender << " type " << int{c.type};
    }
}

// ---- run state -----------------------------------------------

TEST(NameMemo, LooksUpOnceWhileThereIsRoom) {
    PingConfig numeric;
    numeric.numeric_only = true;
    PingRunState numeric_run;
    // Numeric mode returns the address text and ignores the memo even when it holds a name.
    numeric_run.dns_cache["192.0.2.7"] = "router.test";
    EXPECT_EQ(numeric_run.get_hostname_cached(numeric, "192.0.2.7"), "192.0.2.7") << "numeric mode must not read the memo";
    EXPECT_EQ(numeric_run.dns_cache.size(), 1u);

    PingConfig config;
    PingRunState run;
    run.dns_cache["192.0.2.7"] = "router.test";
    EXPECT_EQ(run.get_hostname_cached(config, "192.0.2.7"), "router.test");
    // Texts that are not addresses fail the lookup without touching the network:
    // the text itself is the name, and it is remembered.
    EXPECT_EQ(run.get_hostname_cached(config, "not-an-address"), "not-an-address");
    EXPECT_EQ(run.dns_cache.at("not-an-address"), "not-an-address");
    EXPECT_EQ(run.dns_cache.size(), 2u);
}

TEST(NameMemo, FullMemoTakesNothingMore) {
    PingConfig config;
    PingRunState run;
    // 999 entries leave room for one more: the memo is capped at 1000, a lookup past that still
    // returns the text itself, and nothing is evicted.
    for (int i = 0; i < 999; ++i) run.dns_cache[fmt::format("entry-{}", i)] = "x";
    EXPECT_EQ(run.get_hostname_cached(config, "late-1"), "late-1");
    EXPECT_EQ(run.dns_cache.size(), 1000u) << "the thousandth entry fits";
    EXPECT_EQ(run.get_hostname_cached(config, "late-2"), "late-2");
    EXPECT_EQ(run.dns_cache.size(), 1000u);
    EXPECT_EQ(run.dns_cache.count("late-2"), 0u);
    EXPECT_EQ(run.dns_cache.at("entry-0"), "x") << "nothing is evicted";
}

TEST(SetInterfaceInfo, ReplacesBothTexts) {
    PingRunState run;
    run.local_ip = "old";
    run.interface_name = "old0";
    // An empty interface name replaces the old one too.
    run.setInterfaceInfo("10.1.2.3", "");
    EXPECT_EQ(run.local_ip, "10.1.2.3");
    EXPECT_EQ(run.interface_name, "");
    run.setInterfaceInfo("fe80::1", "eth1");
    EXPECT_EQ(run.local_ip, "fe80::1");
    EXPECT_EQ(run.interface_name, "eth1");
}

}  // namespace

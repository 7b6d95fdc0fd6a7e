#include "ping/ipv6_engine.hpp"

#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/signal.hpp"
#include "ping/echo_loop.hpp"
#include "ping/nodeinfo.hpp"
#include "platform/packet.hpp"
#include "platform/socket.hpp"
#include "ping/output.hpp"
#include "test_support.hpp"

namespace {

using namespace probekit::ping;
using probekit::ping::adaptive_pause;
using probekit::ping::smoothed_rtt;
using probekit::test_support::capture;
using probekit::test_support::concat;
using probekit::platform::Bytes;
using probekit::platform::IpAddr;
using probekit::platform::Ipv6Addr;
using probekit::platform::NodeInfoReply;
using probekit::platform::Socket;
using probekit::platform::SocketAddr;

using ByteVec = std::vector<std::uint8_t>;

constexpr std::uint16_t kIdent = 0x1234;

ByteVec echo(std::uint8_t type, std::uint16_t ident, std::uint16_t seq, std::size_t payload = 4) {
    ByteVec out = {type, 0, 0xde, 0xad, static_cast<std::uint8_t>(ident >> 8), static_cast<std::uint8_t>(ident),
                   static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq)};
    out.resize(8 + payload, 0x10);
    return out;
}

// An ICMPv6 error of type/code quoting an IPv6 packet (next header nh) whose
// payload is `inner`, cut to `keep` bytes of the whole error when given.
ByteVec icmp_error(std::uint8_t type, std::uint8_t code, const ByteVec& inner, std::uint8_t nh = 58,
                   std::size_t keep = SIZE_MAX) {
    ByteVec out = {type, code, 0, 0, 0, 0, 0x05, 0x00};  // MTU field 1280 for packet too big
    ByteVec ip(40, 0);
    ip[0] = 0x60;
    ip[4] = static_cast<std::uint8_t>(inner.size() >> 8);
    ip[5] = static_cast<std::uint8_t>(inner.size());
    ip[6] = nh;
    ip[7] = 1;
    ip[8] = 0x20, ip[9] = 0x01, ip[10] = 0x0d, ip[11] = 0xb8, ip[23] = 1;
    ip[24] = 0x20, ip[25] = 0x01, ip[26] = 0x0d, ip[27] = 0xb8, ip[39] = 2;
    out.insert(out.end(), ip.begin(), ip.end());
    out.insert(out.end(), inner.begin(), inner.end());
    if (keep < out.size()) out.resize(keep);
    return out;
}

struct ClassifyCase {
    const char* name;
    ByteVec datagram;
    AnswerKind kind;
    std::uint16_t sequence;
    std::string_view failure;
};

std::vector<ClassifyCase> classify_cases() {
    const ByteVec ours = echo(128, kIdent, 77);
    return {
        {"empty", {}, AnswerKind::Malformed, 0, "Invalid ICMPv6 packet"},
        {"three bytes", {129, 0, 0}, AnswerKind::Malformed, 0, "Invalid ICMPv6 packet"},
        {"echo reply header only", {129, 0, 0, 0}, AnswerKind::Malformed, 0, "Invalid ICMPv6 Echo Reply packet"},
        {"echo reply seven bytes", {129, 0, 0, 0, 0x12, 0x34, 0}, AnswerKind::Malformed, 0,
         "Invalid ICMPv6 Echo Reply packet"},
        {"echo reply ours", echo(129, kIdent, 9), AnswerKind::Reply, 9, ""},
        {"echo reply without payload", echo(129, kIdent, 65535, 0), AnswerKind::Reply, 65535, ""},
        {"echo reply other run", echo(129, kIdent + 1, 9), AnswerKind::ForeignIdentifier, 9, ""},
        {"own echo request", echo(128, kIdent, 9), AnswerKind::OtherType, 0, ""},
        {"neighbour advertisement", {136, 0, 0, 0, 0, 0, 0, 0}, AnswerKind::OtherType, 0, ""},
        {"four-byte unknown type", {200, 0, 0, 0}, AnswerKind::OtherType, 0, ""},
        {"unreachable quoting ours", icmp_error(1, 3, ours), AnswerKind::IcmpError, 77, "Destination unreachable"},
        {"too big quoting ours", icmp_error(2, 0, ours), AnswerKind::IcmpError, 77, "Packet too big"},
        {"time exceeded quoting ours", icmp_error(3, 0, ours), AnswerKind::IcmpError, 77, "Time exceeded"},
        {"quote ends after echo header", icmp_error(3, 0, ours, 58, 8 + 40 + 8), AnswerKind::IcmpError, 77,
         "Time exceeded"},
        // Errors whose quote does not show one of our requests are another program's.
        {"quote cut inside echo header", icmp_error(3, 0, ours, 58, 8 + 40 + 7), AnswerKind::ForeignError, 0,
         "Time exceeded"},
        {"quote cut inside IPv6 header", icmp_error(1, 0, ours, 58, 8 + 20), AnswerKind::ForeignError, 0,
         "Destination unreachable"},
        {"error header only", {1, 4, 0, 0}, AnswerKind::ForeignError, 0, "Destination unreachable"},
        {"quote of another run", icmp_error(3, 0, echo(128, kIdent + 1, 77)), AnswerKind::ForeignError, 0,
         "Time exceeded"},
        {"quote of an echo reply", icmp_error(3, 0, echo(129, kIdent, 77)), AnswerKind::ForeignError, 0,
         "Time exceeded"},
        {"quote of UDP", icmp_error(1, 4, ours, 17), AnswerKind::ForeignError, 0, "Destination unreachable"},
    };
}

TEST(Ping6Classify, Datagrams) {
    for (const auto& c : classify_cases()) {
        const Icmpv6Datagram seen = classify_icmpv6(c.datagram, kIdent);
        EXPECT_EQ(seen.kind, c.kind) << c.name;
        EXPECT_EQ(seen.failure, c.failure) << c.name;
        if (c.kind == AnswerKind::Reply || c.kind == AnswerKind::IcmpError || c.kind == AnswerKind::ForeignIdentifier) {
            EXPECT_EQ(seen.sequence, c.sequence) << c.name;
        }
    }
}

TEST(Ping6Classify, QuotedMessageNeedsAnIpv6Header) {
    ByteVec quote = icmp_error(3, 0, echo(128, kIdent, 5));
    quote[8] = 0x45;  // an IPv4 header where the IPv6 one should be
    EXPECT_FALSE(probekit::platform::icmpv6_quoted_message(quote).has_value());
    EXPECT_EQ(classify_icmpv6(quote, kIdent).kind, AnswerKind::ForeignError);
}

TEST(Ping6ErrorLine, TextsByTypeAndCode) {
    const IpAddr router(*Ipv6Addr::parse("2001:db8::1"));
    struct Case {
        std::uint8_t type, code;
        const char* line;
    };
    const Case cases[] = {
        {1, 0, "From 2001:db8::1 icmp_seq=3 Destination unreachable: No route to destination\n"},
        {1, 1, "From 2001:db8::1 icmp_seq=3 Destination unreachable: Communication with destination "
               "administratively prohibited\n"},
        {1, 2, "From 2001:db8::1 icmp_seq=3 Destination unreachable: Beyond scope of source address\n"},
        {1, 3, "From 2001:db8::1 icmp_seq=3 Destination unreachable: Address unreachable\n"},
        {1, 4, "From 2001:db8::1 icmp_seq=3 Destination unreachable: Port unreachable\n"},
        {1, 5, "From 2001:db8::1 icmp_seq=3 Destination unreachable: Source address failed ingress/egress policy\n"},
        {1, 6, "From 2001:db8::1 icmp_seq=3 Destination unreachable: Reject route to destination\n"},
        {1, 7, "From 2001:db8::1 icmp_seq=3 Destination unreachable: Destination unreachable\n"},
        {1, 255, "From 2001:db8::1 icmp_seq=3 Destination unreachable: Destination unreachable\n"},
        {2, 0, "From 2001:db8::1 icmp_seq=3 Packet too big\n"},
        {3, 1, "From 2001:db8::1 icmp_seq=3 Time exceeded\n"},
    };
    const ByteVec ours = echo(128, kIdent, 3);
    for (const auto& c : cases) {
        const auto seen = classify_icmpv6(icmp_error(c.type, c.code, ours), kIdent);
        ASSERT_EQ(seen.kind, AnswerKind::IcmpError);
        const probekit::ping::IcmpErrorReport report{seen.type, seen.code, seen.sequence, router};
        EXPECT_EQ(icmpv6_error_line(report), c.line);
    }
}

TEST(Ping6Adaptive, PauseFollowsSmoothedRoundTrip) {
    EXPECT_EQ(adaptive_pause(std::nullopt), std::chrono::milliseconds(100));
    EXPECT_DOUBLE_EQ(smoothed_rtt(std::nullopt, 40.0), 40.0);
    EXPECT_DOUBLE_EQ(smoothed_rtt(8.0, 16.0), 9.0);

    struct Case {
        double steady_rtt;
        std::chrono::milliseconds settles_at;
    };
    for (const auto& c : {Case{1.0, std::chrono::milliseconds(10)}, Case{0.01, std::chrono::milliseconds(10)},
                          Case{40.0, std::chrono::milliseconds(60)}, Case{7.0, std::chrono::milliseconds(10)},
                          Case{100.0, std::chrono::milliseconds(150)}}) {
        std::optional<double> smoothed;
        for (int i = 0; i < 200; ++i) smoothed = smoothed_rtt(smoothed, c.steady_rtt);
        EXPECT_EQ(adaptive_pause(smoothed), c.settles_at) << c.steady_rtt;
    }
    // Truncated, not rounded.
    EXPECT_EQ(adaptive_pause(20.0 / 1.5 + 0.6), std::chrono::milliseconds(20));
}

TEST(Ping6Nodeinfo, QueryTypeByWord) {
    struct Case {
        const char* word;
        std::optional<std::uint16_t> qtype;
    };
    const Case cases[] = {
        {"name", 2},           {"ipv6", 0},          {"ipv6-all", 0},        {"ipv6-compatible", 0},
        {"ipv6-global", 0},    {"ipv6-linklocal", 0}, {"ipv6-sitelocal", 0}, {"ipv4", 1},
        {"ipv4-all", 1},       {"Name", std::nullopt}, {"HELP", std::nullopt}, {"subject-name=x", std::nullopt},
        {"", std::nullopt},    {"ipv6-", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(nodeinfo_query_type(c.word), c.qtype) << c.word;
}

TEST(Ping6Nodeinfo, ClassifiesDatagrams) {
    constexpr std::uint64_t kNonce = 0x0102030405060708;
    const ByteVec header = {140, 0, 0, 0, 0, 2, 0, 0};
    const ByteVec nonce = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        ByteVec datagram;
        NodeinfoKind kind;
    };
    const Case cases[] = {
        {{}, NodeinfoKind::Invalid},
        {{140}, NodeinfoKind::Invalid},
        {{140, 0, 0}, NodeinfoKind::Invalid},
        {{139, 0, 0, 0}, NodeinfoKind::Query},
        {{140, 0, 0, 0}, NodeinfoKind::ShortReply},
        {{140, 0, 0, 0, 0, 2, 0, 0, 1, 2, 3}, NodeinfoKind::ShortReply},
        // A reply that cannot show the whole nonce cannot be tied to the query.
        {concat({header, {1, 2, 3, 4, 5, 6, 7}}), NodeinfoKind::ShortReply},
        {concat({header, nonce}), NodeinfoKind::Reply},
        {concat({header, nonce, {'a', 0}}), NodeinfoKind::Reply},
        {concat({header, {1, 2, 3, 4, 5, 6, 7, 9}}), NodeinfoKind::OtherNonce},
        {concat({header, {8, 7, 6, 5, 4, 3, 2, 1}}), NodeinfoKind::OtherNonce},
        {{129, 0, 0, 0, 0, 0, 0, 0}, NodeinfoKind::Other},
        {{1, 0, 0, 0}, NodeinfoKind::Other},
    };
    for (const auto& c : cases) {
        // An exact-size heap copy, so the sanitizer sees any read past the end.
        const ByteVec bytes = c.datagram;
        EXPECT_EQ(classify_nodeinfo(bytes, kNonce), c.kind) << bytes.size();
    }
}

ByteVec nodeinfo_reply(std::uint16_t qtype, const ByteVec& data, std::size_t header = 16) {
    ByteVec out(header, 0);
    out[0] = 140;
    if (header >= 6) {
        out[4] = static_cast<std::uint8_t>(qtype >> 8);
        out[5] = static_cast<std::uint8_t>(qtype);
    }
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

TEST(Ping6Nodeinfo, DataText) {
    const ByteVec a1 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const ByteVec a2 = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd};
    struct Case {
        const char* name;
        ByteVec packet;
        std::string text;
    };
    const Case cases[] = {
        {"exactly 16 bytes", nodeinfo_reply(2, {}), "No data in nodeinfo reply\n"},
        {"12 bytes", nodeinfo_reply(0, {}, 12), "No data in nodeinfo reply\n"},
        {"15 bytes", nodeinfo_reply(1, {}, 15), "No data in nodeinfo reply\n"},
        {"name with trailing NULs", nodeinfo_reply(2, {'h', 'o', 's', 't', 0, 0}), "Node name: host\n"},
        {"name with inner NUL", nodeinfo_reply(2, {'a', 0, 'b', 0}), "Node name: a\\x00b\n"},
        // A peer's name must not retitle the window, clear the screen or move the cursor.
        {"name with controls",
         nodeinfo_reply(2, {0x1b, ']', '0', ';', 'x', 0x07, 0x1b, '[', '2', 'J', '\r', 0x7f, 0xc2, 0x9b, 0}),
         "Node name: \\x1b]0;x\\x07\\x1b[2J\\x0d\\x7f\\x9b\n"},
        {"name of NULs only", nodeinfo_reply(2, {0, 0, 0}), "Node name: \n"},
        {"name in UTF-8", nodeinfo_reply(2, {0xc3, 0xa9, 't', 0xc3, 0xa9}), "Node name: \xc3\xa9t\xc3\xa9\n"},
        {"name not UTF-8", nodeinfo_reply(2, {'a', 0xff, 'b'}), "Node name: (binary data, 3 bytes)\n"},
        {"name cut inside a character", nodeinfo_reply(2, {'a', 0xe2, 0x82}), "Node name: (binary data, 3 bytes)\n"},
        {"ipv6 two and a rest", nodeinfo_reply(0, concat({a1, a2, ByteVec(8, 0xff)})),
         "IPv6 addresses: 40 bytes of data\n  2001:db8::1\n  fe80::abcd\n"},
        {"ipv6 rest only", nodeinfo_reply(0, ByteVec(15, 1)), "IPv6 addresses: 15 bytes of data\n"},
        {"ipv4 two and a rest", nodeinfo_reply(1, {192, 0, 2, 1, 10, 0, 0, 254, 7, 7, 7}),
         "IPv4 addresses: 11 bytes of data\n  192.0.2.1\n  10.0.0.254\n"},
        {"unknown qtype", nodeinfo_reply(3, {1, 2, 3, 4, 5}), "Unknown nodeinfo data type: 3, 5 bytes\n"},
        {"unknown qtype high", nodeinfo_reply(0xffff, {1}), "Unknown nodeinfo data type: 65535, 1 bytes\n"},
    };
    for (const auto& c : cases) {
        auto reply = NodeInfoReply::parse(c.packet);
        ASSERT_TRUE(reply.has_value()) << c.name;
        EXPECT_EQ(nodeinfo_data_text(*reply), c.text) << c.name;
    }
}

TEST(Ping6Nodeinfo, LongReplyListsEveryWholeAddress) {
    // The receive buffer holds at most 1500 bytes: 1484 bytes of data, 92 addresses.
    ByteVec data(1484, 0);
    for (std::size_t i = 0; i < data.size(); i += 16) data[i] = static_cast<std::uint8_t>(i / 16 + 1);
    const ByteVec packet = nodeinfo_reply(0, data);
    const std::string text = nodeinfo_data_text(*NodeInfoReply::parse(packet));
    EXPECT_TRUE(text.starts_with("IPv6 addresses: 1484 bytes of data\n  100::\n  200::\n"));
    EXPECT_TRUE(text.ends_with("  5c00::\n"));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 93);
}

TEST(Ping6Nodeinfo, ReplyLine) {
    EXPECT_EQ(nodeinfo_reply_line(Ipv6Addr::parse("2001:db8::2"), 22, 0.5),
              "Reply from 2001:db8::2: 22 bytes, time=0.500ms\n");
    EXPECT_EQ(nodeinfo_reply_line(std::nullopt, 16, 12.34567), "Reply from unknown: 16 bytes, time=12.346ms\n");
}

TEST(Ping6Utf8, StrictValidation) {
    struct Case {
        ByteVec bytes;
        bool valid;
    };
    const Case cases[] = {
        {{}, true},
        {{'a', 0, 0x7f}, true},
        {{0xc2, 0x80}, true},
        {{0xef, 0xbf, 0xbf}, true},
        {{0xf4, 0x8f, 0xbf, 0xbf}, true},     // U+10FFFF
        {{0x80}, false},                      // stray continuation
        {{0xc0, 0xaf}, false},                // overlong '/'
        {{0xe0, 0x80, 0xaf}, false},          // overlong
        {{0xed, 0xa0, 0x80}, false},          // surrogate
        {{0xf4, 0x90, 0x80, 0x80}, false},    // above U+10FFFF
        {{0xf8, 0x88, 0x80, 0x80, 0x80}, false},
        {{0xc3}, false},                      // cut short at the end
        {{0xe2, 0x82, 'a'}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes.size();
}

// receive_icmpv6_reply over a UDP socket on loopback: the datagrams play the
// role of ICMPv6 messages, so the loop and its output can be checked.
class Ping6Receive : public ::testing::Test {
protected:
    void SetUp() override {
        auto rx = Socket::open(AF_INET6, SOCK_DGRAM, 0);
        auto tx = Socket::open(AF_INET6, SOCK_DGRAM, 0);
        if (!rx || !tx) PROBEKIT_CANNOT_RUN("no IPv6 sockets");
        const auto loopback = SocketAddr::from_ip(IpAddr(*Ipv6Addr::parse("::1")));
        if (!rx->bind(loopback) || !tx->bind(loopback)) PROBEKIT_CANNOT_RUN("no ::1");
        rx_ = std::move(*rx);
        tx_ = std::move(*tx);
        sockaddr_storage local{};
        socklen_t len = sizeof local;
        ASSERT_EQ(::getsockname(rx_.fd(), reinterpret_cast<sockaddr*>(&local), &len), 0);
        dest_.storage = local;
        dest_.length = len;
        ASSERT_TRUE(rx_.set_receive_timeout(std::chrono::milliseconds(200)));
        out_ = open_memstream(&buf_, &size_);
    }
    void TearDown() override {
        if (out_) std::fclose(out_);
        std::free(buf_);
    }
    void send(const ByteVec& datagram) { ASSERT_TRUE(tx_.send_to(datagram, dest_)); }
    // The failure the next receive ends with; a reply or an ICMPv6 error fails the test.
    std::string next_failure() {
        auto r = receive_icmpv6_reply(rx_, kIdent);
        EXPECT_NE(r.failure(), nullptr);
        return r.failure() ? r.failure()->message() : "";
    }
    std::string output() {
        std::fflush(out_);
        return std::string(buf_, size_);
    }

    Socket rx_, tx_;
    SocketAddr dest_;
    std::FILE* out_ = nullptr;
    char* buf_ = nullptr;
    std::size_t size_ = 0;
};

TEST_F(Ping6Receive, SkipsForeignTrafficUntilOurReply) {
    send(echo(128, kIdent, 1));          // our own request, looped back
    send(echo(129, kIdent + 7, 1));      // another run's reply
    send({135, 0, 0, 0, 0, 0, 0, 0});    // neighbour solicitation
    send(echo(129, kIdent, 42, 56));
    auto got = receive_icmpv6_reply(rx_, kIdent);
    const auto* reply = got.reply();
    ASSERT_NE(reply, nullptr) << (got.failure() ? got.failure()->message() : "an ICMPv6 error");
    EXPECT_EQ(reply->sequence, 42);
    EXPECT_EQ(reply->size, 64u);
    EXPECT_EQ(reply->source.to_string(), "::1");
}

TEST_F(Ping6Receive, OnlyErrorsAboutOurRequestsAreReported) {
    send(icmp_error(1, 4, echo(128, kIdent + 1, 2)));  // about another run's request
    send(icmp_error(1, 4, echo(128, kIdent, 2), 17));   // about a UDP datagram
    send({3, 0, 0, 0});                                  // quoting nothing at all
    send(icmp_error(3, 0, echo(128, kIdent, 513)));
    auto got = receive_icmpv6_reply(rx_, kIdent);
    const auto* report = got.icmp_error();
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->type, 3);
    EXPECT_EQ(report->code, 0);
    EXPECT_EQ(report->sequence, 513);
    EXPECT_EQ(report->sender.to_string(), "::1");
    EXPECT_EQ(report->name(), "Time exceeded");
    EXPECT_EQ(output(), "") << "the engine prints the line once it takes the error";
}

TEST_F(Ping6Receive, ShortDatagramsAreSkipped) {
    send({129, 0, 0});
    send({129, 0, 0, 0, 0x12, 0x34});
    send(echo(129, kIdent, 5));
    auto got = receive_icmpv6_reply(rx_, kIdent);
    ASSERT_NE(got.reply(), nullptr);
    EXPECT_EQ(got.reply()->sequence, 5);
}

TEST_F(Ping6Receive, ForeignTrafficDoesNotStretchTheWait) {
    // Another run's replies keep arriving, each within the socket's own limit.
    std::atomic<bool> stop = false;
    std::thread chatter([&] {
        while (!stop) {
            send(echo(129, kIdent + 1, 1));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    probekit::ping::ReadLimit limit(rx_);
    const auto started = Clock::now();
    auto none = receive_icmpv6_reply_until(limit, kIdent, started + std::chrono::milliseconds(300));
    const auto took = Clock::now() - started;
    stop = true;
    chatter.join();
    ASSERT_NE(none.failure(), nullptr);
    EXPECT_EQ(none.failure()->os_error(), EAGAIN);
    // The wait is not restarted by each datagram: it ends near its deadline,
    // with room for a loaded machine.
    EXPECT_GE(took, std::chrono::milliseconds(295));
    EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(Ping6Receive, OversizedDatagramIsCutToTheBuffer) {
    ByteVec big = echo(129, kIdent, 8, 3000);
    send(big);
    auto got = receive_icmpv6_reply(rx_, kIdent);
    ASSERT_NE(got.reply(), nullptr);
    EXPECT_EQ(got.reply()->size, 1500u);
}

TEST_F(Ping6Receive, TimeoutIsTheSocketError) {
    auto none = receive_icmpv6_reply(rx_, kIdent);
    ASSERT_NE(none.failure(), nullptr);
    EXPECT_TRUE(none.failure()->os_error() == EAGAIN || none.failure()->os_error() == EWOULDBLOCK);
}

}  // namespace

// Runs fn on a thread of its own inside a fresh network namespace with lo up,
// so raw sockets there see nothing of other tests; false when this process may
// not make one.
bool in_private_netns(const std::function<void()>& fn) {
    bool entered = false;
    std::thread worker([&] {
        if (::unshare(CLONE_NEWNET) != 0) return;
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
                        (ifr.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
        if (fd >= 0) ::close(fd);
        if (!up) return;
        entered = true;
        fn();
    });
    worker.join();
    return entered;
}

// The node-information loop over raw IPv6 sockets of an unassigned protocol:
// unlike ICMPv6 sockets, which never see a message shorter than its 4-byte
// header, these deliver whatever was sent, and the loop's own 24-byte queries
// come back as type 139. A responder on a second socket answers each query.
struct NodeinfoAnswer {
    ByteVec bytes;
    bool own_nonce = true;  // bytes 8-15 become the query's nonce
};

struct NodeinfoLoopRun {
    ByteVec queued;  // sent before the loop starts
    std::vector<NodeinfoAnswer> answers;  // to every query, in order
    std::uint32_t count = 0;
    probekit::platform::Result<void> result;
    std::string output;
};

void run_loop_on_loopback(NodeinfoLoopRun& run) {
    constexpr int kProtocol = 253;  // reserved for experimentation
    const Ipv6Addr loopback = *Ipv6Addr::parse("::1");
    const SocketAddr to_loopback = SocketAddr::from_ip(IpAddr(loopback));
    auto rx = Socket::open(AF_INET6, SOCK_RAW, kProtocol);
    auto tx = Socket::open(AF_INET6, SOCK_RAW, kProtocol);
    ASSERT_TRUE(rx && tx);
    ASSERT_TRUE(rx->bind(to_loopback));
    ASSERT_TRUE(tx->set_receive_timeout(std::chrono::milliseconds(50)));
    if (!run.queued.empty()) {
        ASSERT_TRUE(tx->send_to(run.queued, to_loopback));
    }

    std::atomic<bool> stop = false;
    std::thread responder([&] {
        std::array<std::uint8_t, 1500> buffer;
        while (!stop) {
            auto n = tx->recv_from(buffer);
            if (!n || *n != 24 || buffer[0] != 139) continue;
            for (const auto& answer : run.answers) {
                ByteVec bytes = answer.bytes;
                if (answer.own_nonce && bytes.size() >= 16) std::copy_n(buffer.begin() + 8, 8, bytes.begin() + 8);
                (void)tx->send_to(bytes, to_loopback);
            }
        }
    });

    probekit::ping::PingConfig config;
    config.nodeinfo_opt = "name";
    config.interval = std::chrono::milliseconds(1);
    config.timeout = std::chrono::milliseconds(500);
    config.count = run.count;
    probekit::common::signal::RUNNING().store(true);
    run.output = capture([&](std::FILE* out) { run.result = run_nodeinfo(*rx, loopback, config, out); });
    stop = true;
    responder.join();
}

TEST(Ping6NodeinfoLoop, DatagramShorterThanHeaderEndsTheRun) {
    NodeinfoLoopRun run;
    run.queued = {140, 0, 0};
    run.count = 5;
    if (!in_private_netns([&] { run_loop_on_loopback(run); })) PROBEKIT_CANNOT_RUN("no network namespace");
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error().message(), "Invalid ICMPv6 packet");
    EXPECT_EQ(run.output, "PING ::1(::1) 56 data bytes\n");  // no statistics block
}

TEST(Ping6NodeinfoLoop, CountsOnlyTheReplyCarryingTheQuerysNonce) {
    // Ahead of each real answer: the loop's own query, a reply too short to
    // carry a nonce, and a reply to some other query.
    NodeinfoLoopRun run;
    run.answers = {
        {{140, 0, 0, 0, 0, 2, 0, 0}},
        {nodeinfo_reply(2, {'e', 'v', 'i', 'l'}), false},
        {nodeinfo_reply(2, {'b', 'e', 'e', 0})},
    };
    run.count = 3;
    if (!in_private_netns([&] { run_loop_on_loopback(run); })) PROBEKIT_CANNOT_RUN("no network namespace");
    ASSERT_TRUE(run.result.has_value()) << run.result.error().message();
    const std::string& text = run.output;
    const std::string one = "Node name: bee\nReply from ::1: 20 bytes, time=";
    EXPECT_TRUE(text.starts_with("PING ::1(::1) 56 data bytes\n" + one)) << text;
    EXPECT_EQ(text.find("evil"), std::string::npos) << text;
    std::size_t replies = 0;
    for (auto at = text.find(one); at != std::string::npos; at = text.find(one, at + 1)) ++replies;
    EXPECT_EQ(replies, 3u) << text;
    EXPECT_NE(text.find("\n\n--- ::1 ping statistics ---\n3 packets transmitted, 3 received, 0.0% packet loss"),
              std::string::npos)
        << text;
}

TEST(Ping6NodeinfoLoop, NodeNameShowsInnerBytesAsEscapes) {
    // A name reply as nodes send it: a 4-byte TTL, then the name DNS-encoded.
    NodeinfoLoopRun run;
    run.answers = {{nodeinfo_reply(2, {0, 0, 0, 0, 3, 'b', 'e', 'e', 0, 0})}};
    run.count = 1;
    if (!in_private_netns([&] { run_loop_on_loopback(run); })) PROBEKIT_CANNOT_RUN("no network namespace");
    ASSERT_TRUE(run.result.has_value()) << run.result.error().message();
    const std::string expected = "PING ::1(::1) 56 data bytes\nNode name: \\x00\\x00\\x00\\x00\\x03bee\n"
                                 "Reply from ::1: 26 bytes, time=";
    EXPECT_TRUE(run.output.starts_with(expected)) << run.output;
}

/*
 * Tests the IPv6 side of the ping engine: how classify_icmpv6 sorts raw ICMPv6 datagrams for an
 * identifier and target, the error-line texts, the smoothed round trip and the pause derived from
 * it, and the receive loop. The echo and icmp_error helpers build the datagrams, and the
 * classify_cases table drives the classification test. The Ping6Receive fixture binds two UDP
 * sockets on ::1 and sends crafted bytes from tx_ to rx_. receive_icmpv6_reply then reads rx_ as
 * if those bytes were ICMPv6 messages, with a 200 ms socket timeout so that a read with nothing to
 * receive ends quickly.
 */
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

// The identifier of this run; the tests use kIdent + 1 and kIdent + 7 to stand for other runs.
constexpr std::uint16_t kIdent = 0x1234;
// The run's target, where the requests that errors quote went.
const Ipv6Addr kTarget = *Ipv6Addr::parse("2001:db8::2");
// A destination that is not the target, so that errors quoting a request with our identifier can
// still be told apart by where that request went.
const Ipv6Addr kOther = *Ipv6Addr::parse("2001:db8::3");

// Builds an echo message: type, code 0, two fixed checksum bytes, then the identifier and sequence
// big-endian, then payload bytes of 0x10. For example echo(129, 0x1234, 9) gives
// 129,0,de,ad,12,34,00,09 followed by four 0x10 bytes, 12 in all.
ByteVec echo(std::uint8_t type, std::uint16_t ident, std::uint16_t seq, std::size_t payload = 4) {
    ByteVec out = {type, 0, 0xde, 0xad, static_cast<std::uint8_t>(ident >> 8), static_cast<std::uint8_t>(ident),
                   static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq)};
    out.resize(8 + payload, 0x10);
    return out;
}

// An ICMPv6 error of type/code quoting an IPv6 packet (next header nh) to
// destination whose payload is `inner`, cut to `keep` bytes of the whole
// error when given.
ByteVec icmp_error(std::uint8_t type, std::uint8_t code, const ByteVec& inner, std::uint8_t nh = 58,
                   std::size_t keep = SIZE_MAX, const Ipv6Addr& destination = kTarget) {
    // The 8-byte ICMPv6 error header, followed by the quoted IPv6 header and then its payload.
    ByteVec out = {type, code, 0, 0, 0, 0, 0x05, 0x00};  // MTU field 1280 for packet too big
    ByteVec ip(40, 0);
    // The quoted IPv6 header: version 6 in byte 0, payload length from inner in bytes 4-5, next
    // header in byte 6 and hop limit 1 in byte 7.
    ip[0] = 0x60;
    ip[4] = static_cast<std::uint8_t>(inner.size() >> 8);
    ip[5] = static_cast<std::uint8_t>(inner.size());
    ip[6] = nh;
    ip[7] = 1;
    // The source 2001:db8::1 goes in bytes 8-23 and the destination in bytes 24-39.
    ip[8] = 0x20, ip[9] = 0x01, ip[10] = 0x0d, ip[11] = 0xb8, ip[23] = 1;
    std::copy(destination.octets.begin(), destination.octets.end(), ip.begin() + 24);
    out.insert(out.end(), ip.begin(), ip.end());
    out.insert(out.end(), inner.begin(), inner.end());
    // keep counts from the start of the whole error. So 8 + 40 + 8 leaves the quoted echo header
    // whole with no payload, and 8 + 40 + 7 cuts its last sequence byte.
    if (keep < out.size()) out.resize(keep);
    return out;
}

// One row of the classification table; sequence is checked only for the kinds that carry one, and
// failure is the expected failure text.
struct ClassifyCase {
    const char* name;
    ByteVec datagram;
    AnswerKind kind;
    std::uint16_t sequence;
    std::string_view failure;
};

std::vector<ClassifyCase> classify_cases() {
    // Our own echo request with sequence 77. Every error that quotes it unchanged must report
    // sequence 77.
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
        // Another run with the same identifier, pinging someone else.
        {"our identifier, another destination", icmp_error(3, 0, ours, 58, SIZE_MAX, kOther),
         AnswerKind::ForeignError, 0, "Time exceeded"},
        {"unreachable, another destination", icmp_error(1, 3, ours, 58, SIZE_MAX, kOther), AnswerKind::ForeignError,
         0, "Destination unreachable"},
    };
}

TEST(Ping6Classify, Datagrams) {
    for (const auto& c : classify_cases()) {
        const Icmpv6Datagram seen = classify_icmpv6(c.datagram, kIdent, kTarget);
        EXPECT_EQ(seen.kind, c.kind) << c.name;
        EXPECT_EQ(seen.failure, c.failure) << c.name;
        // Other kinds leave the sequence unspecified, so it is not compared for them.
        if (c.kind == AnswerKind::Reply || c.kind == AnswerKind::IcmpError || c.kind == AnswerKind::ForeignIdentifier) {
            EXPECT_EQ(seen.sequence, c.sequence) << c.name;
        }
    }
}

TEST(Ping6Classify, QuotedMessageNeedsAnIpv6Header) {
    ByteVec quote = icmp_error(3, 0, echo(128, kIdent, 5));
    // Byte 8 is the first byte of the quoted header; 0x45 is version 4. With that version the
    // quote does not parse, and the error counts as foreign.
    quote[8] = 0x45;  // an IPv4 header where the IPv6 one should be
    EXPECT_FALSE(probekit::platform::icmpv6_quoted_message(quote).has_value());
    EXPECT_EQ(classify_icmpv6(quote, kIdent, kTarget).kind, AnswerKind::ForeignError);
}

// Each type-1 code up to 6 has its own text. Codes 7 and 255 fall back to the generic one, and
// types 2 and 3 print no code text.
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
        const auto seen = classify_icmpv6(icmp_error(c.type, c.code, ours), kIdent, kTarget);
        ASSERT_EQ(seen.kind, AnswerKind::IcmpError);
        // The sender is given as router, so the "From" address in the line comes from the report
        // and not from the source in the quoted header.
        const probekit::ping::IcmpErrorReport report{seen.type, seen.code, seen.sequence, router};
        EXPECT_EQ(icmpv6_error_line(report), c.line);
    }
}

// The none cases give 100 ms and the first sample unchanged. smoothed_rtt(8, 16) = 9 fits moving
// an eighth of the way toward the sample: 8 + (16 - 8) / 8.
TEST(Ping6Adaptive, PauseFollowsSmoothedRoundTrip) {
    EXPECT_EQ(adaptive_pause(std::nullopt), std::chrono::milliseconds(100));
    EXPECT_DOUBLE_EQ(smoothed_rtt(std::nullopt, 40.0), 40.0);
    EXPECT_DOUBLE_EQ(smoothed_rtt(8.0, 16.0), 9.0);

    struct Case {
        double steady_rtt;
        std::chrono::milliseconds settles_at;
    };
    // The expected pauses fit one and a half times the smoothed RTT with a 10 ms floor: 40 gives
    // 60, 100 gives 150, and 7 gives 10.5, which is kept at 10.
    for (const auto& c : {Case{1.0, std::chrono::milliseconds(10)}, Case{0.01, std::chrono::milliseconds(10)},
                          Case{40.0, std::chrono::milliseconds(60)}, Case{7.0, std::chrono::milliseconds(10)},
                          Case{100.0, std::chrono::milliseconds(150)}}) {
        std::optional<double> smoothed;
        // With 200 identical samples the smoothed value has settled on the steady RTT.
        for (int i = 0; i < 200; ++i) smoothed = smoothed_rtt(smoothed, c.steady_rtt);
        EXPECT_EQ(adaptive_pause(smoothed), c.settles_at) << c.steady_rtt;
    }
    // Truncated, not rounded.
    EXPECT_EQ(adaptive_pause(20.0 / 1.5 + 0.6), std::chrono::milliseconds(20));
}

// receive_icmpv6_reply over a UDP socket on loopback: the datagrams play the
// role of ICMPv6 messages, so the loop and its output can be checked.
class Ping6Receive : public ::testing::Test {
protected:
    void SetUp() override {
        // Both sockets bind ::1 on ephemeral ports. The test is reported as unable to run when
        // IPv6 or the loopback address is unavailable.
        auto rx = Socket::open(AF_INET6, SOCK_DGRAM, 0);
        auto tx = Socket::open(AF_INET6, SOCK_DGRAM, 0);
        if (!rx || !tx) PROBEKIT_CANNOT_RUN("no IPv6 sockets");
        const auto loopback = SocketAddr::from_ip(IpAddr(*Ipv6Addr::parse("::1")));
        if (!rx->bind(loopback) || !tx->bind(loopback)) PROBEKIT_CANNOT_RUN("no ::1");
        rx_ = std::move(*rx);
        tx_ = std::move(*tx);
        sockaddr_storage local{};
        socklen_t len = sizeof local;
        // The destination is the port rx_ was actually given, read back with getsockname, so that
        // tx_ sends to rx_.
        ASSERT_EQ(::getsockname(rx_.fd(), reinterpret_cast<sockaddr*>(&local), &len), 0);
        dest_.storage = local;
        dest_.length = len;
        ASSERT_TRUE(rx_.set_receive_timeout(std::chrono::milliseconds(200)));
        // Output written to out_ is collected in memory, in buf_ and size_.
        out_ = open_memstream(&buf_, &size_);
    }
    void TearDown() override {
        // fclose goes first: it writes the last of the stream to buf_, which the test then frees.
        if (out_) std::fclose(out_);
        std::free(buf_);
    }
    // A failed assertion here ends only this helper; the test goes on.
    void send(const ByteVec& datagram) { ASSERT_TRUE(tx_.send_to(datagram, dest_)); }
    // The failure the next receive ends with; a reply or an ICMPv6 error fails the test.
    std::string next_failure() {
        auto r = receive_icmpv6_reply(rx_, kIdent, kTarget);
        EXPECT_NE(r.failure(), nullptr);
        return r.failure() ? r.failure()->message() : "";
    }
    std::string output() {
        // The flush updates buf_ and size_ to everything written so far.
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
    // The three datagrams before the reply must each be skipped, not end the receive.
    send(echo(128, kIdent, 1));          // our own request, looped back
    send(echo(129, kIdent + 7, 1));      // another run's reply
    send({135, 0, 0, 0, 0, 0, 0, 0});    // neighbour solicitation
    send(echo(129, kIdent, 42, 56));
    auto got = receive_icmpv6_reply(rx_, kIdent, kTarget);
    const auto* reply = got.reply();
    ASSERT_NE(reply, nullptr) << (got.failure() ? got.failure()->message() : "an ICMPv6 error");
    EXPECT_EQ(reply->sequence, 42);
    // The size counts the whole message: an 8-byte header plus 56 payload bytes makes 64.
    EXPECT_EQ(reply->size, 64u);
    EXPECT_EQ(reply->source.to_string(), "::1");
}

TEST_F(Ping6Receive, OnlyErrorsAboutOurRequestsAreReported) {
    // Four errors, each refused for a different reason: another identifier, a UDP quote, no quote
    // at all, and another destination. Only the fifth is ours.
    send(icmp_error(1, 4, echo(128, kIdent + 1, 2)));  // about another run's request
    send(icmp_error(1, 4, echo(128, kIdent, 2), 17));   // about a UDP datagram
    send({3, 0, 0, 0});                                  // quoting nothing at all
    send(icmp_error(3, 0, echo(128, kIdent, 2), 58, SIZE_MAX, kOther));  // about a request elsewhere
    send(icmp_error(3, 0, echo(128, kIdent, 513)));
    auto got = receive_icmpv6_reply(rx_, kIdent, kTarget);
    const auto* report = got.icmp_error();
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->type, 3);
    EXPECT_EQ(report->code, 0);
    EXPECT_EQ(report->sequence, 513);
    EXPECT_EQ(report->sender.to_string(), "::1");
    EXPECT_EQ(report->name(), "Time exceeded");
    // Receiving the error prints nothing; the output stays empty.
    EXPECT_EQ(output(), "") << "the engine prints the line once it takes the error";
}

TEST_F(Ping6Receive, ShortDatagramsAreSkipped) {
    // Three bytes and six bytes are both shorter than an echo header, and the loop skips them to
    // reach the valid reply.
    send({129, 0, 0});
    send({129, 0, 0, 0, 0x12, 0x34});
    send(echo(129, kIdent, 5));
    auto got = receive_icmpv6_reply(rx_, kIdent, kTarget);
    ASSERT_NE(got.reply(), nullptr);
    EXPECT_EQ(got.reply()->sequence, 5);
}

TEST_F(Ping6Receive, ForeignTrafficDoesNotStretchTheWait) {
    // Another run's replies keep arriving, each within the socket's own limit.
    std::atomic<bool> stop = false;
    // A datagram every 20 ms keeps the 200 ms socket timeout from ever firing. Only a deadline for
    // the whole wait can end the receive.
    std::thread chatter([&] {
        while (!stop) {
            send(echo(129, kIdent + 1, 1));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    probekit::ping::ReadLimit limit(rx_);
    const auto started = Clock::now();
    auto none = receive_icmpv6_reply_until(limit, kIdent, kTarget, started + std::chrono::milliseconds(300));
    const auto took = Clock::now() - started;
    // The thread is stopped and joined before any ASSERT can return; otherwise a joinable
    // std::thread would be destroyed and terminate the program.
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
    // A 3008-byte datagram is reported as 1500 bytes, the size of the receive buffer.
    ByteVec big = echo(129, kIdent, 8, 3000);
    send(big);
    auto got = receive_icmpv6_reply(rx_, kIdent, kTarget);
    ASSERT_NE(got.reply(), nullptr);
    EXPECT_EQ(got.reply()->size, 1500u);
}

TEST_F(Ping6Receive, TimeoutIsTheSocketError) {
    // Nothing is sent, so the 200 ms socket timeout ends the read; EAGAIN and EWOULDBLOCK are both
    // accepted.
    auto none = receive_icmpv6_reply(rx_, kIdent, kTarget);
    ASSERT_NE(none.failure(), nullptr);
    EXPECT_TRUE(none.failure()->os_error() == EAGAIN || none.failure()->os_error() == EWOULDBLOCK);
}

}  // namespace

/*
 * Tests IPv6 node-information queries, from the small helpers up to the full reply loop. The
 * helper tests cover turning an option word into a query type, classifying a received datagram
 * against the nonce of the query in flight, rendering reply data as text, the reply line and
 * strict UTF-8 checking. run_loop_on_loopback drives run_nodeinfo over two raw sockets on ::1
 * inside a private network namespace, with a responder thread answering each query. run_script
 * drives the same loop through a ScriptedNodeinfoChannel whose events carry their own delays, so
 * RTTs, pauses and statistics times are exact. Each run's captured output, the queries sent and
 * the pauses taken are compared whole.
 */
#include "ping/nodeinfo.hpp"

#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/signal.hpp"
#include "platform/packet.hpp"
#include "platform/socket.hpp"
#include "ping/nodeinfo_script.hpp"
#include "test_support.hpp"

namespace {

using namespace probekit::ping;
using probekit::test_support::capture;
using probekit::test_support::concat;
using probekit::platform::Bytes;
using probekit::platform::IpAddr;
using probekit::platform::Ipv6Addr;
using probekit::platform::NodeInfoReply;
using probekit::platform::Socket;
using probekit::platform::SocketAddr;

using ByteVec = std::vector<std::uint8_t>;

// Only exact lowercase words map: "name" to 2, every ipv6 form to 0 and both ipv4 forms to 1. A
// capitalised word, a word with "=value", an empty word or a bare "ipv6-" all give nullopt.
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

// The nonce bytes {1..8} equal kNonce read big-endian from bytes 8-15, so {8..1} must count as a
// different nonce.
TEST(Ping6Nodeinfo, ClassifiesDatagrams) {
    constexpr std::uint64_t kNonce = 0x0102030405060708;
    // This is an 8-byte reply header: type 140, zero code and checksum, and query type 2 in bytes
    // 4-5. The cases show the rules. Under 4 bytes is Invalid. Type 139 is a Query even at 4
    // bytes. A type-140 datagram under 16 bytes is a ShortReply. At 16 bytes or more, a matching
    // nonce is a Reply and any other nonce is OtherNonce. Other types, such as 129 or 1, are
    // Other.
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

// Builds a reply of `header` zero bytes with type 140, the query type big-endian in bytes 4-5 and
// the data appended. The nonce bytes stay zero. For example, nodeinfo_reply(2, {'b','e','e',0}) is
// 20 bytes long.
ByteVec nodeinfo_reply(std::uint16_t qtype, const ByteVec& data, std::size_t header = 16) {
    ByteVec out(header, 0);
    out[0] = 140;
    // A header of fewer than 6 bytes has no room for the query type; the 12- and 15-byte headers
    // used below still get one.
    if (header >= 6) {
        out[4] = static_cast<std::uint8_t>(qtype >> 8);
        out[5] = static_cast<std::uint8_t>(qtype);
    }
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// Data starts after a 16-byte header, so 12- and 15-byte packets still parse but carry no data.
// Names drop trailing NULs and print inner NULs and control bytes as \xNN. The two-byte sequence
// 0xc2 0x9b prints as the single escape \x9b. Address data lists only whole slots: 40 bytes give
// two IPv6 addresses plus 8 loose bytes, and 11 bytes give two IPv4 addresses plus 3.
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
        // parse has to accept every packet here, including the short headers; a failure stops the
        // test at that case.
        auto reply = NodeInfoReply::parse(c.packet);
        ASSERT_TRUE(reply.has_value()) << c.name;
        EXPECT_EQ(nodeinfo_data_text(*reply), c.text) << c.name;
    }
}

// 1484 / 16 gives 92 whole addresses, with 12 bytes left over.
TEST(Ping6Nodeinfo, LongReplyListsEveryWholeAddress) {
    // The receive buffer holds at most 1500 bytes: 1484 bytes of data, 92 addresses.
    ByteVec data(1484, 0);
    // Slot k starts with byte k, so slot 1 prints as 100:: and slot 92 (0x5c) as 5c00::.
    for (std::size_t i = 0; i < data.size(); i += 16) data[i] = static_cast<std::uint8_t>(i / 16 + 1);
    const ByteVec packet = nodeinfo_reply(0, data);
    const std::string text = nodeinfo_data_text(*NodeInfoReply::parse(packet));
    EXPECT_TRUE(text.starts_with("IPv6 addresses: 1484 bytes of data\n  100::\n  200::\n"));
    EXPECT_TRUE(text.ends_with("  5c00::\n"));
    // The heading line plus 92 address lines gives 93 newlines, so the 12 leftover bytes add no
    // line.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 93);
}

// The RTT always shows three decimals, so 12.34567 rounds to 12.346. A missing source address
// prints as "unknown".
TEST(Ping6Nodeinfo, ReplyLine) {
    EXPECT_EQ(nodeinfo_reply_line(Ipv6Addr::parse("2001:db8::2"), 22, 0.5),
              "Reply from 2001:db8::2: 22 bytes, time=0.500ms\n");
    EXPECT_EQ(nodeinfo_reply_line(std::nullopt, 16, 12.34567), "Reply from unknown: 16 bytes, time=12.346ms\n");
}

// Valid input is anything from empty up to U+10FFFF. Overlong forms, surrogates, values above
// U+10FFFF, 5-byte leads and sequences cut short are all rejected.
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

}  // namespace

// Runs fn on a thread of its own inside a fresh network namespace with lo up,
// so raw sockets there see nothing of other tests; false when this process may
// not make one.
bool in_private_netns(const std::function<void()>& fn) {
    // worker writes this and the caller reads it only after join(), which orders the two accesses.
    bool entered = false;
    // unshare with CLONE_NEWNET moves only the calling thread, so it runs on a thread of its own
    // and the test's thread keeps its namespace.
    std::thread worker([&] {
        // Without the privilege to unshare, entered stays false and the caller skips the test.
        if (::unshare(CLONE_NEWNET) != 0) return;
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        // The loopback device of a new namespace starts down. The flags are read, IFF_UP is ORed
        // in and they are written back; the comma expression makes only the second ioctl's result
        // count.
        const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
                        (ifr.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
        // The socket was needed only for the ioctls and is closed whether or not they worked.
        if (fd >= 0) ::close(fd);
        if (!up) return;
        entered = true;
        fn();
    });
    // fn has finished when join returns, so whatever it wrote through captured references is
    // visible to the caller.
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

// run_loop_on_loopback reads the inputs and fills result and output.
struct NodeinfoLoopRun {
    ByteVec queued;  // sent before the loop starts
    std::vector<NodeinfoAnswer> answers;  // to every query, in order
    // Passed as config.count, the number of queries the loop sends.
    std::uint32_t count = 0;
    probekit::platform::Result<void> result;
    std::string output;
};

// rx is bound to ::1 and handed to run_nodeinfo. tx both sends the queued datagram and acts as the
// responder. Both are raw sockets of the same protocol on loopback, so tx also sees the loop's own
// queries.
void run_loop_on_loopback(NodeinfoLoopRun& run) {
    constexpr int kProtocol = 253;  // reserved for experimentation
    const Ipv6Addr loopback = *Ipv6Addr::parse("::1");
    const SocketAddr to_loopback = SocketAddr::from_ip(IpAddr(loopback));
    auto rx = Socket::open(AF_INET6, SOCK_RAW, kProtocol);
    auto tx = Socket::open(AF_INET6, SOCK_RAW, kProtocol);
    // ASSERT_* in a void helper only returns from this function. The test then finds result and
    // output still at their defaults.
    ASSERT_TRUE(rx && tx);
    ASSERT_TRUE(rx->bind(to_loopback));
    // The 50 ms receive timeout lets the responder check stop regularly instead of blocking
    // forever.
    ASSERT_TRUE(tx->set_receive_timeout(std::chrono::milliseconds(50)));
    // The queued datagram is sent before the loop starts, so it is already waiting on rx when the
    // loop first reads.
    if (!run.queued.empty()) {
        ASSERT_TRUE(tx->send_to(run.queued, to_loopback));
    }

    std::atomic<bool> stop = false;
    std::thread responder([&] {
        std::array<std::uint8_t, 1500> buffer;
        while (!stop) {
            auto n = tx->recv_from(buffer);
            // Only datagrams of exactly 24 bytes starting with 139 get answers; those are the
            // loop's own queries. The queued bytes and the responder's own answers are skipped.
            // Each query gets every answer, in order.
            if (!n || *n != 24 || buffer[0] != 139) continue;
            for (const auto& answer : run.answers) {
                ByteVec bytes = answer.bytes;
                // Copies the query's nonce (bytes 8-15) into answers that carry one. An answer
                // with own_nonce false keeps zeros there and so belongs to no query; answers under
                // 16 bytes are sent as given.
                if (answer.own_nonce && bytes.size() >= 16) std::copy_n(buffer.begin() + 8, 8, bytes.begin() + 8);
                (void)tx->send_to(bytes, to_loopback);
            }
        }
    });

    // A 1 ms interval and 500 ms timeout keep each run short.
    probekit::ping::PingConfig config;
    config.nodeinfo_opt = "name";
    config.interval = std::chrono::milliseconds(1);
    config.timeout = std::chrono::milliseconds(500);
    config.count = run.count;
    // RUNNING is set true so the loop does not see a stop left over from an earlier test.
    probekit::common::signal::RUNNING().store(true);
    run.output = capture([&](std::FILE* out) { run.result = run_nodeinfo(*rx, loopback, config, out); });
    // stop is set only after the loop returns; the responder notices within one 50 ms receive
    // timeout.
    stop = true;
    responder.join();
}

// The queued 3-byte datagram is Invalid. The loop fails at once, well before count 5, and prints
// no statistics.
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
    // Only the third answer counts. Its 20 bytes are 16 of header plus "bee\0", and the trailing
    // NUL is not printed.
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
    // Each search resumes one character past the last hit, counting every reply line.
    for (auto at = text.find(one); at != std::string::npos; at = text.find(one, at + 1)) ++replies;
    EXPECT_EQ(replies, 3u) << text;
    EXPECT_NE(text.find("\n\n--- ::1 ping statistics ---\n3 packets transmitted, 3 received, 0.0% packet loss"),
              std::string::npos)
        << text;
}

TEST(Ping6NodeinfoLoop, NodeNameShowsInnerBytesAsEscapes) {
    // A name reply as nodes send it: a 4-byte TTL, then the name DNS-encoded.
    NodeinfoLoopRun run;
    // 26 bytes is 16 of header plus 10 of data. The data is not decoded as a DNS name: the TTL and
    // length bytes show as escapes.
    run.answers = {{nodeinfo_reply(2, {0, 0, 0, 0, 3, 'b', 'e', 'e', 0, 0})}};
    run.count = 1;
    if (!in_private_netns([&] { run_loop_on_loopback(run); })) PROBEKIT_CANNOT_RUN("no network namespace");
    ASSERT_TRUE(run.result.has_value()) << run.result.error().message();
    const std::string expected = "PING ::1(::1) 56 data bytes\nNode name: \\x00\\x00\\x00\\x00\\x03bee\n"
                                 "Reply from ::1: 26 bytes, time=";
    EXPECT_TRUE(run.output.starts_with(expected)) << run.output;
}

// The reply loop through a scripted channel: no socket, a clock of its own.
namespace {

using namespace std::chrono_literals;
using probekit::test_support::NodeinfoEvent;
using probekit::test_support::RunningGuard;
using probekit::test_support::ScriptedNodeinfoChannel;

// The events below use this peer as their default source, and kTitle is the title line printed
// before anything else.
const Ipv6Addr kPeer = *Ipv6Addr::parse("fd00::2");
const std::string kTitle = "PING fd00::2(fd00::2) 56 data bytes\n";

// after is the delay from the previous script event. The cases show how nonce_of is used: 0 gives
// the nonce of the query in flight and 1 the one before, while nullopt leaves the bytes as given.
// A source of nullopt stands for a sender that is not IPv6.
NodeinfoEvent datagram(std::chrono::nanoseconds after, ByteVec bytes, std::optional<unsigned> nonce_of = 0,
                       std::optional<Ipv6Addr> source = kPeer) {
    return {NodeinfoEvent::Datagram, after, std::move(bytes), nonce_of, source};
}
NodeinfoEvent event(NodeinfoEvent::Kind kind, std::chrono::nanoseconds after = 0ns) { return {kind, after, {}, {}, {}}; }

// The answer to a name query: "bee", padded.
ByteVec bee() { return nodeinfo_reply(2, {'b', 'e', 'e', 0}); }
// "bee" replies are always 20 bytes from kPeer; only the RTT text varies.
std::string bee_reply(const char* rtt) {
    return std::string("Node name: bee\nReply from fd00::2: 20 bytes, time=") + rtt + "ms\n";
}

// Loss is printed with one decimal, and zero transmitted gives 0.0 instead of dividing by zero.
// The rtt line appears only when rtt is given, and the block ends with an extra blank line.
std::string stats_block(int transmitted, int received, int time_ms, const char* rtt = nullptr) {
    const double loss = transmitted == 0 ? 0.0 : 100.0 * (transmitted - received) / transmitted;
    std::string text = "\n--- fd00::2 ping statistics ---\n" + std::to_string(transmitted) + " packets transmitted, " +
                       std::to_string(received) + " received, " + fmt::format("{:.1f}", loss) +
                       "% packet loss, time " + std::to_string(time_ms) + "ms\n";
    if (rtt) text += std::string("rtt min/avg/max/mdev = ") + rtt + " ms\n";
    return text + "\n";
}

// running_after is RUNNING as the loop left it, read before the guard restores it. sent holds each
// query's bytes, pauses each interval waited, and left the script events never consumed.
struct ScriptedRun {
    probekit::platform::Result<void> result;
    std::string output;
    bool running_after = true;
    std::vector<std::vector<std::uint8_t>> sent;
    std::vector<std::chrono::nanoseconds> pauses;
    std::size_t left = 0;
};

// interval and timeout are both 1 s, so each query takes 1 s of wait when unanswered plus a 1 s
// pause. The statistics time includes the final pause.
ScriptedRun run_script(std::deque<NodeinfoEvent> script, std::optional<std::uint32_t> count,
                       const char* word = "name") {
    ScriptedNodeinfoChannel channel(std::move(script));
    PingConfig config;
    config.nodeinfo_opt = word;
    config.interval = 1s;
    config.timeout = 1s;
    config.count = count;
    ScriptedRun run;
    {
        // RUNNING is read inside the guard's scope so a scripted Ctrl-C is seen before the guard
        // puts the old value back.
        const RunningGuard guard;
        run.output = capture([&](std::FILE* out) { run.result = run_nodeinfo(channel, kPeer, config, out); });
        run.running_after = probekit::common::signal::RUNNING().load();
    }
    run.sent = channel.sent;
    run.pauses = channel.pauses;
    run.left = channel.left();
    return run;
}

TEST(Ping6NodeinfoScripted, CountsOnlyTheAnswerToEachQuery) {
    // The loop's own query, looped back.
    const ByteVec own_query = concat({{139, 0, 0, 0, 0, 2, 0, 0}, ByteVec(16, 0)});
    struct Case {
        const char* name;
        std::uint32_t count;
        std::deque<NodeinfoEvent> script;
        std::string body;   // between the title and the statistics block
        std::string stats;
    };
    // "answered": query 1 is answered at 1.5 ms, its pause ends at 1001.5 ms and its answer comes
    // at 1004 ms, an RTT of 2.5 ms. The last pause brings the total to 2004.
    const Case cases[] = {
        {"answered", 2, {datagram(1500us, bee()), datagram(1002500us, bee())},
         bee_reply("1.500") + bee_reply("2.500"), stats_block(2, 2, 2004, "1.500/2.000/2.500/0.500")},
        // Each wait lasts -W from its send, then the pause follows.
        {"silent", 2, {}, "", stats_block(2, 0, 4000)},
        // The first answer comes after -W: the second wait reads it first,
        // as the answer to another query, and goes on to its own.
        {"late", 2, {datagram(1500ms, bee(), 1), datagram(501ms, bee())}, bee_reply("1.000"),
         stats_block(2, 1, 3001, "1.000/1.000/1.000/0.000")},
        // The copy of the first answer waits in the socket for the second query.
        {"duplicate", 2, {datagram(1ms, bee()), datagram(0ms, bee(), 1), datagram(1002ms, bee())},
         bee_reply("1.000") + bee_reply("2.000"), stats_block(2, 2, 2003, "1.000/1.500/2.000/0.500")},
        // Foreign datagrams neither count nor end the wait.
        {"foreign",
         1,
         {datagram(100us, own_query), datagram(100us, {129, 0, 0, 0, 0x12, 0x34, 0, 1}),
          datagram(100us, nodeinfo_reply(2, {'e', 'v', 'i', 'l'}), std::nullopt),
          datagram(100us, nodeinfo_reply(2, {'e', 'v', 'i', 'l'}), 1), datagram(600us, bee())},
         bee_reply("1.000"), stats_block(1, 1, 1001, "1.000/1.000/1.000/0.000")},
        // Too short for query type and flags, or for the whole nonce.
        {"damaged",
         1,
         {datagram(100us, {140, 0, 0, 0}, std::nullopt), datagram(100us, {140, 0, 0, 0, 0, 2, 0, 0, 1, 2, 3}),
          datagram(100us, nodeinfo_reply(2, {}, 15)), datagram(700us, bee())},
         bee_reply("1.000"), stats_block(1, 1, 1001, "1.000/1.000/1.000/0.000")},
        {"sender not IPv6", 1, {datagram(3ms, bee(), 0, std::nullopt)},
         "Node name: bee\nReply from unknown: 20 bytes, time=3.000ms\n", stats_block(1, 1, 1003,
                                                                                    "3.000/3.000/3.000/0.000")},
        // A failed send still counts toward -c and pauses; nothing is read for it.
        {"send fails", 2, {event(NodeinfoEvent::SendFailure)}, "", stats_block(1, 0, 3000)},
        // A failed read ends the wait at once; the answer behind it is late.
        {"read fails", 1, {event(NodeinfoEvent::Failure, 200us), datagram(800us, bee())}, "",
         stats_block(1, 0, 1000)},
    };
    for (const auto& c : cases) {
        const ScriptedRun run = run_script(c.script, c.count);
        ASSERT_TRUE(run.result.has_value()) << c.name << ": " << run.result.error().message();
        EXPECT_EQ(run.output, kTitle + c.body + c.stats) << c.name;
        // Every case pauses once per query, whether the send or read failed or not.
        EXPECT_EQ(run.pauses, std::vector<std::chrono::nanoseconds>(c.count, 1s)) << c.name;
    }
}

// "ipv4-all" asks for query type 1. Nonces run FIRST_NONCE, FIRST_NONCE+1, … one per query.
TEST(Ping6NodeinfoScripted, EachQueryCarriesAFreshNonce) {
    const ScriptedRun run = run_script({}, 3, "ipv4-all");
    ASSERT_EQ(run.sent.size(), 3u);
    for (std::size_t i = 0; i < run.sent.size(); ++i) {
        const auto expected = probekit::platform::build_nodeinfo_query(1, 0, ScriptedNodeinfoChannel::FIRST_NONCE + i);
        EXPECT_EQ(run.sent[i], ByteVec(expected.begin(), expected.end())) << i;
    }
}

// The run stops on the first datagram. No pause is taken and no statistics are printed, and the
// second event is never consumed (left == 1).
TEST(Ping6NodeinfoScripted, DatagramShorterThanHeaderEndsTheRunAtOnce) {
    const ScriptedRun run = run_script({datagram(1ms, {140, 0, 0}), datagram(1ms, bee())}, 3);
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error().message(), "Invalid ICMPv6 packet");
    EXPECT_EQ(run.output, kTitle);  // no statistics block
    EXPECT_EQ(run.sent.size(), 1u);
    EXPECT_TRUE(run.pauses.empty());
    EXPECT_EQ(run.left, 1u);
}

// "answered": the answer comes 1 ms after the send and the pause follows, 1001 ms in all.
// "silent": Ctrl-C comes at 500 ms, the wait still runs to 1 s and the pause to 2000 ms.
TEST(Ping6NodeinfoScripted, CtrlCLetsTheCycleFinishThenStops) {
    struct Case {
        const char* name;
        std::deque<NodeinfoEvent> script;
        std::string body;
        std::string stats;
    };
    const Case cases[] = {
        // The wait goes on to its answer, the pause follows, no second query.
        {"answered", {event(NodeinfoEvent::CtrlC, 500us), datagram(500us, bee())}, bee_reply("1.000"),
         stats_block(1, 1, 1001, "1.000/1.000/1.000/0.000")},
        {"silent", {event(NodeinfoEvent::CtrlC, 500ms)}, "", stats_block(1, 0, 2000)},
    };
    for (const auto& c : cases) {
        const bool before = probekit::common::signal::RUNNING().load();
        const ScriptedRun run = run_script(c.script, std::nullopt);  // no -c: only Ctrl-C ends it
        ASSERT_TRUE(run.result.has_value()) << c.name;
        EXPECT_FALSE(run.running_after) << c.name;
        // The RunningGuard in run_script must put RUNNING back after the Ctrl-C cleared it.
        EXPECT_EQ(probekit::common::signal::RUNNING().load(), before) << c.name << ": RUNNING not restored";
        EXPECT_EQ(run.output, kTitle + c.body + c.stats) << c.name;
        EXPECT_EQ(run.sent.size(), 1u) << c.name;
        EXPECT_EQ(run.pauses.size(), 1u) << c.name;
    }
}

}  // namespace

// Receive stamps: the control-message walk, the stamp's checks, its move to
// the steady clock, and a real stamped read on loopback.
#include "platform/receive_stamp.hpp"

#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <span>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace {

using namespace probekit::platform;
using namespace std::chrono_literals;
using ByteVec = std::vector<std::uint8_t>;
using probekit::test_support::concat;

// The data of an SCM_TIMESTAMPNS message, as the kernel lays out a timespec.
ByteVec stamp_data(time_t seconds, long nanoseconds) {
    const timespec ts{seconds, nanoseconds};
    const auto raw = std::as_bytes(std::span(&ts, 1));
    ByteVec out;
    for (const std::byte b : raw) out.push_back(std::to_integer<std::uint8_t>(b));
    return out;
}

// One control message: header with the given length (default: the real
// one), data, padding to the next header.
ByteVec cmsg(int level, int type, const ByteVec& data, std::size_t length = 0) {
    ByteVec out(CMSG_SPACE(data.size()), 0);
    cmsghdr h{};
    h.cmsg_len = length != 0 ? length : CMSG_LEN(data.size());
    h.cmsg_level = level;
    h.cmsg_type = type;
    std::memcpy(out.data(), &h, sizeof h);
    if (!data.empty()) std::memcpy(out.data() + CMSG_LEN(0), data.data(), data.size());
    return out;
}

TEST(ControlMessages, WholeMessagesInOrder) {
    const ByteVec first = cmsg(SOL_SOCKET, SCM_TIMESTAMPNS, ByteVec(16, 1));
    const ByteVec second = cmsg(SOL_IP, IP_TTL, ByteVec(4, 2));
    struct Case {
        const char* label;
        ByteVec control;
        std::size_t messages;
    };
    const Case cases[] = {
        {"two", concat({first, second}), 2},
        {"none", {}, 0},
        {"header cut short", ByteVec(first.begin(), first.begin() + 8), 0},
        {"second runs past the data", concat({first, ByteVec(second.begin(), second.end() - 8)}), 1},
        {"length below a header", concat({cmsg(SOL_SOCKET, SCM_TIMESTAMPNS, {}, 4), second}), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // An exact-size heap copy, so the sanitizer sees any read past the end.
        const ByteVec control = c.control;
        const auto messages = control_messages(control);
        ASSERT_EQ(messages.size(), c.messages);
        if (c.messages == 0) continue;
        EXPECT_EQ(messages[0].level, SOL_SOCKET);
        EXPECT_EQ(messages[0].type, SCM_TIMESTAMPNS);
        EXPECT_EQ(messages[0].data.size(), 16u);
        if (c.messages == 2) {
            EXPECT_EQ(messages[1].type, IP_TTL);
            EXPECT_EQ(messages[1].data.size(), 4u);
            EXPECT_EQ(messages[1].data[0], 2);
        }
    }
}

TEST(RealtimeStamp, RefusesAbsurdStamps) {
    struct Case {
        const char* label;
        ByteVec data;
        std::optional<std::chrono::nanoseconds> stamp;
    };
    const Case cases[] = {
        {"ordinary", stamp_data(1700000000, 5), 1700000000s + 5ns},
        {"the epoch", stamp_data(0, 0), 0ns},
        {"short of a timespec", ByteVec(8, 0), std::nullopt},
        {"negative seconds", stamp_data(-1, 0), std::nullopt},
        {"nanoseconds out of range", stamp_data(5, 1000000000), std::nullopt},
        {"past what nanoseconds hold", stamp_data(static_cast<time_t>(4785078848716800), 0), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(realtime_stamp(c.data), c.stamp);
    }
}

TEST(SteadyInstant, AgeOfTheStampOnTheSteadyClock) {
    const auto wall = std::chrono::system_clock::time_point(1700000000s);
    const auto steady = std::chrono::steady_clock::time_point(5000s);
    struct Case {
        std::chrono::nanoseconds stamp;
        std::chrono::steady_clock::time_point instant;
    };
    const Case cases[] = {
        {1700000000s - 1500ms, steady - 1500ms},
        {1700000000s - 1ns, steady - 1ns},
        {1700000000s, steady},
        // A stamp from the future (the wall clock was set back) counts as now.
        {1700000000s + 2s, steady},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(steady_instant(c.stamp, wall, steady), c.instant) << c.stamp.count();
    }
}

TEST(RecvStamped, TheKernelStampsOnArrivalNotOnRead) {
    auto rx = Socket::open(AF_INET, SOCK_DGRAM, 0);
    auto tx = Socket::open(AF_INET, SOCK_DGRAM, 0);
    ASSERT_TRUE(rx && tx);
    ASSERT_TRUE(rx->bind(SocketAddr::from_ip(IpAddr(*Ipv4Addr::parse("127.0.0.1")), 0)));
    auto port = local_port(*rx);
    ASSERT_TRUE(port);
    const auto to = SocketAddr::from_ip(IpAddr(*Ipv4Addr::parse("127.0.0.1")), *port);
    std::vector<std::uint8_t> buf(64);

    // Without stamps asked for: none.
    ASSERT_TRUE(tx->send_to(ByteVec{1, 2, 3}, to));
    auto plain = recv_stamped(*rx, buf);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->size, 3u);
    EXPECT_FALSE(plain->arrived);

    ASSERT_TRUE(enable_receive_stamps(*rx));
    // The kernel turns arrival stamping on in deferred work; until then it
    // stamps a datagram when it is read.
    std::this_thread::sleep_for(200ms);
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(tx->send_to(ByteVec{4, 5}, to));
    std::this_thread::sleep_for(100ms);
    SocketAddr from;
    auto stamped = recv_stamped(*rx, buf, &from);
    const auto read_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(stamped);
    EXPECT_EQ(stamped->size, 2u);
    EXPECT_EQ(buf[0], 4);
    ASSERT_TRUE(stamped->arrived);
    EXPECT_GE(*stamped->arrived, before - 1ms);
    EXPECT_LE(*stamped->arrived, read_at - 90ms);
    ASSERT_TRUE(from.ip());
    EXPECT_EQ(from.ip()->to_string(), "127.0.0.1");
}

TEST(StampedOnArrival, OnlyAStampBeforeTheReadIsOneOfTheArrival) {
    const auto read_started = std::chrono::steady_clock::time_point(5000s);
    struct Case {
        const char* label;
        std::chrono::steady_clock::time_point arrived;
        bool on_arrival;
    };
    const Case cases[] = {
        {"a millisecond before the read", read_started - 1ms, true},
        {"just before the read", read_started - 1ns, true},
        {"at the read", read_started, false},
        {"stamped by the read", read_started + 20us, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(stamped_on_arrival(c.arrived, read_started), c.on_arrival);
    }
}

TEST(AwaitArrivalStamps, ConfirmsStampingOverLoopback) {
    // A socket of this test holds stamping on, so the check ends with its
    // first datagram; the budget leaves room for a loaded machine.
    auto holder = Socket::open(AF_INET, SOCK_DGRAM, 0);
    ASSERT_TRUE(holder);
    ASSERT_TRUE(enable_receive_stamps(*holder));
    EXPECT_TRUE(await_arrival_stamps(2s));
}

TEST(AwaitArrivalStamps, GivesUpAtOnceWithoutLoopback) {
    bool entered = false;
    bool confirmed = true;
    std::chrono::steady_clock::duration took{};
    // A fresh network namespace has lo down: nothing local can be reached.
    std::thread worker([&] {
        if (::unshare(CLONE_NEWNET) != 0) return;
        entered = true;
        const auto start = std::chrono::steady_clock::now();
        confirmed = await_arrival_stamps(10s);
        took = std::chrono::steady_clock::now() - start;
    });
    worker.join();
    if (!entered) PROBEKIT_CANNOT_RUN("no network namespace of its own for this test");
    EXPECT_FALSE(confirmed);
    EXPECT_LT(took, 5s);
}

TEST(EnableReceiveStamps, FailsOnlyWhenTheSocketRefuses) {
    auto udp = Socket::open(AF_INET, SOCK_DGRAM, 0);
    ASSERT_TRUE(udp);
    EXPECT_TRUE(enable_receive_stamps(*udp));
    Socket closed;
    EXPECT_FALSE(enable_receive_stamps(closed));
}

}  // namespace

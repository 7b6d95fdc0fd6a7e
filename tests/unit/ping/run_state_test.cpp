#include "ping/run_state.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace {

using namespace probekit::ping;
using namespace std::chrono_literals;
using probekit::test_support::capture;

struct SummaryCase {
    const char* what;
    std::uint32_t transmitted;
    std::vector<double> rtts;
    std::uint32_t errors;
    bool started;
    std::string expected;
};

const std::string kHead = "\n--- host.test ping statistics ---\n";

TEST(PingStatsSummary, Blocks) {
    const SummaryCase cases[] = {
        {"four answered", 4, {1, 2, 3, 4}, 0, true,
         kHead + "4 packets transmitted, 4 received, 0.0% packet loss, time 3001ms\n"
                 "rtt min/avg/max/mdev = 1.000/2.500/4.000/1.118 ms\n\n"},
        {"one of three", 3, {5.5}, 0, true,
         kHead + "3 packets transmitted, 1 received, 66.7% packet loss, time 3001ms\n"
                 "rtt min/avg/max/mdev = 5.500/5.500/5.500/0.000 ms\n\n"},
        {"errors only", 5, {}, 2, true,
         kHead + "5 packets transmitted, 0 received, +2 errors, 100.0% packet loss, time 3001ms\n\n"},
        {"errors beside replies", 2, {0.25}, 1, true,
         kHead + "2 packets transmitted, 1 received, +1 errors, 50.0% packet loss, time 3001ms\n"
                 "rtt min/avg/max/mdev = 0.250/0.250/0.250/0.000 ms\n\n"},
        {"nothing sent", 0, {}, 0, true,
         kHead + "0 packets transmitted, 0 received, 0.0% packet loss, time 3001ms\n\n"},
        {"start never set", 1, {}, 0, false,
         kHead + "1 packets transmitted, 0 received, 100.0% packet loss, time 0ms\n\n"},
        // The loss is computed in doubles: no unsigned wrap-around.
        {"more replies than requests", 1, {1, 3}, 0, true,
         kHead + "1 packets transmitted, 2 received, -100.0% packet loss, time 3001ms\n"
                 "rtt min/avg/max/mdev = 1.000/2.000/3.000/1.000 ms\n\n"},
    };
    const auto start = Clock::time_point{} + 1000h;
    const auto now = start + 3001ms + 999us;  // whole milliseconds, rounded down
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PingStats stats = PingStats::make();
        if (c.started) stats.start = start;
        stats.transmitted = c.transmitted;
        stats.errors = c.errors;
        for (double ms : c.rtts) stats.add_round_trip(ms);
        EXPECT_EQ(summary_text(stats, "host.test", now), c.expected);
    }
}

TEST(PingStatsSummary, NegativeVarianceGivesZeroDeviation) {
    PingStats stats = PingStats::make();
    stats.transmitted = 2;
    stats.received = 2;
    stats.sum = 3;
    stats.sum_squares = 4;  // 4/2 - 1.5^2 < 0
    stats.min = 1;
    stats.max = 2;
    std::string text = summary_text(stats, "x", Clock::now());
    EXPECT_NE(text.find("rtt min/avg/max/mdev = 1.000/1.500/2.000/0.000 ms\n\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("nan"), std::string::npos) << text;
}

TEST(PingStatsSummary, RoundsCorrectly) {
    // Ties in decimal are not ties in binary: 1.0005 is stored as 1.000499...
    // and 2.0005 as 2.000500...0167, so they round apart.
    PingStats stats = PingStats::make();
    stats.transmitted = 2;
    stats.add_round_trip(1.0005);
    stats.add_round_trip(2.0005);
    std::string text = summary_text(stats, "x", Clock::now());
    EXPECT_NE(text.find("= 1.000/1.501/2.001/0.500 ms"), std::string::npos) << text;
}

TEST(PingStats, InitialValues) {
    PingStats stats = PingStats::make();
    EXPECT_FALSE(stats.start.has_value());
    EXPECT_TRUE(stats.sent_times.empty());
    EXPECT_EQ(stats.sum, 0);
    EXPECT_EQ(stats.sum_squares, 0);
    EXPECT_EQ(stats.min, std::numeric_limits<double>::max());
    EXPECT_EQ(stats.max, -std::numeric_limits<double>::max());
    EXPECT_EQ(stats.transmitted, 0u);
    EXPECT_EQ(stats.received, 0u);
    EXPECT_EQ(stats.errors, 0u);
}

TEST(PingStats, RepliesCountOncePerSentRequest) {
    PingStats stats = PingStats::make();
    stats.record_sent_time(7);
    stats.record_sent_time(7);  // a wrapped sequence number replaces the older send
    stats.record_sent_time(8);
    EXPECT_EQ(stats.transmitted, 3u);
    EXPECT_EQ(stats.sent_times.size(), 2u);

    const auto sent = stats.sent_times.at(7);
    auto rtt = stats.account_reply(7, sent + 1500us);
    ASSERT_TRUE(rtt.has_value());
    EXPECT_DOUBLE_EQ(*rtt, 1.5);
    EXPECT_FALSE(stats.account_reply(7, sent + 2ms).has_value()) << "duplicate reply counted";
    EXPECT_FALSE(stats.account_reply(9, sent + 2ms).has_value()) << "reply to a request never sent";
    EXPECT_EQ(stats.received, 1u);
    EXPECT_DOUBLE_EQ(stats.sum, 1.5);
    EXPECT_DOUBLE_EQ(stats.sum_squares, 2.25);
    EXPECT_DOUBLE_EQ(stats.min, 1.5);
    EXPECT_DOUBLE_EQ(stats.max, 1.5);
    EXPECT_EQ(stats.sent_times.count(7), 0u);
    EXPECT_EQ(stats.sent_times.count(8), 1u);
}

TEST(PingStats, ElapsedMilliseconds) {
    EXPECT_DOUBLE_EQ(elapsed_ms(2s + 250ms), 2250.0);
    EXPECT_DOUBLE_EQ(elapsed_ms(1ns), 1e-6);
    EXPECT_DOUBLE_EQ(elapsed_ms(0ns), 0.0);
}

TEST(PingStats, PrintSummaryWritesTheBlock) {
    PingStats stats = PingStats::make();
    stats.start = Clock::now();
    stats.transmitted = 1;
    stats.add_round_trip(0.5);
    const std::string text = capture([&](std::FILE* out) { print_summary(stats, "192.0.2.1", out); });
    EXPECT_EQ(text.rfind("\n--- 192.0.2.1 ping statistics ---\n1 packets transmitted, 1 received, 0.0% packet loss, time ",
                         0),
              0u)
        << text;
    EXPECT_TRUE(text.ends_with("ms\nrtt min/avg/max/mdev = 0.500/0.500/0.500/0.000 ms\n\n")) << text;
}

}  // namespace

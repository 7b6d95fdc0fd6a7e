/*
 * Checks the statistics kept over a ping run: round-trip accounting, the text of the summary
 * block, the count and deadline stop test, and the per-run memo of names for addresses. The stop
 * tests change the shared RUNNING flag, because timeout_or_count_exit clears it when it decides to
 * stop, and they set it back to true before returning.
 */
#include "ping/run_state.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/signal.hpp"
#include "ping/output.hpp"
#include "test_support.hpp"

namespace {

using namespace probekit::ping;
using namespace std::chrono_literals;
using probekit::test_support::capture;

// One summary scenario: transmitted and errors are set directly, each round trip goes through
// add_round_trip, and started says whether stats.start is set.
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
    // Worked numbers: round trips 1 to 4 average 2.5 and their squares average 7.5, so mdev is
    // sqrt(7.5 - 6.25) = 1.118; one reply of three is 66.7% loss; no transmissions show 0.0%
    // instead of dividing by zero; "+N errors" appears only when errors is nonzero, and the rtt
    // line only when something was received.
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
        // With start left unset the summary reports time 0ms, as the case "start never set"
        // expects.
        if (c.started) stats.start = start;
        stats.transmitted = c.transmitted;
        stats.errors = c.errors;
        // add_round_trip also counts each reply as received, so received equals the number of
        // round trips given.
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
    // The average is 3/2 = 1.5 and the mean square is 2, so the variance comes out at -0.25; the
    // summary must show a zero deviation instead of the nan a square root would give.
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
    // The mean, 1.5005 in decimal, prints as 1.501, and each value lies 0.5 from it, so mdev
    // prints as 0.500.
    EXPECT_NE(text.find("= 1.000/1.501/2.001/0.500 ms"), std::string::npos) << text;
}

// Whatever the first round trip is, fresh statistics take it as both
// extremes: the starting extremes must lose to any value.
TEST(PingStats, FirstRoundTripIsBothExtremes) {
    // The values include 0 and a large one, so neither a starting minimum of 0 nor a small
    // starting maximum would pass.
    for (double ms : {0.0, 0.001, 5.5, 1e6}) {
        SCOPED_TRACE(ms);
        PingStats stats = PingStats::make();
        stats.add_round_trip(ms);
        EXPECT_EQ(stats.min, ms);
        EXPECT_EQ(stats.max, ms);
        EXPECT_EQ(stats.sum, ms);
        EXPECT_EQ(stats.sum_squares, ms * ms);
        EXPECT_EQ(stats.received, 1u);
        // add_round_trip touches only the reply side; transmitted, errors and sent_times stay
        // untouched.
        EXPECT_EQ(stats.transmitted, 0u);
        EXPECT_EQ(stats.errors, 0u);
        EXPECT_TRUE(stats.sent_times.empty());
    }
}

TEST(PingStats, RepliesCountOncePerSentRequest) {
    PingStats stats = PingStats::make();
    // record_sent_time counts every call as transmitted but keys sent_times by sequence number, so
    // three calls leave two entries.
    stats.record_sent_time(7);
    stats.record_sent_time(7);  // a wrapped sequence number replaces the older send
    stats.record_sent_time(8);
    EXPECT_EQ(stats.transmitted, 3u);
    EXPECT_EQ(stats.sent_times.size(), 2u);

    const auto sent = stats.sent_times.at(7);
    // account_reply looks up the send time, removes the entry and returns the round trip in
    // milliseconds, so 1500 µs gives 1.5. A second reply for 7, or a reply for an unknown
    // sequence, finds no entry, returns nothing and changes no totals.
    auto rtt = stats.account_reply(7, sent + 1500us);
    ASSERT_TRUE(rtt.has_value());
    EXPECT_DOUBLE_EQ(*rtt, 1.5);
    EXPECT_FALSE(stats.account_reply(7, sent + 2ms).has_value()) << "duplicate reply counted";
    EXPECT_FALSE(stats.account_reply(9, sent + 2ms).has_value()) << "reply to a request never sent";
    EXPECT_EQ(stats.received, 1u);
    EXPECT_DOUBLE_EQ(stats.sum, 1.5);
    // With one reply of 1.5, sum, min and max are all 1.5 and the sum of squares is 2.25.
    EXPECT_DOUBLE_EQ(stats.sum_squares, 2.25);
    EXPECT_DOUBLE_EQ(stats.min, 1.5);
    EXPECT_DOUBLE_EQ(stats.max, 1.5);
    EXPECT_EQ(stats.sent_times.count(7), 0u);
    EXPECT_EQ(stats.sent_times.count(8), 1u);
}

TEST(PingStats, PrintSummaryWritesTheBlock) {
    PingStats stats = PingStats::make();
    stats.start = Clock::now();
    stats.transmitted = 1;
    stats.add_round_trip(0.5);
    const std::string text = capture([&](std::FILE* out) { print_summary(out, stats, "192.0.2.1"); });
    // An rfind starting at position 0 can only match at the start, so this checks a prefix; the
    // elapsed time that follows comes from the real clock and is not fixed.
    EXPECT_EQ(text.rfind("\n--- 192.0.2.1 ping statistics ---\n1 packets transmitted, 1 received, 0.0% packet loss, time ",
                         0),
              0u)
        << text;
    EXPECT_TRUE(text.ends_with("ms\nrtt min/avg/max/mdev = 0.500/0.500/0.500/0.000 ms\n\n")) << text;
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
    // A zero deadline means none, as the unlimited case shows after 1000 s. The count stops once
    // transmitted reaches it, so a count of 0 stops at once, and the largest count must not stop
    // one short.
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
    auto& running = probekit::common::signal::RUNNING();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        running.store(true);
        PingConfig config;
        config.count = c.count;
        config.deadline = c.deadline;
        // Elapsed time is simulated by moving the configured start time back instead of waiting.
        config.starttime = std::chrono::steady_clock::now() - c.elapsed;
        PingStats stats = PingStats::make();
        stats.transmitted = c.transmitted;
        EXPECT_EQ(timeout_or_count_exit(config, stats), c.stops);
        // Whenever the call decides to stop, it also clears RUNNING.
        EXPECT_EQ(running.load(), !c.stops);
    }
    // Leaves RUNNING set for the tests that run after this one.
    running.store(true);
}

// A record that never passed start-up has no start time: its deadline counts
// from the run's own start instead of ending the process.
TEST(StopTest, DeadlineWithoutStartTimeCountsFromTheRun) {
    auto& running = probekit::common::signal::RUNNING();
    for (auto [elapsed, stops] : {std::pair{0s, false}, std::pair{2s, true}}) {
        running.store(true);
        PingConfig config;
        config.deadline = 1s;
        PingStats stats = PingStats::make();
        // Only the statistics carry a start time here; 2 s past it exceeds the 1 s deadline, and 0
        // s does not.
        stats.start = Clock::now() - elapsed;
        EXPECT_EQ(timeout_or_count_exit(config, stats), stops);
    }
    running.store(true);
}

// ---- run state -----------------------------------------------

TEST(NameMemo, LooksUpOnceWhileThereIsRoom) {
    PingConfig numeric;
    numeric.numeric_only = true;
    PingRunState numeric_run;
    numeric_run.dns_cache["192.0.2.7"] = "router.test";
    // Numeric mode returns the address text even though the memo holds a name for it, and it adds
    // nothing to the memo.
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
    // 999 entries leave room for exactly one more before the memo holds 1000.
    for (int i = 0; i < 999; ++i) run.dns_cache[fmt::format("entry-{}", i)] = "x";
    EXPECT_EQ(run.get_hostname_cached(config, "late-1"), "late-1");
    EXPECT_EQ(run.dns_cache.size(), 1000u) << "the thousandth entry fits";
    // Once the memo is full, a new name is still returned but not stored.
    EXPECT_EQ(run.get_hostname_cached(config, "late-2"), "late-2");
    EXPECT_EQ(run.dns_cache.size(), 1000u);
    EXPECT_EQ(run.dns_cache.count("late-2"), 0u);
    EXPECT_EQ(run.dns_cache.at("entry-0"), "x") << "nothing is evicted";
}

}  // namespace

/*
 * Pins down three conversions from std::chrono::nanoseconds, case by case: to a millisecond
 * double, to a timeval used as a limit, and to a timespec. to_millis and to_timespec clamp
 * negative spans to zero. to_timeval_limit keeps a negative limit negative and never lets a
 * positive one become zero.
 */
#include "platform/duration.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;
using probekit::platform::to_millis;
using probekit::platform::to_timespec;
using probekit::platform::to_timeval_limit;

TEST(ToMillis, KeepsTheFractionToTheNanosecond) {
    struct Case {
        std::chrono::nanoseconds span;
        double ms;
    };
    // Both negative spans give 0.0, including one a nanosecond past a whole second. 1 ns is 1e-6
    // ms, so the fraction is kept rather than rounded to whole milliseconds.
    const Case cases[] = {
        {0ns, 0.0},
        {1ns, 1e-6},
        {1500us, 1.5},
        {2s + 250ms, 2250.0},
        {2s + 3456789ns, 2003.456789},
        // Whole seconds summed apart: a day's span keeps its nanoseconds.
        {24h + 1ns, 86400000.000001},
        {-1ms, 0.0},
        {-2s - 1ns, 0.0},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(to_millis(c.span), c.ms) << c.span.count();
}

TEST(ToTimevalLimit, NeverTurnsALimitIntoNoLimit) {
    struct Case {
        std::chrono::nanoseconds limit;
        long sec, usec;
    };
    // Microseconds are truncated, not rounded: 1001 ns gives 1 and 2 s + 999999999 ns gives
    // 999999. The exception is a positive limit under one microsecond, which becomes 1 µs. 0 stays
    // 0.
    const Case cases[] = {
        {0ns, 0, 0},               // no limit stays no limit
        {1ns, 0, 1},               // below a microsecond would read as none
        {999ns, 0, 1},
        {1us, 0, 1},
        {1001ns, 0, 1},
        {1500ms, 1, 500000},
        {3s, 3, 0},
        {2s + 999999999ns, 2, 999999},
        {-1s, -1, 0},              // stays negative: never "no limit"
    };
    // The nanosecond count is streamed into each failure so a mismatch names its case.
    for (const auto& c : cases) {
        const timeval tv = to_timeval_limit(c.limit);
        EXPECT_EQ(tv.tv_sec, c.sec) << c.limit.count();
        EXPECT_EQ(tv.tv_usec, c.usec) << c.limit.count();
    }
}

TEST(ToTimespec, SplitsSecondsAndNeverGoesNegative) {
    struct Case {
        std::chrono::nanoseconds span;
        long sec, nsec;
    };
    // -5 ms gives 0 in both fields. tv_nsec stays below one second, as 2 s + 999999999 ns
    // splitting into 2 and 999999999 shows.
    const Case cases[] = {
        {0ns, 0, 0}, {1ns, 0, 1}, {1s, 1, 0}, {2s + 999999999ns, 2, 999999999}, {-5ms, 0, 0},
    };
    for (const auto& c : cases) {
        const timespec ts = to_timespec(c.span);
        EXPECT_EQ(ts.tv_sec, c.sec) << c.span.count();
        EXPECT_EQ(ts.tv_nsec, c.nsec) << c.span.count();
    }
}

}  // namespace

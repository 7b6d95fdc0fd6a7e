// Numbers of one echo run and the statistics block that closes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace probekit::ping {

using Clock = std::chrono::steady_clock;

struct PingStats {
    std::optional<Clock::time_point> start;
    std::map<std::uint16_t, Clock::time_point> sent_times;  // requests not answered yet
    double sum = 0;
    double sum_squares = 0;
    double min = std::numeric_limits<double>::max();
    double max = -std::numeric_limits<double>::max();
    std::uint32_t transmitted = 0;
    std::uint32_t received = 0;
    std::uint32_t errors = 0;

    // `new` of the statistics: every member at its initial value.
    static PingStats make() { return PingStats{}; }

    // Send instant of seq (replacing an older one) and transmitted + 1.
    void record_sent_time(std::uint16_t seq);
    // Takes seq out of the sent-time table and counts the reply; the round trip
    // in ms, or nothing when seq was never sent or is already answered.
    std::optional<double> account_reply(std::uint16_t seq, Clock::time_point now = Clock::now());
    // Takes seq out of the sent-time table for an ICMP error that answered it;
    // false when seq was never sent or is already answered.
    bool settle_request(std::uint16_t seq) { return sent_times.erase(seq) != 0; }
    bool awaits(std::uint16_t seq) const { return sent_times.contains(seq); }
    // Counts one round trip (ms) into the sums, extremes and received.
    void add_round_trip(double ms);
};

// Round trip in ms from a duration: whole seconds plus nanoseconds / 1e9, times 1000.
double elapsed_ms(Clock::duration elapsed);

// The statistics block as text (leading and trailing empty line included).
std::string summary_text(const PingStats& stats, std::string_view name, Clock::time_point now);

void print_summary(const PingStats& stats, std::string_view name, std::FILE* out = stdout);

}  // namespace probekit::ping

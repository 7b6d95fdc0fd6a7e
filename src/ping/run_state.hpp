// What one echo run counts and remembers while it goes, and when it stops.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ping/config.hpp"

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

    // Send instant of seq (replacing an older one) and transmitted + 1. The
    // clock is read once the table entry is made: the instant then falls
    // right before the send, not before an allocation.
    template <class Now>
    void record_sent_time(std::uint16_t seq, Now now) {
        ++transmitted;
        sent_times.try_emplace(seq).first->second = now();
    }
    void record_sent_time(std::uint16_t seq) {
        record_sent_time(seq, [] { return Clock::now(); });
    }
    // Takes seq out of the sent-time table and counts the reply; the round trip
    // in ms, or nothing when seq was never sent or is already answered.
    std::optional<double> account_reply(std::uint16_t seq, Clock::time_point now = Clock::now());
    // Takes seq out of the sent-time table for an ICMP error that answered it;
    // false when seq was never sent or is already answered.
    bool settle_request(std::uint16_t seq) { return sent_times.erase(seq) != 0; }
    // Whether an answer to seq that arrived at `arrived` answers a request
    // still in the table: one sent no later than that. An answer that came
    // before its request left is nobody's.
    bool awaits(std::uint16_t seq, Clock::time_point arrived) const {
        auto it = sent_times.find(seq);
        return it != sent_times.end() && it->second <= arrived;
    }
    // Counts one round trip (ms) into the sums, extremes and received.
    void add_round_trip(double ms);
};

// What one run learns and remembers while it goes: the address and interface
// its socket was bound to, the reverse-name memo and the last route shown.
struct PingRunState {
    std::string local_ip;
    std::string interface_name;
    std::map<std::string, std::string> dns_cache;  // reverse-name memo, at most 1000 entries
    std::vector<std::uint8_t> last_rr_raw;         // key of the last record route looked at

    // Replaces local_ip and interface_name with what socket set-up bound to.
    void setInterfaceInfo(std::string ip, std::string name);
    // Name to print for an address text, through the dns_cache memo.
    std::string get_hostname_cached(const PingConfig& config, const std::string& address);
};

// Stop test of both engines: true (and RUNNING cleared) once the count of
// requests or the deadline is reached by now.
bool timeout_or_count_exit(const PingConfig& config, const PingStats& stats, Clock::time_point now = Clock::now());

}  // namespace probekit::ping

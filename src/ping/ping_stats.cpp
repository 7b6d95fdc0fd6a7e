/*
 * Keeps the running tallies of an echo run and turns them into its closing report.
 * record_sent_time stamps each sequence number as it goes out. account_reply matches a reply to
 * that stamp, removes the stamp and feeds the round trip to add_round_trip. summary_text derives
 * loss, average and mean deviation from those tallies, and print_summary writes that text stamped
 * with the current instant.
 */
#include "ping/ping_stats.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

#include <fmt/format.h>

#include "platform/duration.hpp"

namespace probekit::ping::ping_stats {

void PingStats::record_sent_time(std::uint16_t seq) {
    ++transmitted;
    // The table entry is made before the clock is read: the instant then
    // falls right before the send, not before an allocation.
    sent_times.try_emplace(seq).first->second = Clock::now();
}

// A reply whose seq has no stamp, because it was never sent or was already answered, returns
// nothing and changes no count, so a duplicate reply is never counted twice.
std::optional<double> PingStats::account_reply(std::uint16_t seq, Clock::time_point now) {
    auto it = sent_times.find(seq);
    if (it == sent_times.end()) return std::nullopt;
    double ms = elapsed_ms(now - it->second);
    sent_times.erase(it);
    add_round_trip(ms);
    return ms;
}

// Only the sum and the sum of squares are kept, so the summary can derive mean and deviation
// without storing each sample.
void PingStats::add_round_trip(double ms) {
    sum += ms;
    sum_squares += ms * ms;
    min = std::min(min, ms);
    max = std::max(max, ms);
    ++received;
}

double elapsed_ms(Clock::duration elapsed) {
    return platform::to_millis(elapsed);
}

std::string summary_text(const PingStats& stats, std::string_view name, Clock::time_point now) {
    double loss = 0;
    if (stats.transmitted != 0) {
        // In doubles: an unsigned difference would wrap should received ever pass transmitted.
        const double transmitted = stats.transmitted;
        loss = (transmitted - static_cast<double>(stats.received)) / transmitted * 100.0;
    }
    // Example: replies of 10, 20 and 30 ms give sum 60 and avg 20; with 4 sent, loss is (4 - 3) /
    // 4 * 100 = 25.0%.
    double avg = stats.received == 0 ? 0 : stats.sum / static_cast<double>(stats.received);

    long long time_ms = 0;
    // The time stays 0 when the start was never stamped or the clock reads no later than it.
    if (stats.start && now > *stats.start)
        time_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *stats.start).count();

    std::string text = fmt::format("\n--- {} ping statistics ---\n", name);
    fmt::format_to(std::back_inserter(text), "{} packets transmitted, {} received, ", stats.transmitted,
                   stats.received);
    if (stats.errors != 0) fmt::format_to(std::back_inserter(text), "+{} errors, ", stats.errors);
    fmt::format_to(std::back_inserter(text), "{:.1f}% packet loss, time {}ms", loss, time_ms);

    if (stats.received != 0) {
        double mdev = 0;
        // mdev is sqrt(sum_squares / received - avg²): for 10, 20 and 30 ms that is sqrt(1400 / 3
        // - 400) ≈ 8.165; a single reply leaves it 0.
        if (stats.received > 1) {
            // Rounding can leave the variance a hair below zero.
            double variance = stats.sum_squares / static_cast<double>(stats.received) - avg * avg;
            mdev = std::sqrt(std::max(variance, 0.0));
        }
        fmt::format_to(std::back_inserter(text), "\nrtt min/avg/max/mdev = {:.3f}/{:.3f}/{:.3f}/{:.3f} ms",
                       stats.min, avg, stats.max, mdev);
    }
    text += "\n\n";
    return text;
}

void print_summary(const PingStats& stats, std::string_view name, std::FILE* out) {
    std::string text = summary_text(stats, name, Clock::now());
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
}

}  // namespace probekit::ping::ping_stats

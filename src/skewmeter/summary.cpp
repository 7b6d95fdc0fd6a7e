/*
 * Collects per-answer samples into parallel vectors, tracks the smallest round trip as samples
 * arrive, and reduces them to integer means and a sample standard deviation.
 */
#include "skewmeter/summary.hpp"

#include <cmath>
#include <numeric>

namespace probekit::skewmeter {

namespace {

std::int64_t sum(const std::vector<std::int64_t>& v) { return std::accumulate(v.begin(), v.end(), std::int64_t{0}); }

std::int64_t to_i64_truncated(double v) {
    // 0/0 for a single sample: not a number counts as 0.
    if (std::isnan(v)) return 0;
    return static_cast<std::int64_t>(v);
}

}  // namespace

void SumResult::record(const Sample& s) {
    delta1_samples.push_back(s.delta1);
    delta2_samples.push_back(s.delta2);
    rtt_samples.push_back(s.rtt);
    if (!min_rtt || *min_rtt > s.rtt) min_rtt = s.rtt;
}

// Example: round trips 10, 11 and 13 give a mean of 34 / 3 = 11 and squares of 1 + 0 + 4 = 5. The
// deviation is then √(5 / 2) ≈ 1.58, truncated to 1. With no samples, every figure is 0.
Summary summarize(const SumResult& r) {
    const auto n = static_cast<std::int64_t>(r.rtt_samples.size());
    Summary s;
    if (n == 0) return s;
    // Integer division truncates toward zero.
    s.mean_rtt = sum(r.rtt_samples) / n;
    double squares = 0.0;
    for (std::int64_t rtt : r.rtt_samples) {
        const double d = static_cast<double>(rtt - s.mean_rtt);
        squares += d * d;
    }
    s.deviation = to_i64_truncated(std::sqrt(squares / static_cast<double>(n - 1)));
    s.minimum = r.min_rtt.value_or(0);
    s.mean_delta1 = sum(r.delta1_samples) / n;
    s.mean_delta2 = sum(r.delta2_samples) / n;
    return s;
}

}  // namespace probekit::skewmeter

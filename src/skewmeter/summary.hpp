// The samples of one address and the figures of its summary line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "skewmeter/answer.hpp"

namespace probekit::skewmeter {

struct SumResult {
    std::optional<std::int64_t> min_rtt;
    std::string host_text;
    std::vector<std::int64_t> delta1_samples;
    std::vector<std::int64_t> delta2_samples;
    std::vector<std::int64_t> rtt_samples;
    std::string time_format;

    void record(const Sample& s);
};

// The figures of the summary line; only for a result with samples.
struct Summary {
    std::int64_t mean_rtt = 0;
    std::int64_t deviation = 0;
    std::int64_t minimum = 0;
    std::int64_t mean_delta1 = 0;
    std::int64_t mean_delta2 = 0;
    bool operator==(const Summary&) const = default;
};
Summary summarize(const SumResult& result);

}  // namespace probekit::skewmeter

/*
 * Checks summarize against hand-worked rows built from recorded samples, naming the row on any
 * failure.
 */
#include "skewmeter/summary.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

using namespace probekit::skewmeter;

namespace {

// Records each sample into a fresh result in the order given.
SumResult result_of(std::initializer_list<Sample> samples) {
    SumResult r;
    r.host_text = "192.0.2.1";
    for (const auto& s : samples) r.record(s);
    return r;
}

}  // namespace

TEST(Summary, Arithmetic) {
    const struct {
        const char* name;
        SumResult r;
        Summary expected;
    } cases[] = {
        {"one sample", result_of({{600, -580, 20}}), {20, 0, 20, 600, -580}},
        {"deviation from the truncated mean", result_of({{0, 0, 1}, {0, 0, 2}}), {1, 1, 1, 0, 0}},
        {"truncation toward zero", result_of({{-1, -3, -1}, {-2, 0, -2}}), {-1, 1, -2, -1, -1}},
        {"zero sample lowers the minimum",
         result_of({{600, -580, 20}, {0, 0, 0}, {600, -580, 20}}),
         {13, 11, 0, 400, -386}},
        {"spread", result_of({{0, 0, 10}, {0, 0, 20}, {0, 0, 30}, {0, 0, 45}}), {26, 14, 10, 0, 0}},
    };
    // In the spread row, the third fields sum to 105 and 105/4 truncates to 26; the squared
    // distances from 26 total 669, and the root of 669/3 = 223 truncates to 14.
    for (const auto& c : cases) EXPECT_EQ(summarize(c.r), c.expected) << c.name;
}

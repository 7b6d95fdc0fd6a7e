/*
 * Tests the text skewmeter prints: the result line built from a SumResult, the local-time forms
 * that end it, and the notes about unreadable timestamp options. The std::tm values are filled in
 * by hand, including tm_gmtoff, so the expected strings do not depend on the machine's time zone
 * or clock.
 */
#include "skewmeter/output.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <initializer_list>
#include <string>

#include "test_support.hpp"

using namespace probekit::skewmeter;

namespace {

// Builds a SumResult for a fixed host with the given samples recorded in order; with no samples it
// is the unanswered case.
SumResult result_of(std::initializer_list<Sample> samples, std::string format = "ctime") {
    SumResult r;
    r.host_text = "192.0.2.1";
    r.time_format = std::move(format);
    for (const auto& s : samples) r.record(s);
    return r;
}

// tm_year counts from 1900 and tm_mon from 0, so 125 and 0 mean January 2025; tm_wday 4 gives Thu
// in the ctime form.
std::tm jan_2_2025(int hour, int min, int sec, long gmtoff = 0) {
    std::tm t{};
    t.tm_year = 125;
    t.tm_mon = 0;
    t.tm_mday = 2;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = sec;
    t.tm_wday = 4;
    t.tm_gmtoff = gmtoff;
    return t;
}

}  // namespace

TEST(Summary, ResultLines) {
    SumResult fifty = result_of({});
    for (int i = 0; i < 50; ++i) fifty.record({600, -580, 20});
    const std::tm t = jan_2_2025(3, 4, 5);
    // Fifty identical samples give mean 20, deviation 0 and minimum 20. The line opens with a
    // newline that ends the row of progress dots.
    EXPECT_EQ(result_text(fifty, t), "\nhost=192.0.2.1 rtt=20(0)ms/20ms delta=600ms/-580ms Thu Jan  2 03:04:05 2025\n");
    fifty.time_format = "iso";
    EXPECT_EQ(result_text(fifty, t), "\nhost=192.0.2.1 rtt=20(0)ms/20ms delta=600ms/-580ms 2025-01-02T03:04:05+0000\n");
    EXPECT_EQ(result_text(result_of({}), t), "skewmeter: 192.0.2.1 is down\n");
}

TEST(Summary, TimeFormatsAcrossADateBoundary) {
    // before is 23:59:59 at UTC−5 and after is midnight of the next day at UTC+5:30. The iso
    // offset comes from tm_gmtoff: −5*3600 prints −0500.
    std::tm before = jan_2_2025(23, 59, 59, -5 * 3600);
    std::tm after{};
    after.tm_year = 125;
    after.tm_mon = 0;
    after.tm_mday = 3;
    after.tm_wday = 5;
    after.tm_gmtoff = 5 * 3600 + 30 * 60;
    EXPECT_EQ(format_local_time(before, "ctime"), "Thu Jan  2 23:59:59 2025");
    EXPECT_EQ(format_local_time(before, "iso"), "2025-01-02T23:59:59-0500");
    EXPECT_EQ(format_local_time(after, "ctime"), "Fri Jan  3 00:00:00 2025");
    EXPECT_EQ(format_local_time(after, "iso"), "2025-01-03T00:00:00+0530");
    std::tm year_end{};
    // year_end leaves tm_gmtoff at zero, so iso shows +0000; tm_mon 11 is December, the last
    // month.
    year_end.tm_year = 124;
    year_end.tm_mon = 11;
    year_end.tm_mday = 31;
    year_end.tm_hour = 23;
    year_end.tm_min = 59;
    year_end.tm_sec = 59;
    year_end.tm_wday = 2;
    EXPECT_EQ(format_local_time(year_end, "ctime"), "Tue Dec 31 23:59:59 2024");
    EXPECT_EQ(format_local_time(year_end, "iso"), "2024-12-31T23:59:59+0000");
}

TEST(Output, OptionNotes) {
    // Flags are printed in lowercase hex with a 0x prefix and no padding: 0 gives 0x0, 15 gives
    // 0xf.
    const struct {
        OptionNote note;
        const char* text;
    } cases[] = {
        {{.kind = OptionNote::Kind::TooShort}, "Invalid timestamp option: too short\n"},
        {{.kind = OptionNote::Kind::UnknownFlag, .flag = 0}, "Unknown timestamp flag: 0x0\n"},
        {{.kind = OptionNote::Kind::UnknownFlag, .flag = 0xf}, "Unknown timestamp flag: 0xf\n"},
    };
    // capture hands the lambda a stream and returns what was written to it, so each note is
    // compared whole, newline included.
    for (const auto& c : cases)
        EXPECT_EQ(probekit::test_support::capture([&](std::FILE* f) { print_option_note(f, c.note); }), c.text);
}

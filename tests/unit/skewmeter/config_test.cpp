/*
 * Checks how SkewmeterConfig::try_from_args turns command-line words into either a configuration
 * or a refusal. Each case goes through parse, which puts a program path in front as argv[0]. A
 * successful parse has its fields compared; a refusal has the Outcome's text, stream and exit
 * status compared. Help and version requests come back on the error side with status 0, so they
 * are checked the same way as refusals.
 */
#include "skewmeter/config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.hpp"

namespace cli = probekit::platform::cli;
using namespace probekit::skewmeter;
using probekit::test_support::expect_outcome;

namespace {

std::expected<SkewmeterConfig, cli::Outcome> parse(std::vector<std::string> args) {
    // try_from_args is handed a full argv with the program path first, so the cases list only the
    // words after it.
    args.insert(args.begin(), "/usr/sbin/pkskew");
    return SkewmeterConfig::try_from_args(args);
}

const std::string kTry = "\n\nFor more information, try '--help'.\n";
const std::string kUsage = "\n\nUsage: pkskew [OPTIONS] <DESTINATION>\n\nFor more information, try '--help'.\n";

}  // namespace

struct ConfigCase {
    std::vector<std::string> args;
    bool ip_timestamp;
    bool three_timestamps;
    std::string time_format;
};

TEST(SkewmeterConfig, OptionsAndTheirInteplay) {
    // Each row gives the arguments, then the expected ip_timestamp, three_timestamps and
    // time_format. The rows show that -1 alone also turns on ip_timestamp, that -I yields iso even
    // after an explicit -T ctime, and that -T takes an attached value placed after the
    // destination.
    const ConfigCase cases[] = {
        {{"h"}, false, false, "ctime"},
        {{"-o", "h"}, true, false, "ctime"},
        {{"-1", "h"}, true, true, "ctime"},
        {{"-o1", "h"}, true, true, "ctime"},
        {{"-T", "iso", "h"}, false, false, "iso"},
        {{"-I", "-T", "ctime", "h"}, false, false, "iso"},
        {{"h", "-Tctime"}, false, false, "ctime"},
    };
    for (const auto& c : cases) {
        auto r = parse(c.args);
        // The ASSERT ends the case before r is dereferenced below; on failure the refusal text is
        // printed to show why.
        ASSERT_TRUE(r.has_value()) << ::testing::PrintToString(c.args) << (r ? "" : r.error().text);
        EXPECT_EQ(r->destination, "h");
        EXPECT_EQ(r->ip_timestamp, c.ip_timestamp) << ::testing::PrintToString(c.args);
        EXPECT_EQ(r->three_timestamps, c.three_timestamps) << ::testing::PrintToString(c.args);
        EXPECT_EQ(r->time_format, c.time_format) << ::testing::PrintToString(c.args);
    }
}

struct OutcomeCase {
    std::vector<std::string> args;
    std::string text;
    int status;
};

TEST(SkewmeterConfig, RefusalsAndAnswers) {
    const std::vector<OutcomeCase> cases = {
        {{"-V"}, "pkskew from probekit 1.0.0\n", 0},
        {{}, "error: the following required arguments were not provided:\n  <DESTINATION>" + kUsage, 2},
        {{"-T", "utc", "h"},
         "error: invalid value 'utc' for '-T <TIME_FORMAT>'\n  [possible values: ctime, iso]" + kTry,
         2},
        {{"--time-format=iso", "h"}, "error: unexpected argument '--time-format' found" + kUsage, 2},
        {{"-o", "-o", "h"}, "error: the argument '-o' cannot be used multiple times" + kUsage, 2},
    };
    // Status 0 (the version answer) is expected on standard output, and every refusal, with status
    // 2, on standard error.
    for (const auto& c : cases)
        expect_outcome(parse(c.args), c.text, c.status == 0 ? cli::Stream::Stdout : cli::Stream::Stderr, c.status,
                       ::testing::PrintToString(c.args));
}

TEST(SkewmeterConfig, HelpShowsTheTimeFormats) {
    auto r = parse({"-h"});
    // -h yields the error side, not a config, yet with status 0; only the -T line of the help text
    // is pinned.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, 0);
    EXPECT_NE(r.error().text.find("  -T <TIME_FORMAT>  Specify display time format, ctime is the default "
                                  "[default: ctime] [possible values: ctime, iso]\n"),
              std::string::npos)
        << r.error().text;
}

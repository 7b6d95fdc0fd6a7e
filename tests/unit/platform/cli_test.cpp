#include "platform/cli.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace cli = probekit::platform::cli;
using cli::Arg;
using probekit::test_support::expect_outcome;
using probekit::test_support::expect_result;

namespace {

// A small tool exercising every kind of row.
cli::Command sample() {
    cli::Command cmd;
    cmd.name = "tool";
    cmd.version = "from probekit 1.0.0";
    cmd.about = "Does things";
    cmd.arg(Arg::positional("target", "TARGET", "Where to go").mandatory())
        .arg(Arg::positional("extra", "EXTRA", "More places").many())
        .arg(Arg::option("count", 'c', "COUNT", "How many").parsed_by(cli::int_range(0, 10)).defaults_to("3"))
        .arg(Arg::flag("numeric", 'n', "Numbers only"))
        .arg(Arg::flag("quiet", 'q', "Say less"))
        .arg(Arg::option("mode", 'M', "MODE", "Mode").one_of({"fast", "slow", "slower"}))
        .arg(Arg::option("name", 0, "NAME", "A name").long_form("name").under("Naming"))
        .arg(Arg::flag("loud", 'l', "Say more").long_form("loud").under("Naming").conflicts({"quiet", "numeric"}))
        .arg(Arg::option("user", 'u', "USER", "Run as").needs({"group"}))
        .arg(Arg::option("group", 'g', "GROUP", "Group"));
    return cmd;
}

struct Case {
    std::vector<std::string> argv;
    std::string text;
    cli::Stream stream;
    int status;
};

constexpr auto kErr = cli::Stream::Stderr;
void expect_refusal(const cli::Command& cmd, const Case& c) {
    expect_outcome(cli::parse(cmd, c.argv), c.text, c.stream, c.status, ::testing::PrintToString(c.argv));
}

const std::string kUsage = "\n\nUsage: tool [OPTIONS] <TARGET> [EXTRA]...\n\nFor more information, try '--help'.\n";
const std::string kTry = "\n\nFor more information, try '--help'.\n";

const std::string kHelp =
    "Does things\n"
    "\n"
    "Usage: tool [OPTIONS] <TARGET> [EXTRA]...\n"
    "\n"
    "Arguments:\n"
    "  <TARGET>    Where to go\n"
    "  [EXTRA]...  More places\n"
    "\n"
    "Options:\n"
    "  -c <COUNT>     How many [default: 3]\n"
    "  -n             Numbers only\n"
    "  -q             Say less\n"
    "  -M <MODE>      Mode [possible values: fast, slow, slower]\n"
    "  -u <USER>      Run as\n"
    "  -g <GROUP>     Group\n"
    "  -h, --help     Print help\n"
    "  -V, --version  Print version\n"
    "\n"
    "Naming:\n"
    "      --name <NAME>  A name\n"
    "  -l, --loud         Say more\n";

}  // namespace

TEST(Cli, OutcomesAreExactBytes) {
    const std::vector<Case> cases = {
        {{"/usr/local/bin/tool", "--help"}, kHelp, cli::Stream::Stdout, 0},
        {{"tool", "-nh"}, kHelp, cli::Stream::Stdout, 0},
        {{"tool", "-V"}, "tool from probekit 1.0.0\n", cli::Stream::Stdout, 0},
        {{"tool", "--version"}, "tool from probekit 1.0.0\n", cli::Stream::Stdout, 0},
        // Help and version answer at once, before later arguments are looked at...
        {{"tool", "-h", "--bogus"}, kHelp, cli::Stream::Stdout, 0},
        // ...but after the earlier ones.
        {{"tool", "--bogus", "-h"}, "error: unexpected argument '--bogus' found" + kUsage, kErr, 2},
        {{"tool", "-x"}, "error: unexpected argument '-x' found" + kUsage, kErr, 2},
        {{"tool", "-nx"}, "error: unexpected argument '-x' found" + kUsage, kErr, 2},
        {{"tool", "-n\xc3\xa9"}, "error: unexpected argument '-\xc3\xa9' found" + kUsage, kErr, 2},
        {{"tool", "--bogus=1"}, "error: unexpected argument '--bogus' found" + kUsage, kErr, 2},
        {{"tool", "-1"}, "error: unexpected argument '-1' found" + kUsage, kErr, 2},
        {{"tool", "--loud=yes", "t"},
         "error: unexpected value 'yes' for '--loud' found; no more were expected" + kUsage, kErr, 2},
        {{"tool", "-n", "t", "-n"}, "error: the argument '-n' cannot be used multiple times" + kUsage, kErr, 2},
        {{"tool", "-nn", "t"}, "error: the argument '-n' cannot be used multiple times" + kUsage, kErr, 2},
        {{"tool", "-c1", "t", "-c", "2"},
         "error: the argument '-c <COUNT>' cannot be used multiple times" + kUsage, kErr, 2},
        {{"tool", "--name", "a", "--name=b", "t"},
         "error: the argument '--name <NAME>' cannot be used multiple times" + kUsage, kErr, 2},
        {{"tool", "-q", "--loud", "t"}, "error: the argument '-q' cannot be used with '--loud'" + kUsage, kErr, 2},
        {{"tool", "-l", "-q", "-n", "t"},
         "error: the argument '--loud' cannot be used with:\n  -q\n  -n" + kUsage, kErr, 2},
        {{"tool"}, "error: the following required arguments were not provided:\n  <TARGET>" + kUsage, kErr, 2},
        {{"tool", "-u", "me", "t"},
         "error: the following required arguments were not provided:\n  -g <GROUP>" + kUsage, kErr, 2},
        {{"tool", "t", "-c"}, "error: a value is required for '-c <COUNT>' but none was supplied" + kTry, kErr, 2},
        {{"tool", "t", "-nc"}, "error: a value is required for '-c <COUNT>' but none was supplied" + kTry, kErr, 2},
        // A separate argument that looks like an option is parsed as one, not taken as the value.
        {{"tool", "t", "-c", "-1"}, "error: unexpected argument '-1' found" + kUsage, kErr, 2},
        {{"tool", "t", "--name", "--bogus=1"}, "error: unexpected argument '--bogus' found" + kUsage, kErr, 2},
        {{"tool", "t", "-c", "-n"},
         "error: a value is required for '-c <COUNT>' but none was supplied" + kTry, kErr, 2},
        {{"tool", "t", "-c", "--help"},
         "error: a value is required for '-c <COUNT>' but none was supplied" + kTry, kErr, 2},
        {{"tool", "t", "-c", "--"},
         "error: a value is required for '-c <COUNT>' but none was supplied" + kTry, kErr, 2},
        {{"tool", "t", "--name"},
         "error: a value is required for '--name <NAME>' but none was supplied" + kTry, kErr, 2},
        {{"tool", "t", "-c-1"}, "error: invalid value '-1' for '-c <COUNT>': -1 is not in 0..=10" + kTry, kErr, 2},
        {{"tool", "t", "-c", "11"}, "error: invalid value '11' for '-c <COUNT>': 11 is not in 0..=10" + kTry, kErr, 2},
        {{"tool", "t", "-c", "+011"},
         "error: invalid value '+011' for '-c <COUNT>': 11 is not in 0..=10" + kTry, kErr, 2},
        {{"tool", "t", "-c="},
         "error: invalid value '' for '-c <COUNT>': cannot parse integer from empty string" + kTry, kErr, 2},
        {{"tool", "t", "-c", "1x"},
         "error: invalid value '1x' for '-c <COUNT>': invalid digit found in string" + kTry, kErr, 2},
        {{"tool", "t", "-M", "quick"},
         "error: invalid value 'quick' for '-M <MODE>'\n  [possible values: fast, slow, slower]" + kTry, kErr, 2},
        {{"tool", "t", "-M", "slo"},
         "error: invalid value 'slo' for '-M <MODE>'\n  [possible values: fast, slow, slower]\n\n"
         "  tip: a similar value exists: 'slow'" + kTry,
         kErr, 2},
        {{"tool", "t", "-M", "Fast"},
         "error: invalid value 'Fast' for '-M <MODE>'\n  [possible values: fast, slow, slower]\n\n"
         "  tip: a similar value exists: 'fast'" + kTry,
         kErr, 2},
        // Value errors come in argument order, before the checks made after parsing.
        {{"tool", "-q", "-l", "-c", "99"},
         "error: invalid value '99' for '-c <COUNT>': 99 is not in 0..=10" + kTry, kErr, 2},
    };
    const auto cmd = sample();
    for (const auto& c : cases) expect_refusal(cmd, c);
}

TEST(Cli, AcceptedForms) {
    const auto cmd = sample();
    auto parse = [&](std::vector<std::string> argv) {
        auto r = cli::parse(cmd, argv);
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
        return r.value_or(cli::Matches{});
    };

    auto m = parse({"tool", "-nqc5", "t"});
    EXPECT_EQ(m.remove_one<bool>("numeric"), true);
    EXPECT_EQ(m.remove_one<bool>("quiet"), true);
    EXPECT_EQ(m.source("count"), cli::Source::CommandLine);
    EXPECT_EQ(m.remove_one<std::int64_t>("count"), 5);
    EXPECT_EQ(m.remove_one<std::string>("target"), "t");
    EXPECT_EQ(m.remove_one<std::string>("target"), std::nullopt);  // taken

    m = parse({"tool", "-c=7", "-M", "slow", "--name", "-", "t", "--", "-n", "--"});
    EXPECT_EQ(m.remove_one<std::int64_t>("count"), 7);
    EXPECT_EQ(m.remove_one<std::string>("mode"), "slow");
    EXPECT_EQ(m.remove_one<std::string>("name"), "-");
    EXPECT_EQ(m.remove_one<bool>("numeric"), false);
    EXPECT_EQ(m.remove_many<std::string>("extra"), (std::vector<std::string>{"-n", "--"}));

    m = parse({"tool", "-", "--name=", "a", "b"});
    EXPECT_EQ(m.remove_one<std::string>("target"), "-");
    EXPECT_EQ(m.remove_one<std::string>("name"), "");
    EXPECT_EQ(m.remove_many<std::string>("extra"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(m.source("count"), cli::Source::Default);
    EXPECT_EQ(m.remove_one<std::int64_t>("count"), 3);
    EXPECT_FALSE(m.contains("mode"));

    // "--" right after an option hands it the next argument and ends the options.
    m = parse({"tool", "t", "-c", "--", "5", "-n"});
    EXPECT_EQ(m.remove_one<std::int64_t>("count"), 5);
    EXPECT_EQ(m.remove_many<std::string>("extra"), (std::vector<std::string>{"-n"}));

    m = parse({"tool", "t", "-u", "me", "-g", "us", "--loud"});
    EXPECT_EQ(m.remove_one<std::string>("user"), "me");
    EXPECT_EQ(m.remove_one<bool>("loud"), true);
}

TEST(Cli, GroupsAnswerForTheirMembers) {
    auto cmd = sample();
    cmd.group(cli::Group{"who", {"user", "name"}});
    auto m = cli::parse(cmd, std::vector<std::string>{"tool", "t", "--name", "x"});
    ASSERT_TRUE(m.has_value());
    EXPECT_TRUE(m->contains("who"));
    m = cli::parse(cmd, std::vector<std::string>{"tool", "t"});
    ASSERT_TRUE(m.has_value());
    EXPECT_FALSE(m->contains("who"));
}

TEST(Cli, WithoutOwnHelpFlags) {
    auto cmd = sample();
    cmd.builtin_help_version = false;
    const std::string usage = "\n\nUsage: tool [OPTIONS] <TARGET> [EXTRA]...\n";
    const std::vector<Case> cases = {
        {{"tool", "-h"}, "error: unexpected argument '-h' found" + usage, kErr, 2},
        {{"tool", "--version"}, "error: unexpected argument '--version' found" + usage, kErr, 2},
        {{"tool", "t", "-c"}, "error: a value is required for '-c <COUNT>' but none was supplied\n", kErr, 2},
    };
    for (const auto& c : cases) expect_refusal(cmd, c);
    EXPECT_EQ(cli::render_help(cmd, "tool").find("--help"), std::string::npos);
}

TEST(Cli, MissingFieldRendersAgainstTheCommand) {
    auto o = cli::missing_field(sample(), "count");
    EXPECT_EQ(o.text, "error: the following required argument was not provided: count" + kUsage);
    EXPECT_EQ(o.status, 2);
}

TEST(CliReaders, Integers) {
    struct I {
        std::string_view text;
        std::int64_t value;
        std::string_view error;
    };
    const I cases[] = {
        {"0", 0, ""},
        {"+42", 42, ""},
        {"-42", -42, ""},
        {"007", 7, ""},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max(), ""},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), ""},
        {"9223372036854775808", 0, "number too large to fit in target type"},
        {"-9223372036854775809", 0, "number too small to fit in target type"},
        {"", 0, "cannot parse integer from empty string"},
        {"+", 0, "invalid digit found in string"},
        {"-", 0, "invalid digit found in string"},
        {"+-1", 0, "invalid digit found in string"},
        {" 1", 0, "invalid digit found in string"},
        {"1.0", 0, "invalid digit found in string"},
        {"0x10", 0, "invalid digit found in string"},
        // Digits are checked one by one, so an overflow before a bad digit wins.
        {"99999999999999999999x", 0, "number too large to fit in target type"},
    };
    for (const auto& c : cases) expect_result(cli::read_i64(c.text), c.value, c.error, c.text);
}

TEST(CliReaders, UnsignedSize) {
    struct U {
        std::string_view text;
        std::uint64_t value;
        std::string_view error;
    };
    const U cases[] = {
        {"56", 56, ""},
        {"+56", 56, ""},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max(), ""},
        {"18446744073709551616", 0, "number too large to fit in target type"},
        {"-1", 0, "invalid digit found in string"},
        {"-0", 0, "invalid digit found in string"},
        {"+", 0, "invalid digit found in string"},
        {"", 0, "cannot parse integer from empty string"},
    };
    auto parser = cli::unsigned_size();
    // The value must also be of the unsigned kind.
    for (const auto& c : cases) expect_result(parser(c.text), cli::Value{c.value}, c.error, c.text);
}

TEST(CliReaders, Floats) {
    const double inf = std::numeric_limits<double>::infinity();
    struct F {
        std::string_view text;
        double value;
        std::string_view error;
    };
    const F cases[] = {
        {"1", 1.0, ""},
        {"+1.5", 1.5, ""},
        {"-0.25", -0.25, ""},
        {".5", 0.5, ""},
        {"5.", 5.0, ""},
        {"1e3", 1000.0, ""},
        {"1.E-2", 0.01, ""},
        {"2e+1", 20.0, ""},
        {"0.1", 0.1, ""},
        {"1e400", inf, ""},
        {"-1e400", -inf, ""},
        {"1e-400", 0.0, ""},
        {"inf", inf, ""},
        {"-Infinity", -inf, ""},
        {"INF", inf, ""},
        {"", 0, "cannot parse float from empty string"},
        {".", 0, "invalid float literal"},
        {"+", 0, "invalid float literal"},
        {"e5", 0, "invalid float literal"},
        {"1e", 0, "invalid float literal"},
        {"1e+", 0, "invalid float literal"},
        {" 1", 0, "invalid float literal"},
        {"1 ", 0, "invalid float literal"},
        {"0x10", 0, "invalid float literal"},
        {"1,5", 0, "invalid float literal"},
        {"infinit", 0, "invalid float literal"},
        {"nan(1)", 0, "invalid float literal"},
        {"++1", 0, "invalid float literal"},
    };
    for (const auto& c : cases) expect_result(cli::read_f64(c.text), c.value, c.error, c.text);
    for (std::string_view nan : {"nan", "NaN", "-nan", "+NAN"}) {
        auto r = cli::read_f64(nan);
        ASSERT_TRUE(r.has_value()) << nan;
        EXPECT_TRUE(std::isnan(*r)) << nan;
    }
}

TEST(CliReaders, SecondsRefuseWhatNoDurationHolds) {
    struct S {
        std::string_view text;
        double value;
        std::string_view error;  // empty: accepted
    };
    const S cases[] = {
        {"0", 0.0, ""},
        {"-0", -0.0, ""},
        {"0.2", 0.2, ""},
        {"9223372036", 9223372036.0, ""},
        {"-1", 0, "value must not be negative"},
        {"-1e-9", 0, "value must not be negative"},
        {"inf", 0, "value must be a finite number of seconds"},
        {"-inf", 0, "value must be a finite number of seconds"},
        {"NaN", 0, "value must be a finite number of seconds"},
        {"9223372037", 0, "value must be at most 9223372036 seconds"},
        {"1e300", 0, "value must be at most 9223372036 seconds"},
        {"x", 0, "invalid float literal"},
    };
    auto parser = cli::seconds();
    for (const auto& c : cases) expect_result(parser(c.text), cli::Value{c.value}, c.error, c.text);
}

TEST(CliReaders, SecondsToDurationRoundsToNearestNanosecond) {
    struct D {
        double secs;
        std::int64_t ns;
    };
    const D cases[] = {
        {0.0, 0},
        {-0.0, 0},
        {1.0, 1000000000},
        {0.2, 200000000},
        {0.1, 100000000},
        {1e-9, 1},
        {0.4e-9, 0},
        {0.6e-9, 1},
        {1.5e-9, 1},  // the double lies just below 1.5 ns
        {0x1p-10, 976562},       // exactly 976562.5 ns: ties go to even
        {0x3p-10, 2929688},      // exactly 2929687.5 ns
        {2.5e-10, 0},
        {123.456789012, 123456789012},
        {9223372036.0, 9223372036000000000},
    };
    for (const auto& c : cases) EXPECT_EQ(cli::seconds_to_duration(c.secs).count(), c.ns) << c.secs;
}

TEST(CliReaders, Jaro) {
    EXPECT_DOUBLE_EQ(cli::jaro("", ""), 1.0);
    EXPECT_DOUBLE_EQ(cli::jaro("a", ""), 0.0);
    EXPECT_DOUBLE_EQ(cli::jaro("abc", "abc"), 1.0);
    EXPECT_DOUBLE_EQ(cli::jaro("abc", "xyz"), 0.0);
    EXPECT_NEAR(cli::jaro("martha", "marhta"), 0.944444, 1e-6);
    EXPECT_NEAR(cli::jaro("dixon", "dicksonx"), 0.766667, 1e-6);
    EXPECT_NEAR(cli::jaro("doo", "do"), 0.888889, 1e-6);
    // Code points, not bytes.
    EXPECT_DOUBLE_EQ(cli::jaro("\xc3\xa9", "\xc3\xa9"), 1.0);
    EXPECT_DOUBLE_EQ(cli::jaro("\xc3\xa9", "\xc3\xa8"), 0.0);
}

TEST(CliDeath, ParseOrExitPrintsAndExits) {
    const auto cmd = sample();
    std::vector<std::string> storage = {"tool", "--bogus"};
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    EXPECT_EXIT(cli::parse_or_exit(cmd, static_cast<int>(argv.size()), argv.data()), ::testing::ExitedWithCode(2),
                "error: unexpected argument '--bogus' found");
}

TEST(CliDeath, WrongValueTypeIsAProgrammingError) {
    auto m = cli::parse(sample(), std::vector<std::string>{"tool", "t"});
    ASSERT_TRUE(m.has_value());
    EXPECT_EXIT((void)m->remove_one<std::string>("count"), ::testing::ExitedWithCode(101), "count");
}

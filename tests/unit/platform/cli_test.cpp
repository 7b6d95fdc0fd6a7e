/*
 * Checks the parser against the shared sample command. It covers the exact text, stream and exit
 * status of each refusal and of help and version output, the argument forms it accepts, groups, a
 * command without built-in help flags, and the two entry points that exit. Refusals are
 * table-driven through expect_refusal, which parses one argv and compares the whole outcome,
 * labelled with the printed argv.
 */
#include "platform/cli.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_sample.hpp"
#include "platform/cli_help.hpp"
#include "test_support.hpp"

namespace cli = probekit::platform::cli;
using cli::Arg;
using probekit::test_support::kSampleHelp;
using probekit::test_support::sample;
using probekit::test_support::expect_outcome;

namespace {

// argv includes the program name first; text is the full expected output, written to stream, and
// status is the exit status.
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

// Errors about the command line as a whole end with the usage line and the --help hint. Value
// errors end with the hint alone, kTry.
const std::string kUsage = "\n\nUsage: tool [OPTIONS] <TARGET> [EXTRA]...\n\nFor more information, try '--help'.\n";
const std::string kTry = "\n\nFor more information, try '--help'.\n";

}  // namespace

TEST(Cli, OutcomesAreExactBytes) {
    // A path as argv[0] leaves the help text unchanged, and -h inside a cluster such as -nh still
    // answers. An unknown letter in a cluster is named alone, and --bogus=1 is named without its
    // value. A repeat is refused however it is spelled: twice in one cluster, attached then
    // separate, or with and without =. A single clash names both options; two clashes are listed
    // one per line. Help and version go to stdout with status 0, and each refusal goes to stderr
    // with status 2.
    const std::vector<Case> cases = {
        {{"/usr/local/bin/tool", "--help"}, kSampleHelp, cli::Stream::Stdout, 0},
        {{"tool", "-nh"}, kSampleHelp, cli::Stream::Stdout, 0},
        {{"tool", "-V"}, "tool from probekit 1.0.0\n", cli::Stream::Stdout, 0},
        {{"tool", "--version"}, "tool from probekit 1.0.0\n", cli::Stream::Stdout, 0},
        // Help and version answer at once, before later arguments are looked at...
        {{"tool", "-h", "--bogus"}, kSampleHelp, cli::Stream::Stdout, 0},
        // ...but after the earlier ones.
        {{"tool", "--bogus", "-h"}, "error: unexpected argument '--bogus' found" + kUsage, kErr, 2},
        {{"tool", "-x"}, "error: unexpected argument '-x' found" + kUsage, kErr, 2},
        {{"tool", "-nx"}, "error: unexpected argument '-x' found" + kUsage, kErr, 2},
        {{"tool", "-n\xc3\xa9"}, "error: unexpected argument '-\xc3\xa9' found" + kUsage, kErr, 2},
        // A broken sequence is named by its first byte alone.
        {{"tool", "-n\xe9\x80"}, "error: unexpected argument '-\xe9' found" + kUsage, kErr, 2},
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
    // An attached value may start with a minus (-c-1) and is then range-checked. +011 is read as
    // 11, and the message shows the number as read. A value counts as missing when it would come
    // at the end of the line, at the end of a cluster, or from another option, --help or a final
    // "--". A mistyped choice gets a tip when a listed value is close, even one differing only in
    // case; quick gets none. The last case has the conflicting -q and -l, yet the range error is
    // reported.
    const auto cmd = sample();
    for (const auto& c : cases) expect_refusal(cmd, c);
}

TEST(Cli, AcceptedForms) {
    const auto cmd = sample();
    // On failure the lambda records the error text and returns empty matches, so the later checks
    // fail instead of reading from an error.
    auto parse = [&](std::vector<std::string> argv) {
        auto r = cli::parse(cmd, argv);
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
        return r.value_or(cli::Matches{});
    };

    // -nqc5 sets two flags and then gives count the rest of the cluster, 5.
    auto m = parse({"tool", "-nqc5", "t"});
    EXPECT_EQ(m.remove_one<bool>("numeric"), true);
    EXPECT_EQ(m.remove_one<bool>("quiet"), true);
    // source tells a value typed on the command line from one taken from a default, as the third
    // parse shows with count 3.
    EXPECT_EQ(m.source("count"), cli::Source::CommandLine);
    EXPECT_EQ(m.remove_one<std::int64_t>("count"), 5);
    EXPECT_EQ(m.remove_one<std::string>("target"), "t");
    // remove_one takes the value out, so a second call finds nothing.
    EXPECT_EQ(m.remove_one<std::string>("target"), std::nullopt);  // taken

    // "-" is an ordinary value for --name. After the first "--", every argument, even "-n" or a
    // second "--", is a positional for extra, so numeric reads as false, an unset flag.
    m = parse({"tool", "-c=7", "-M", "slow", "--name", "-", "t", "--", "-n", "--"});
    EXPECT_EQ(m.remove_one<std::int64_t>("count"), 7);
    EXPECT_EQ(m.remove_one<std::string>("mode"), "slow");
    EXPECT_EQ(m.remove_one<std::string>("name"), "-");
    EXPECT_EQ(m.remove_one<bool>("numeric"), false);
    EXPECT_EQ(m.remove_many<std::string>("extra"), (std::vector<std::string>{"-n", "--"}));

    // A lone "-" becomes the target, and --name= gives an empty string. mode has no default, so it
    // is absent, while count falls back to 3.
    m = parse({"tool", "-", "--name=", "a", "b"});
    EXPECT_EQ(m.remove_one<std::string>("target"), "-");
    EXPECT_EQ(m.remove_one<std::string>("name"), "");
    EXPECT_EQ(m.remove_many<std::string>("extra"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(m.source("count"), cli::Source::Default);
    EXPECT_EQ(m.remove_one<std::int64_t>("count"), 3);
    EXPECT_FALSE(m.contains("mode"));

    // "--" right after an option hands it the next argument and ends the options.
    m = parse({"tool", "t", "-c", "--", "5", "-n"});
    // Because options end at that "--", the later -n lands in extra instead of setting numeric.
    EXPECT_EQ(m.remove_one<std::int64_t>("count"), 5);
    EXPECT_EQ(m.remove_many<std::string>("extra"), (std::vector<std::string>{"-n"}));

    // With -g given, the requirement of -u is met, and loud without quiet or numeric has nothing
    // to conflict with.
    m = parse({"tool", "t", "-u", "me", "-g", "us", "--loud"});
    EXPECT_EQ(m.remove_one<std::string>("user"), "me");
    EXPECT_EQ(m.remove_one<bool>("loud"), true);
}

TEST(Cli, GroupsAnswerForTheirMembers) {
    auto cmd = sample();
    // A group gathers rows under a new id, and contains answers for the group when one of its
    // members was given, here --name.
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
    // With the built-in flags off, -h and --version are unknown arguments and refusals lose the
    // --help hint. The usage line ends the text, and a value error is a single line.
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
    // Gives the same text as from_arg_matches_mut produces for a missing field, naming the id
    // count rather than its display form.
    auto o = cli::missing_field(sample(), "count");
    EXPECT_EQ(o.text, "error: the following required argument was not provided: count" + kUsage);
    EXPECT_EQ(o.status, 2);
}

TEST(CliDeath, ParseOrExitPrintsAndExits) {
    const auto cmd = sample();
    std::vector<std::string> storage = {"tool", "--bogus"};
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    // EXPECT_EXIT runs parse_or_exit in a child process and matches the pattern against that
    // child's stderr.
    EXPECT_EXIT(cli::parse_or_exit(cmd, static_cast<int>(argv.size()), argv.data()), ::testing::ExitedWithCode(2),
                "error: unexpected argument '--bogus' found");
}

TEST(CliDeath, WrongValueTypeIsAProgrammingError) {
    auto m = cli::parse(sample(), std::vector<std::string>{"tool", "t"});
    ASSERT_TRUE(m.has_value());
    // count holds an int64, so asking for a string ends the process with status 101 and a message
    // naming the id.
    EXPECT_EXIT((void)m->remove_one<std::string>("count"), ::testing::ExitedWithCode(101), "count");
}

/*
 * Checks how a command is rendered as text: the whole help and version output of the shared
 * sample, how single rows are named in messages, and how the usage line chooses between [OPTIONS]
 * and naming rows. Rows of the sample are looked up by id with arg_named.
 */
#include "platform/cli_help.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "cli_sample.hpp"

namespace cli = probekit::platform::cli;
using cli::Arg;
using probekit::test_support::kSampleHelp;
using probekit::test_support::sample;

namespace {

// Throws when no row has the id, which GoogleTest reports as a failure of the calling test instead
// of checking some other row.
const Arg& arg_named(const cli::Command& cmd, const std::string& id) {
    for (const auto& a : cmd.args)
        if (a.id == id) return a;
    throw std::logic_error("no row " + id);
}

TEST(CliHelp, HelpAndVersionTexts) {
    EXPECT_EQ(cli::render_help(sample(), "tool"), kSampleHelp);
    EXPECT_EQ(cli::render_version(sample()), "tool from probekit 1.0.0\n");

    // Without about text or version: no leading paragraph, no -V row.
    cli::Command bare;
    bare.name = "bare";
    bare.arg(Arg::flag("x", 'x', "Ex"));
    // The option column is as wide as its longest entry, "-h, --help" at 10 characters, plus two
    // spaces, so "-x" is followed by ten spaces before its text.
    EXPECT_EQ(cli::render_help(bare, "b"),
              "Usage: b [OPTIONS]\n"
              "\n"
              "Options:\n"
              "  -x          Ex\n"
              "  -h, --help  Print help\n");
}

TEST(CliHelp, ArgumentsAsMessagesNameThem) {
    struct Case {
        std::string id;
        std::string shown;
    };
    const Case cases[] = {
        {"target", "<TARGET>"},        {"extra", "[EXTRA]..."}, {"count", "-c <COUNT>"}, {"numeric", "-n"},
        {"name", "--name <NAME>"},     {"loud", "--loud"},      {"mode", "-M <MODE>"},
    };
    const auto cmd = sample();
    for (const auto& c : cases) EXPECT_EQ(cli::display_arg(arg_named(cmd, c.id)), c.shown) << c.id;

    // The second argument picks angle or square brackets whatever the row's own mandatory setting.
    // So the optional extra shows as <EXTRA>... and the mandatory target as [TARGET].
    EXPECT_EQ(cli::positional_form(arg_named(cmd, "extra"), true), "<EXTRA>...");
    EXPECT_EQ(cli::positional_form(arg_named(cmd, "target"), false), "[TARGET]");
    EXPECT_EQ(cli::possible_values_form(arg_named(cmd, "mode")), "[possible values: fast, slow, slower]");
}

TEST(CliHelp, UsageLine) {
    struct Case {
        std::vector<Arg> args;
        bool builtin;
        std::string usage;
    };
    // [OPTIONS] appears when the parser adds its own help flags or when an optional flag or option
    // exists. Mandatory options and positionals are written out in full, and an optional
    // positional taking many values shows as [A]....
    const std::vector<Case> cases = {
        {{}, true, "Usage: p [OPTIONS]"},
        {{}, false, "Usage: p"},
        // Only required rows: [OPTIONS] stands for the parser's own flags.
        {{Arg::positional("a", "A", "").mandatory()}, true, "Usage: p [OPTIONS] <A>"},
        {{Arg::positional("a", "A", "").mandatory()}, false, "Usage: p <A>"},
        {{Arg::option("k", 'k', "K", "").mandatory(), Arg::positional("a", "A", "").many()}, false,
         "Usage: p -k <K> [A]..."},
        {{Arg::flag("f", 'f', ""), Arg::positional("a", "A", "")}, false, "Usage: p [OPTIONS] [A]"},
    };
    for (const auto& c : cases) {
        cli::Command cmd;
        // usage_line takes the program name from its second argument, so this name never shows in
        // the expected text.
        cmd.name = "ignored";
        cmd.builtin_help_version = c.builtin;
        for (const auto& a : c.args) cmd.arg(a);
        EXPECT_EQ(cli::usage_line(cmd, "p"), c.usage);
    }
}

}  // namespace

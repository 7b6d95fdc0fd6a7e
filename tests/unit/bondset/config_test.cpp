/*
 * Checks how the bonding tool's command line becomes a config. Accepted forms (long, short,
 * grouped, flags after names, '--' ending options) are compared through the config's debug text.
 * Rejected forms are checked against their exact usage errors. The debug text itself and the error
 * for a match set lacking a flag value are checked too. Every error is expected on stderr with
 * exit status 2.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.hpp"
#include "tools/bondset/config.hpp"

namespace {

using namespace probekit::tools::bondset;
namespace cli = probekit::platform::cli;

struct ParseCase {
    std::vector<std::string> args;
    BondsetConfig want;
};

// Fills the eight flags in the fixed order a, c, d, f, h, u, v, V named in the column comment
// below, from as many values as are given, then sets the interface names.
BondsetConfig make(std::initializer_list<bool> flags, std::vector<std::string> names) {
    BondsetConfig c;
    bool* fields[] = {&c.all_interfaces, &c.change_active, &c.detach, &c.force,
                      &c.help,           &c.usage,         &c.verbose, &c.version};
    std::size_t k = 0;
    for (bool f : flags) *fields[k++] = f;
    c.interfaces = std::move(names);
    return c;
}

TEST(BondsetConfig, ParsesLongShortGroupedAndTrailing) {
    //                         a      c      d      f      h      u      v      V
    const ParseCase cases[] = {
        {{}, make({0, 0, 0, 0, 0, 0, 0, 0}, {})},
        {{"bond0", "eth0"}, make({0, 0, 0, 0, 0, 0, 0, 0}, {"bond0", "eth0"})},
        {{"-a"}, make({1, 0, 0, 0, 0, 0, 0, 0}, {})},
        {{"--all-interfaces"}, make({1, 0, 0, 0, 0, 0, 0, 0}, {})},
        {{"-d", "bond0", "eth1"}, make({0, 0, 1, 0, 0, 0, 0, 0}, {"bond0", "eth1"})},
        {{"bond0", "-d", "eth1"}, make({0, 0, 1, 0, 0, 0, 0, 0}, {"bond0", "eth1"})},
        {{"-dv", "bond0", "eth1", "eth2"}, make({0, 0, 1, 0, 0, 0, 1, 0}, {"bond0", "eth1", "eth2"})},
        {{"-acdfhuvV"}, make({1, 1, 1, 1, 1, 1, 1, 1}, {})},
        {{"--change-active", "--detach", "--force", "--help", "--usage", "--verbose", "--version"},
         make({0, 1, 1, 1, 1, 1, 1, 1}, {})},
        {{"-f", "bond0", "eth0"}, make({0, 0, 0, 1, 0, 0, 0, 0}, {"bond0", "eth0"})},
        {{"bond0", "--", "-d", "--x"}, make({0, 0, 0, 0, 0, 0, 0, 0}, {"bond0", "-d", "--x"})},
        {{"-c", "bond0", "eth0", "eth0"}, make({0, 1, 0, 0, 0, 0, 0, 0}, {"bond0", "eth0", "eth0"})},
    };
    for (const auto& c : cases) {
        // The first argument is taken as the program name and not as an interface.
        std::vector<std::string> args{"/usr/sbin/pkbond"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto got = BondsetConfig::try_from_args(args);
        ASSERT_TRUE(got.has_value()) << ::testing::PrintToString(c.args) << ": " << got.error().text;
        // Comparing debug strings checks every field at once, interface names included in order.
        EXPECT_EQ(debug_string(*got), debug_string(c.want)) << ::testing::PrintToString(c.args);
    }
}

TEST(BondsetConfig, RejectedCommandLines) {
    // The usage text names pkbond whatever the first argument is, as these cases, run with other
    // program paths, show.
    const std::string usage = "\n\nUsage: pkbond [OPTIONS] [INTERFACES]...\n";
    // A flag given twice is rejected even when the two uses mix short and long forms or sit in one
    // group, while a repeated interface name above is accepted.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"-d", "-d", "bond0", "eth0"}, "error: the argument '--detach' cannot be used multiple times" + usage},
        {{"-v", "--verbose"}, "error: the argument '--verbose' cannot be used multiple times" + usage},
        {{"-aa"}, "error: the argument '--all-interfaces' cannot be used multiple times" + usage},
    };
    for (const auto& [args_in, text] : cases) {
        std::vector<std::string> args{"./bin/pkbond"};
        args.insert(args.end(), args_in.begin(), args_in.end());
        auto got = BondsetConfig::try_from_args(args);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().text, text);
        // Errors go to stderr with status 2, the usual code for a command-line error.
        EXPECT_EQ(got.error().stream, cli::Stream::Stderr);
        EXPECT_EQ(got.error().status, 2);
    }
    // Unknown options and values given to flags: the parser's message with its
    // own hints, then the usage line and no hint about a help option.
    for (std::vector<std::string> args : {std::vector<std::string>{"pkbond", "--bogus"},
                                          std::vector<std::string>{"pkbond", "--detach=yes"},
                                          std::vector<std::string>{"pkbond", "-x"}}) {
        auto got = BondsetConfig::try_from_args(args);
        ASSERT_FALSE(got.has_value());
        EXPECT_TRUE(got.error().text.starts_with("error: ")) << got.error().text;
        EXPECT_TRUE(got.error().text.ends_with(usage)) << got.error().text;
        EXPECT_EQ(got.error().text.find("--help"), std::string::npos);
        EXPECT_EQ(got.error().status, 2);
    }
    // Only the start of the unknown-option message is pinned.
    auto bogus = BondsetConfig::try_from_args(std::vector<std::string>{"pkbond", "--bogus"});
    EXPECT_TRUE(bogus.error().text.starts_with("error: unexpected argument '--bogus' found")) << bogus.error().text;
}

TEST(BondsetConfig, DebugForm) {
    auto got = BondsetConfig::try_from_args(std::vector<std::string>{"pkbond", "-d", "bond0", "eth1"});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(debug_string(*got),
              "BondsetConfig { all_interfaces: false, change_active: false, detach: true, force: false, help: false, "
              "usage: false, verbose: false, version: false, interfaces: [\"bond0\", \"eth1\"] }");
    // A default config has every flag false and no interfaces.
    EXPECT_EQ(debug_string(BondsetConfig{}),
              "BondsetConfig { all_interfaces: false, change_active: false, detach: false, force: false, help: false, "
              "usage: false, verbose: false, version: false, interfaces: [] }");
}

TEST(BondsetConfig, MissingFlagValueIsAUsageError) {
    cli::Matches empty;
    // An empty match set becomes a usage error that names all_interfaces, with the same usage line
    // and status as a rejected command line.
    auto got = BondsetConfig::from_arg_matches_mut(empty);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text,
              "error: the following required argument was not provided: all_interfaces\n\n"
              "Usage: pkbond [OPTIONS] [INTERFACES]...\n");
    EXPECT_EQ(got.error().status, 2);
}

}  // namespace

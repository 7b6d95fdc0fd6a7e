/*
 * Tests command-line parsing for the neighbour prober. `run` puts a program path in front of the
 * test's arguments and calls `try_from_args`. Each test then checks the config either whole,
 * through `debug_string`, or field by field. Help, version and refused input do not give a config:
 * they come back as a `cli::Outcome` that carries text, an exit status and a stream. The mode
 * tests show that parsing already applies the mode adjustments, and that applying them a second
 * time changes nothing.
 */
#include "neighprobe/config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.hpp"

namespace cli = probekit::platform::cli;
using probekit::neighprobe::apply_mode_adjustments;
using probekit::neighprobe::debug_string;
using probekit::neighprobe::NeighProbeConfig;

namespace {

// `try_from_args` reads an argv-style list whose first element is the program path. `args` is
// taken by value, so the insert never touches the caller's vector.
std::expected<NeighProbeConfig, cli::Outcome> run(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/sbin/pkneigh");
    return NeighProbeConfig::try_from_args(args);
}

// This is the tail that every argument-level error ends with, after two newlines. It is checked
// with `ends_with`, and appended to the exact missing-destination text in the last test.
const std::string kUsage = "\n\nUsage: pkneigh [OPTIONS] <DESTINATION>\n\nFor more information, try '--help'.\n";

}  // namespace

// With only a destination given, every flag is false and every optional value is None. The string
// also fixes the field order and the quoting that `debug_string` produces.
TEST(NeighConfig, PlainDestinationLeavesEverythingElseUnset) {
    auto r = run({"192.0.2.1"});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(debug_string(*r),
              "NeighProbeConfig { destination: \"192.0.2.1\", quit_on_first_reply: false, quiet: false, "
              "broadcast_only: false, duplicate_address_detection: false, unsolicited_arp: false, "
              "arp_answer: false, count: None, interval: None, timeout: None, device: None, source: None }");
}

TEST(NeighConfig, EveryOptionFillsItsField) {
    // `-qfbDU` bundles five flags into one argument, and `-c3` attaches its value directly. `-i 0`
    // and `-w 4294967295`, the largest 32-bit value, are accepted. `-s` takes text that is not an
    // address, and the destination need not be one either. `arp_answer` stays false because `-A`
    // is absent, and `-D` keeps the explicit count of 3.
    auto r = run({"-qfbDU", "-c3", "-i", "0", "-w", "4294967295", "-I", "veth0", "-s", "not-an-address", "host"});
    // If the parse is refused, the refusal text is shown in the failure message.
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(debug_string(*r),
              "NeighProbeConfig { destination: \"host\", quit_on_first_reply: true, quiet: true, "
              "broadcast_only: true, duplicate_address_detection: true, unsolicited_arp: true, "
              "arp_answer: false, count: Some(3), interval: Some(0), timeout: Some(4294967295), "
              "device: Some(\"veth0\"), source: Some(\"not-an-address\") }");
}

TEST(NeighConfig, ModeAdjustments) {
    struct Case {
        std::vector<std::string> args;
        bool quit;
        std::optional<std::uint32_t> count;
        bool unsolicited;
    };
    // `-D` turns on quit-on-first-reply and sets the count to 1 only when none was given. An
    // explicit count, even 0, is kept as it is. `-A` with `-I`, and `-U`, both set
    // `unsolicited_arp`, while a plain `-c 0` leaves quit off.
    const std::vector<Case> cases = {
        {{"192.0.2.1"}, false, std::nullopt, false},
        {{"-D", "192.0.2.1"}, true, 1, false},
        {{"-D", "-c", "0", "192.0.2.1"}, true, 0, false},
        {{"-D", "-c", "5", "192.0.2.1"}, true, 5, false},
        {{"-c", "0", "192.0.2.1"}, false, 0, false},
        {{"-A", "-I", "eth0", "192.0.2.1"}, false, std::nullopt, true},
        {{"-U", "192.0.2.1"}, false, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // The command-line step makes the adjustments itself.
        auto r = run(c.args);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->quit_on_first_reply, c.quit);
        EXPECT_EQ(r->count, c.count);
        EXPECT_EQ(r->unsolicited_arp, c.unsolicited);
        // Once is enough: a second pass changes nothing.
        const std::string settled = debug_string(*r);
        // This is the second pass: the debug string must be the same as it was after parsing.
        apply_mode_adjustments(*r);
        EXPECT_EQ(debug_string(*r), settled);
    }
}

// A status of 0 means an answer (version or help), and 2 means a refusal. The refused cases are:
// no destination, `-A` without `-I`, a negative count, a count of 2^32, a fractional interval, a
// non-numeric timeout, `-c` with no value, an unknown option, two destinations, a repeated flag,
// and the long spelling `--count`.
TEST(NeighConfig, RefusalsAndAnswers) {
    struct Case {
        std::vector<std::string> args;
        std::string text;  // empty: only the status and the stream are checked
        int status;
    };
    const std::vector<Case> cases = {
        {{"-V"}, "pkneigh from probekit 1.0.0\n", 0},
        {{"--version"}, "pkneigh from probekit 1.0.0\n", 0},
        {{"-h"}, "", 0},
        {{}, "", 2},
        {{"-A", "192.0.2.1"}, "", 2},
        {{"-c", "-1", "192.0.2.1"}, "", 2},
        {{"-c", "4294967296", "192.0.2.1"}, "", 2},
        {{"-i", "1.5", "192.0.2.1"}, "", 2},
        {{"-w", "x", "192.0.2.1"}, "", 2},
        {{"-c"}, "", 2},
        {{"-x", "192.0.2.1"}, "", 2},
        {{"192.0.2.1", "192.0.2.2"}, "", 2},
        {{"-q", "-q", "192.0.2.1"}, "", 2},
        {{"--count", "3", "192.0.2.1"}, "", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto r = run(c.args);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().status, c.status);
        // Answers go to stdout and refusals to stderr.
        EXPECT_EQ(r.error().stream, c.status == 0 ? cli::Stream::Stdout : cli::Stream::Stderr);
        if (!c.text.empty()) {
            EXPECT_EQ(r.error().text, c.text);
        }
        // Every refusal, whatever its cause, starts with the same prefix.
        if (c.status == 2) {
            EXPECT_TRUE(r.error().text.starts_with("error: ")) << r.error().text;
        }
    }
}

TEST(NeighConfig, ArgumentLevelErrorsCarryTheUsageLine) {
    // These three cases are a missing destination, `-A` without `-I`, and an unknown option.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"-A", "192.0.2.1"}, {"-x", "h"}}) {
        auto r = run(args);
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().text.ends_with(kUsage)) << r.error().text;
    }
}

// Each option's spelling and description is looked for as a substring, so layout and order are not
// fixed by this test.
TEST(NeighConfig, HelpListsTheTable) {
    auto r = run({"--help"});
    ASSERT_FALSE(r.has_value());
    const std::string& help = r.error().text;
    for (const char* piece :
         {"NeighProbe utility - probe a neighbour host with ARP requests", "<DESTINATION>", "DNS name or IP address",
          "-f", "Quit on first reply", "-q", "Be quiet", "-b", "Keep on broadcasting, do not unicast", "-D",
          "Duplicate address detection mode", "-U", "Unsolicited ARP mode, update your neighbours", "-A",
          "ARP answer mode, update your neighbours", "-c <COUNT>", "How many packets to send", "-i <INTERVAL>",
          "Set interval between packets (default: 1 second)", "-w <TIMEOUT>", "How long to wait for a reply",
          "-I <DEVICE>", "Which ethernet device to use", "-s <SOURCE>", "Source IP address to use"})
        EXPECT_NE(help.find(piece), std::string::npos) << piece << "\n" << help;
}

TEST(NeighConfig, MissingFieldAfterParsing) {
    cli::Matches empty;
    // Calling `from_arg_matches_mut` on empty matches skips the parser. The missing destination is
    // still reported with status 2 and the usage tail, in the same form as a parse-level error.
    auto r = NeighProbeConfig::from_arg_matches_mut(empty);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, 2);
    EXPECT_EQ(r.error().text,
              "error: the following required argument was not provided: destination" + kUsage);
}

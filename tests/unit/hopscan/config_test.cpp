/*
 * Tests the trace tool's command-line configuration. The run helper feeds an argument list to
 * HopscanConfig::try_from_args. A refusal or an answer such as help or version comes back as an
 * error outcome, which the tests check for its text, its stream and its exit status. An accepted
 * record is compared through debug_string. Other tests strip single entries from parsed matches to
 * check from_arg_matches_mut, and check the probe size helpers payload_size and probe_payload.
 */
#include "hopscan/config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.hpp"

namespace cli = probekit::platform::cli;
using probekit::hopscan::HopscanConfig;
using probekit::test_support::expect_outcome;

namespace {

// Takes the list by value and puts a program path in front, so the path fills the argv[0] slot and
// each case lists only its options and destination.
std::expected<HopscanConfig, cli::Outcome> run(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/sbin/pkhops");
    return HopscanConfig::try_from_args(args);
}

// Every refusal text in the cases below ends with this trailer after the error and usage lines.
const std::string kTry = "\n\nFor more information, try '--help'.\n";

// Status 0 means the text is expected on stdout, any other status on stderr; the loop below makes
// that choice.
struct OutcomeCase {
    std::vector<std::string> args;
    std::string text;
    int status;
};

// debug is the exact debug_string expected of the accepted record.
struct AcceptCase {
    std::vector<std::string> args;
    std::string debug;
};

}  // namespace

// The numeric limits differ by option: -m takes 0..=255, -p takes 0..=65535 and -l takes the whole
// int32 range, so 2147483648 is refused as one past INT32_MAX.
TEST(HopConfig, RefusalsAndAnswers) {
    const std::vector<OutcomeCase> cases = {
        {{"-V"}, "pkhops from probekit 1.0.0\n", 0},
        {{"--version"}, "pkhops from probekit 1.0.0\n", 0},
        {{},
         "error: the following required arguments were not provided:\n  <DESTINATION>\n\n"
         "Usage: pkhops [OPTIONS] <DESTINATION>" + kTry,
         2},
        {{"-m", "256", "h"}, "error: invalid value '256' for '-m <HOPS>': 256 is not in 0..=255" + kTry, 2},
        {{"-p", "65536", "h"}, "error: invalid value '65536' for '-p <PORT>': 65536 is not in 0..=65535" + kTry, 2},
        {{"-l", "2147483648", "h"},
         "error: invalid value '2147483648' for '-l <LENGTH>': 2147483648 is not in -2147483648..=2147483647" + kTry, 2},
        {{"-m", "x", "h"}, "error: invalid value 'x' for '-m <HOPS>': invalid digit found in string" + kTry, 2},
        {{"-n", "-n", "h"},
         "error: the argument '-n' cannot be used multiple times\n\nUsage: pkhops [OPTIONS] <DESTINATION>" + kTry, 2},
        {{"-x", "h"},
         "error: unexpected argument '-x' found\n\nUsage: pkhops [OPTIONS] <DESTINATION>" + kTry, 2},
    };
    // The argument list is printed with a failure so the failing case can be told apart.
    for (const auto& c : cases)
        expect_outcome(run(c.args), c.text, c.status == 0 ? cli::Stream::Stdout : cli::Stream::Stderr, c.status,
                       ::testing::PrintToString(c.args));
}

// Help comes back as an error outcome with status 0, like version. Each listed piece must appear
// somewhere in the text, in no set order.
TEST(HopConfig, HelpNamesEveryOption) {
    auto r = run({"--help"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, 0);
    const std::string& help = r.error().text;
    EXPECT_TRUE(help.starts_with("Hopscan utility - trace the path to a network host hop by hop\n")) << help;
    for (const char* piece : {"<DESTINATION>", "DNS name or IP address", "Use IPv4", "Use IPv6", "Print both name and ip",
                              "-l <LENGTH>", "Use packet <length>", "-m <HOPS>", "Use maximum <hops>",
                              "No dns name resolution", "-p <PORT>", "Use destination <port>"})
        EXPECT_NE(help.find(piece), std::string::npos) << piece << "\n" << help;
}

// "-l-5" shows a value attached to its flag and a negative length being accepted. The third case
// takes each numeric option at its upper bound. The zone suffix in "fe80::1%a0" stays in
// destination unchanged.
TEST(HopConfig, ValuesReachTheRecord) {
    const std::vector<AcceptCase> cases = {
        {{"h"},
         "HopscanConfig { destination: \"h\", use_ipv4: false, use_ipv6: false, print_both_ip: false, length: None, "
         "hops: None, no_dns: false, port: None }"},
        {{"-4", "-6", "-b", "-n", "-l-5", "-m", "0", "-p", "0", "fe80::1%a0"},
         "HopscanConfig { destination: \"fe80::1%a0\", use_ipv4: true, use_ipv6: true, print_both_ip: true, "
         "length: Some(-5), hops: Some(0), no_dns: true, port: Some(0) }"},
        {{"-m", "255", "-p", "65535", "-l", "2147483647", "x.test"},
         "HopscanConfig { destination: \"x.test\", use_ipv4: false, use_ipv6: false, print_both_ip: false, "
         "length: Some(2147483647), hops: Some(255), no_dns: false, port: Some(65535) }"},
    };
    for (const auto& c : cases) {
        auto r = run(c.args);
        ASSERT_TRUE(r.has_value()) << ::testing::PrintToString(c.args) << r.error().text;
        EXPECT_EQ(probekit::hopscan::debug_string(*r), c.debug);
    }
}

// The id list covers two flags and the positional argument. Each round parses a valid command
// line, erases that id's entry, and expects status 2 with a message naming the id.
TEST(HopConfig, MissingIdNamesTheField) {
    for (const char* id : {"use_ipv4", "no_dns", "destination"}) {
        // The program name comes first here as well, because cli::parse is given the whole list.
        auto matches = cli::parse(HopscanConfig::command(), std::vector<std::string>{"pkhops", "h"});
        ASSERT_TRUE(matches.has_value());
        std::erase_if(matches->entries, [&](const auto& e) { return e.id == id; });
        auto r = HopscanConfig::from_arg_matches_mut(*matches);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().status, 2);
        EXPECT_NE(r.error().text.find(std::string("the following required argument was not provided: ") + id),
                  std::string::npos)
            << r.error().text;
    }
}

// With no length, the total is 1500: 1500 - 28 = 1472 and 1500 - 48 = 1452. A given length loses
// the header bytes, 1400 - 28 = 1372. Any length at or below the headers gives 0, down to
// INT32_MIN.
TEST(HopConfig, PayloadSizes) {
    struct Case {
        std::optional<std::int32_t> length;
        std::size_t headers;
        std::size_t payload;
    };
    const Case cases[] = {
        {std::nullopt, 28, 1472}, {std::nullopt, 48, 1452}, {1400, 28, 1372}, {1400, 48, 1352},
        {28, 28, 0},              {48, 48, 0},              {27, 28, 0},      {47, 48, 0},
        {0, 28, 0},               {-1, 48, 0},              {INT32_MIN, 28, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(probekit::hopscan::payload_size(c.length, c.headers), c.payload)
            << (c.length ? *c.length : -999) << " " << c.headers;
}

// The buffer follows payload_size up to 65535 bytes (65535 + 48 with 48 headers). INT32_MAX stops
// at 65536, one past that limit. A length below the headers gives an empty buffer.
TEST(HopConfig, PayloadBufferStopsPastTheDatagramLimit) {
    using probekit::hopscan::probe_payload;
    EXPECT_EQ(probe_payload(std::nullopt, 28).size(), 1472u);
    EXPECT_EQ(probe_payload(65535 + 48, 48).size(), 65535u);
    EXPECT_EQ(probe_payload(INT32_MAX, 28).size(), 65536u);
    EXPECT_EQ(probe_payload(5, 48).size(), 0u);
}

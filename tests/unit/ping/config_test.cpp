/*
 * Tests PingConfig's command-line parsing. try_from_args returns either a config or a cli::Outcome
 * carrying the exact text, stream and exit status the run would end with, and the helpers here
 * compare those against expected strings. The cases cover refusals, help and version answers,
 * defaults, values derived from options, the hex and u32 parsers, and the debug dump. from_args
 * ends the process itself, so it is checked in death tests.
 */
#include "ping/config.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "ping/run_state.hpp"
#include "test_support.hpp"

namespace cli = probekit::platform::cli;
using probekit::test_support::capture;
using probekit::test_support::expect_outcome;
using probekit::test_support::expect_result;
using namespace probekit::ping;
using namespace std::chrono_literals;

namespace {

// The first element is taken as the program name, and the usage line uses its base name, as
// HelpText shows. args is taken by value, so the insertion never touches the caller's vector.
std::expected<PingConfig, cli::Outcome> run(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/pkecho");
    return PingConfig::try_from_args(args);
}

// A refusal records a failure, with the arguments and the refusal text, but a default PingConfig
// is still returned so the test can go on checking fields.
PingConfig accepted(std::vector<std::string> args) {
    auto r = run(args);
    EXPECT_TRUE(r.has_value()) << ::testing::PrintToString(args) << (r ? "" : r.error().text);
    return r ? std::move(*r) : PingConfig{};
}

// kUsage ends refusals about unknown, repeated or conflicting arguments and shows the usage line.
// kTry ends refusals about a single bad value and leaves the usage line out.
const std::string kUsage = "\n\nUsage: pkecho [OPTIONS] [DESTINATION]\n\nFor more information, try '--help'.\n";
const std::string kTry = "\n\nFor more information, try '--help'.\n";

// Printed to standard output with status 0 whether or not a destination follows -N help.
const std::string kNodeinfoHelp =
    "pkecho -6 -N <nodeinfo opt>\nHelp:\n  help\nQuery:\n  name\n  ipv6\n  ipv6-all\n  ipv6-compatible\n"
    "  ipv6-global\n  ipv6-linklocal\n  ipv6-sitelocal\n  ipv4\n  ipv4-all\nSubject:\n  subject-ipv6=addr\n"
    "  subject-ipv4=addr\n  subject-name=name\n  subject-fqdn=name\n";

// Unlike kUsage, the usage line here shows <DESTINATION> as required rather than [DESTINATION].
const std::string kMissingDestination =
    "error: the following required arguments were not provided:\n  <DESTINATION>\n\n"
    "Usage: pkecho [OPTIONS] <DESTINATION>\n\nFor more information, try '--help'.\n";

// One argument list with the exact text and status its refusal or answer must produce.
struct OutcomeCase {
    std::vector<std::string> args;
    std::string text;
    int status;  // 0 goes to standard output, 2 to standard error
};

}  // namespace

// Every case stops parsing. The version and -N help answers come back as an Outcome just as
// refusals do, only with status 0.
TEST(PingConfig, RefusalsAndAnswers) {
    // An attached value such as -m-1 is taken whole, so a negative number reaches the range check.
    // Value lists match case-sensitively, and only close misspellings like wnat get a tip. There
    // is no long --count form. Pattern errors use their own prefix and no usage tail.
    const std::vector<OutcomeCase> cases = {
        {{"-V"}, "pkecho from probekit 1.0.0\n", 0},
        {{"-N", "help"}, kNodeinfoHelp, 0},
        {{"-N", "help", "host"}, kNodeinfoHelp, 0},
        {{}, kMissingDestination, 2},
        {{"-n", "-c", "3"}, kMissingDestination, 2},
        // A bad value ends the run before the destination is looked for.
        {{"-t", "0"}, "error: invalid value '0' for '-t <TTL>': 0 is not in 1..=254" + kTry, 2},
        {{"-t", "255", "h"}, "error: invalid value '255' for '-t <TTL>': 255 is not in 1..=254" + kTry, 2},
        {{"-e", "65536", "h"},
         "error: invalid value '65536' for '-e <IDENTIFIER_ARG>': 65536 is not in 0..=65535" + kTry, 2},
        {{"-c", "4294967296", "h"},
         "error: invalid value '4294967296' for '-c <COUNT>': 4294967296 is not in 0..=4294967295" + kTry, 2},
        {{"-m-1", "h"}, "error: invalid value '-1' for '-m <MARK>': -1 is not in 0..=4294967295" + kTry, 2},
        {{"-l", "99999999999999999999", "h"},
         "error: invalid value '99999999999999999999' for '-l <PRELOAD_ARG>': number too large to fit in target type" +
             kTry,
         2},
        {{"-s", "+", "h"}, "error: invalid value '+' for '-s <PACKET_SIZE>': invalid digit found in string" + kTry, 2},
        {{"-S-5", "h"},
         "error: invalid value '-5' for '-S <SEND_BUFFER_SIZE_ARG>': invalid digit found in string" + kTry, 2},
        {{"-Q", "0x", "h"}, "error: invalid value '0x' for '-Q <TCLASS>': cannot parse integer from empty string" + kTry,
         2},
        {{"-F", "4294967296", "h"},
         "error: invalid value '4294967296' for '-F <FLOWLABEL>': number too large to fit in target type" + kTry, 2},
        {{"-i", "", "h"}, "error: invalid value '' for '-i <INTERVAL_SECS>': cannot parse float from empty string" + kTry,
         2},
        {{"-W", "1s", "h"}, "error: invalid value '1s' for '-W <TIMEOUT_SECS>': invalid float literal" + kTry, 2},
        {{"-i-1", "h"}, "error: invalid value '-1' for '-i <INTERVAL_SECS>': value must not be negative" + kTry, 2},
        {{"-W", "nan", "h"},
         "error: invalid value 'nan' for '-W <TIMEOUT_SECS>': value must be a finite number of seconds" + kTry, 2},
        {{"-w", "inf", "h"},
         "error: invalid value 'inf' for '-w <DEADLINE_SECS>': value must be a finite number of seconds" + kTry, 2},
        {{"-w", "1e10", "h"},
         "error: invalid value '1e10' for '-w <DEADLINE_SECS>': value must be at most 9223372036 seconds" + kTry, 2},
        // A separate "-1" is read as an option, not as the value before it.
        {{"-i", "-1", "h"}, "error: unexpected argument '-1' found" + kUsage, 2},
        {{"-c", "-v", "h"}, "error: a value is required for '-c <COUNT>' but none was supplied" + kTry, 2},
        {{"h", "-c"}, "error: a value is required for '-c <COUNT>' but none was supplied" + kTry, 2},
        {{"-M", "yes", "h"},
         "error: invalid value 'yes' for '-M <PMTUDISC_ARG>'\n  [possible values: do, dont, want]" + kTry, 2},
        {{"-M", "DO", "h"},
         "error: invalid value 'DO' for '-M <PMTUDISC_ARG>'\n  [possible values: do, dont, want]" + kTry, 2},
        {{"-M", "wnat", "h"},
         "error: invalid value 'wnat' for '-M <PMTUDISC_ARG>'\n  [possible values: do, dont, want]\n\n"
         "  tip: a similar value exists: 'want'" +
             kTry,
         2},
        {{"-T", "tsonyl", "h"},
         "error: invalid value 'tsonyl' for '-T <TIMESTAMP_ARG>'\n  [possible values: tsonly, tsandaddr, tsprespec]\n\n"
         "  tip: a similar value exists: 'tsonly'" +
             kTry,
         2},
        {{"-4", "-6", "h"}, "error: the argument '-4' cannot be used with '-6'" + kUsage, 2},
        {{"-64", "h"}, "error: the argument '-6' cannot be used with '-4'" + kUsage, 2},
        {{"-v", "h", "-v"}, "error: the argument '-v' cannot be used multiple times" + kUsage, 2},
        {{"-c", "1", "-c", "1", "h"}, "error: the argument '-c <COUNT>' cannot be used multiple times" + kUsage, 2},
        {{"-x", "h"}, "error: unexpected argument '-x' found" + kUsage, 2},
        {{"h", "i"}, "error: unexpected argument 'i' found" + kUsage, 2},
        {{"--count=1", "h"}, "error: unexpected argument '--count' found" + kUsage, 2},
        {{"-p", "zz", "h"}, "pkecho: invalid pattern: Invalid character 'z' at position 0\n", 2},
        {{"-p", "12g", "h"}, "pkecho: invalid pattern: Invalid character 'g' at position 3\n", 2},
    };
    for (const auto& c : cases) {
        // Status 0 is expected on standard output and any other status on standard error. The
        // arguments label a failing case.
        expect_outcome(run(c.args), c.text, c.status == 0 ? cli::Stream::Stdout : cli::Stream::Stderr, c.status,
                       ::testing::PrintToString(c.args));
    }
}

// Each section aligns its descriptions to its own column, so rows under Options, IPv4 options and
// IPv6 options differ in padding. The checks pin those widths for the chosen rows.
TEST(PingConfig, HelpText) {
    auto r = run({"--help"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().stream, cli::Stream::Stdout);
    EXPECT_EQ(r.error().status, 0);
    const std::string& help = r.error().text;
    // Help starts with two blank lines before the usage line, the same lead-in the refusal tails
    // use.
    const std::string head = "\n\nUsage: pkecho [OPTIONS] [DESTINATION]\n\nArguments:\n  [DESTINATION]  DNS name or IP address\n\nOptions:\n"
                             "  -c <COUNT>                 Stop after <count> replies\n";
    EXPECT_NE(help.find(head), std::string::npos) << help;
    for (const char* row : {
             "  -i <INTERVAL_SECS>         Seconds between sending each packet [default: 1.0]\n",
             "  -t <TTL>                   Define time to live [default: 64]\n",
             "  -s <PACKET_SIZE>           Use <size> as number of data bytes to be sent [default: 56]\n",
             "  -M <PMTUDISC_ARG>          Define mtu discovery, can be one of <do|dont|want> [possible values: do, "
             "dont, want]\n",
             "  -n                         No dns name resolution\n"
             "  -h, --help                 Print help\n"
             "  -V, --version              Print version\n"
             "\nIPv4 options:\n  -4                  Use IPv4\n",
             "  -T <TIMESTAMP_ARG>  Define timestamp, can be one of <tsonly|tsandaddr|tsprespec> [possible values: "
             "tsonly, tsandaddr, tsprespec]\n\nIPv6 options:\n  -6                     Use IPv6\n",
         }) {
        EXPECT_NE(help.find(row), std::string::npos) << row;
    }
    // The -N row must close the text, so the IPv6 section comes last.
    EXPECT_TRUE(help.ends_with("  -N <NODEINFO_OPT_ARG>  Use icmp6 node info query, try <help> as argument\n"));
    // The usage line names the program as it was started.
    auto renamed = PingConfig::try_from_args(std::vector<std::string>{"./bin/ping-me", "-h"});
    ASSERT_FALSE(renamed.has_value());
    EXPECT_NE(renamed.error().text.find("\nUsage: ping-me [OPTIONS] [DESTINATION]\n"), std::string::npos);
}

// With only a destination given, domain copies host, count stays unset, the deadline is zero and
// both the interval and the timeout are one second.
TEST(PingConfig, Defaults) {
    PingConfig c = accepted({"example.org"});
    EXPECT_EQ(c.host, "example.org");
    EXPECT_EQ(c.domain, "example.org");
    EXPECT_EQ(c.count, std::nullopt);
    EXPECT_EQ(c.interval_secs, 1.0);
    EXPECT_EQ(c.timeout_secs, 1.0);
    EXPECT_EQ(c.interval, 1s);
    EXPECT_EQ(c.timeout, 1s);
    EXPECT_EQ(c.deadline, 0ns);
    EXPECT_EQ(c.ttl, 64u);
    EXPECT_EQ(c.packet_size, 56u);
    EXPECT_EQ(c.preload, 0);
    EXPECT_EQ(c.send_buffer_size, 0u);
    EXPECT_TRUE(c.pattern.empty());
    EXPECT_FALSE(c.force_ipv4);
    EXPECT_FALSE(c.force_ipv6);
    EXPECT_EQ(c.interface, "");
    EXPECT_EQ(c.pmtudisc_arg, std::nullopt);
    EXPECT_EQ(c.timestamp_arg, std::nullopt);
    EXPECT_EQ(c.starttime, std::nullopt);
    EXPECT_FALSE(c.is_direct_ip_input);
}

// The derived preload is capped at 10 while preload_arg keeps the given value. So -l 20 gives 10,
// -l 3 gives 3, and an attached -l10 sits at the cap.
TEST(PingConfig, DerivedFields) {
    PingConfig c = accepted({"-l", "20", "h"});
    EXPECT_EQ(c.preload, 10);
    EXPECT_EQ(c.preload_arg, 20);
    EXPECT_EQ(accepted({"-l", "3", "h"}).preload, 3);
    EXPECT_EQ(accepted({"-l10", "h"}).preload, 10);

    // Second values become nanosecond durations: 0.2 becomes 200ms, 2.5 becomes 2500ms, and 1e-9
    // becomes exactly 1ns, not zero. A TTL of 254, the top of the accepted range, passes.
    c = accepted({"-i", "0.2", "-W", "1e-9", "-w", "2.5", "-t", "254", "-S", "65536", "h"});
    EXPECT_EQ(c.interval, 200ms);
    EXPECT_EQ(c.timeout, 1ns);
    EXPECT_EQ(c.deadline, 2500ms);
    EXPECT_EQ(c.deadline_secs, 2.5);
    EXPECT_EQ(c.ttl, 254u);
    EXPECT_EQ(c.send_buffer_size, 65536u);

    // -B fills strictsource, and the -M and -T words map to their enum values.
    c = accepted({"-I", "eth0", "-B", "10.0.0.1", "-M", "dont", "-T", "tsprespec", "-N", "name", "h"});
    EXPECT_EQ(c.interface, "eth0");
    EXPECT_EQ(c.strictsource, "10.0.0.1");
    EXPECT_EQ(c.pmtudisc_arg, PmtuDisc::Dont);
    EXPECT_EQ(c.timestamp_arg, TimestampType::Tsprespec);
    EXPECT_EQ(c.nodeinfo_opt, "name");

    // -N HELP is a query word, not the help request.
    EXPECT_EQ(accepted({"-N", "HELP", "h"}).nodeinfo_opt, "HELP");

    // -Q and -F go through parse_u32, so a 0X prefix and a leading + are accepted: 0X1f gives 31
    // and +16 gives 16.
    c = accepted({"-Q", "0X1f", "-F", "+16", "h"});
    EXPECT_EQ(c.tclass, 31u);
    EXPECT_EQ(c.flowlabel, 16u);
}

// -b, -R and -T imply IPv4, and -F and -N imply IPv6. An implied flag never clashes with an
// explicit one, so -b -6 sets both. Only explicit -4 together with -6 is refused.
TEST(PingConfig, ForceFlags) {
    struct F {
        std::vector<std::string> args;
        bool v4, v6;
    };
    const F cases[] = {
        {{"h"}, false, false},
        {{"-4", "h"}, true, false},
        {{"-b", "h"}, true, false},
        {{"-R", "h"}, true, false},
        {{"-T", "tsonly", "h"}, true, false},
        {{"-6", "h"}, false, true},
        {{"-F", "1", "h"}, false, true},
        {{"-N", "name", "h"}, false, true},
        {{"-b", "-6", "h"}, true, true},
        {{"-4", "-N", "ipv4", "h"}, true, true},
    };
    for (const auto& c : cases) {
        PingConfig cfg = accepted(c.args);
        EXPECT_EQ(cfg.force_ipv4, c.v4) << ::testing::PrintToString(c.args);
        EXPECT_EQ(cfg.force_ipv6, c.v6) << ::testing::PrintToString(c.args);
    }
}

// Short flags group together, and the last flag in a group takes the rest as its value, so -nqc5
// sets count to 5. An empty -p is kept and decodes to no bytes. After -- a dash-led word is the
// destination, and a lone - is one without it.
TEST(PingConfig, GroupedFlagsAndAttachedValues) {
    PingConfig c = accepted({"-nqc5", "-Uv", "-p", "", "--", "-host-"});
    EXPECT_TRUE(c.numeric_only);
    EXPECT_TRUE(c.quiet);
    EXPECT_TRUE(c.user_timeout);
    EXPECT_TRUE(c.verbose);
    EXPECT_EQ(c.count, 5u);
    EXPECT_EQ(c.pattern_arg, "");
    EXPECT_TRUE(c.pattern.empty());
    EXPECT_EQ(c.host, "-host-");
    EXPECT_EQ(accepted({"-"}).host, "-");
}

// Without -e the identifier varies from parse to parse, so eight default parses should not all
// agree. -e accepts the whole 0..=65535 range.
TEST(PingConfig, Identifier) {
    EXPECT_EQ(accepted({"-e", "0", "h"}).identifier, 0);
    EXPECT_EQ(accepted({"-e65535", "h"}).identifier, 65535);
    std::set<std::uint16_t> seen;
    for (int i = 0; i < 8; ++i) seen.insert(accepted({"h"}).identifier);
    EXPECT_GT(seen.size(), 1u);
}

// parse_hex reads two digits per byte from the left. An odd-length string ends with its last digit
// as a byte of its own: abc gives 0xab, 0x0c. Error positions count as if a 0 were inserted before
// the last character of an odd-length string, so g is at 1 and 12g at 3. In even-length strings
// the position is the plain index. Control characters and quotes are shown escaped.
TEST(PingConfig, ParseHex) {
    struct H {
        std::string_view text;
        std::vector<std::uint8_t> bytes;
        std::string_view error;
    };
    const H cases[] = {
        {"", {}, ""},
        {"a", {0x0a}, ""},
        {"F", {0x0f}, ""},
        {"abc", {0xab, 0x0c}, ""},
        {"abcd", {0xab, 0xcd}, ""},
        {"DeAdBeEf", {0xde, 0xad, 0xbe, 0xef}, ""},
        {"12345", {0x12, 0x34, 0x05}, ""},
        {"zz", {}, "Invalid character 'z' at position 0"},
        {"g", {}, "Invalid character 'g' at position 1"},
        {"abz", {}, "Invalid character 'z' at position 3"},
        {"a-", {}, "Invalid character '-' at position 1"},
        {"0x12", {}, "Invalid character 'x' at position 1"},
        {"a'", {}, "Invalid character '\\'' at position 1"},
        {"a\t", {}, "Invalid character '\\t' at position 1"},
        {"a\x01", {}, "Invalid character '\\u{1}' at position 1"},
        // The decoder names the byte as the character of that value.
        {"\xc3\xa9", {}, "Invalid character '\xc3\x83' at position 0"},
        // Padding goes before the last character, never inside it: "a" "0" "é".
        {"a\xc3\xa9", {}, "Invalid character '\xc3\x83' at position 2"},
    };
    for (const auto& c : cases) expect_result(parse_hex(c.text), c.bytes, c.error, c.text);
}

// A 0x or 0X prefix selects base 16, otherwise base 10, so 010 is ten, not octal. One + may follow
// the prefix (0x+a is 10), but a - never may. A prefix with no digits fails like empty input, and
// anything above 0xFFFFFFFF reports overflow.
TEST(PingConfig, ParseU32) {
    struct U {
        std::string_view text;
        std::uint32_t value;
        std::string_view error;
    };
    const U cases[] = {
        {"16", 16, ""},
        {"0x10", 16, ""},
        {"0X1f", 31, ""},
        {"0xFFFFFFFF", 0xffffffff, ""},
        {"4294967295", 4294967295u, ""},
        {"+7", 7, ""},
        {"0x+a", 10, ""},
        {"0", 0, ""},
        {"010", 10, ""},
        {"0x", 0, "cannot parse integer from empty string"},
        {"", 0, "cannot parse integer from empty string"},
        {"4294967296", 0, "number too large to fit in target type"},
        {"0x100000000", 0, "number too large to fit in target type"},
        {"-1", 0, "invalid digit found in string"},
        {"+", 0, "invalid digit found in string"},
        {"0x-1", 0, "invalid digit found in string"},
        {"1f", 0, "invalid digit found in string"},
        {"0xg", 0, "invalid digit found in string"},
    };
    for (const auto& c : cases) expect_result(parse_u32(c.text), c.value, c.error, c.text);
}

// debug_string lists the parsed options as None or Some(...), then the derived fields, then the
// run-state values passed to it. Here -b alone sets force_ipv4, the pattern a1b prints as its
// decoded bytes [161, 11], strings are quoted with escapes, and durations carry units: 0.25 prints
// as 250ms and 1e-5 as 10µs.
TEST(PingConfig, DebugForm) {
    PingConfig c = accepted({"-e", "7", "-c", "3", "-i", "0.25", "-w", "1e-5", "-M", "want", "-p", "a1b", "-b", "h\"x"});
    PingRunState run;
    run.dns_cache["192.0.2.1"] = "host.example";
    run.last_rr_raw = {1, 2};
    EXPECT_EQ(debug_string(c, run.local_ip, run.interface_name, run.dns_cache, run.last_rr_raw),
              "PingConfig { host: Some(\"h\\\"x\"), count: Some(3), identifier_arg: Some(7), flood: false, "
              "interface_arg: None, interval_secs: 0.25, preload_arg: None, mark: None, pattern_arg: Some(\"a1b\"), "
              "tclass: None, timeout_secs: 1.0, deadline_secs: Some(1e-5), ttl: 64, packet_size: 56, "
              "send_buffer_size_arg: None, audible: false, adaptive: false, strictsource_arg: None, "
              "pmtudisc_arg: Some(Want), connect_sk: false, debug: false, outstanding: false, verbose: false, "
              "quiet: false, print_timestamp: false, loop_multicast_back: false, user_timeout: false, "
              "numeric_only: false, force_ipv4: true, broadcast: true, record_route: false, timestamp_arg: None, "
              "force_ipv6: false, flowlabel: None, nodeinfo_opt_arg: None, domain: \"h\\\"x\", interface: \"\", "
              "interval: 250ms, timeout: 1s, deadline: 10\xc2\xb5s, identifier: 7, preload: 0, send_buffer_size: 0, "
              "pattern: [161, 11], strictsource: \"\", pmtudisc: \"want\", timestamp: \"\", nodeinfo_opt: \"\", "
              "starttime: None, local_ip: \"\", interface_name: \"\", dns_cache: {\"192.0.2.1\": \"host.example\"}, "
              "is_direct_ip_input: false, last_rr_raw: [1, 2] }");
}

// After a normal parse, the defaulted quiet value is removed from the matches. The conversion then
// refuses with status 2 and the usage tail instead of falling back to false.
TEST(PingConfig, ConversionNeedsEveryDefaultedValue) {
    auto m = cli::parse(PingConfig::command(), std::vector<std::string>{"pkecho", "h"});
    ASSERT_TRUE(m.has_value());
    (void)m->remove_one<bool>("quiet");
    auto r = PingConfig::from_arg_matches_mut(*m);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text,
              "error: the following required argument was not provided: quiet" + kUsage);
    EXPECT_EQ(r.error().status, 2);
}

TEST(PingConfig, NodeinfoHelpGoesToTheGivenStream) {
    // print_nodeinfo_help writes to the stream it is given, and its text is the same one -N help
    // answers with.
    EXPECT_EQ(capture(PingConfig::print_nodeinfo_help), kNodeinfoHelp);
}

namespace {
// argv points into storage's strings, so storage must outlive the call.
void from_args_of(std::vector<std::string> storage) {
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    (void)PingConfig::from_args(static_cast<int>(argv.size()), argv.data());
    std::exit(42);  // not reached when from_args ends the process
}
}  // namespace

// from_args exits with the Outcome's status, and the death tests match its standard error. A
// refusal exits with 2. The one-digit pattern q reports position 1 because of the padding, and -V
// exits with 0. An accepted argument list returns, so the helper's own exit code 42 shows.
TEST(PingConfigDeath, FromArgsEndsTheProcess) {
    EXPECT_EXIT(from_args_of({"pkecho"}), ::testing::ExitedWithCode(2), "<DESTINATION>");
    EXPECT_EXIT(from_args_of({"pkecho", "-p", "q", "h"}), ::testing::ExitedWithCode(2),
                "pkecho: invalid pattern: Invalid character 'q' at position 1");
    EXPECT_EXIT(from_args_of({"pkecho", "-V"}), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(from_args_of({"pkecho", "h"}), ::testing::ExitedWithCode(42), "");
}


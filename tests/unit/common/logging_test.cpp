/*
 * Tests the logging module in two layers. Pure functions come first: `parse_filter` turns a spec
 * into a filter plus warnings, `parse_level`, `log_line_format` with a fixed time,
 * `strip_ansi_escapes` and `choose_colour` over an environment snapshot. Then the installed logger
 * runs in a fresh death-test child per scenario. The child sets `PROBEKIT_LOG` and
 * `PROBEKIT_LOG_STYLE`, calls `init_logger` once, logs, and the test matches what reached standard
 * error. Those expectations write the time stamp as `T` and the source line as `N`, the form they
 * are compared in after `normalise_log_heads`.
 */
#include "common/logging.hpp"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace lg = probekit::common::logging;
using lg::Level;
using testing::Eq;
using testing::ResultOf;

namespace {

// The LOG_* macros in this namespace pick this name up as the record's target; `as_dns` and
// `as_ping` below shadow it with their own.
constexpr std::string_view LOG_TARGET = "probekit::tests::logging";

// One record to offer a parsed filter, and whether `matches` must accept it.
struct Probe {
    Level level;
    std::string_view target;
    std::string_view message;
    bool shown;
};

// `max` is the expected `max_level()`: the highest level any directive lets through, or `Error`
// when the spec is empty or wholly rejected. `warnings` must match in order.
struct FilterCase {
    std::string_view spec;
    Level max;
    std::vector<std::string> warnings;
    std::vector<Probe> probes;
};

const std::vector<FilterCase>& filter_cases() {
    // For "warn,probekit::common::dns=debug", a dns Debug record shows, but a Debug record from
    // probekit::common::signal does not, since only the bare warn applies to it; max is Debug. Two
    // slashes reject the whole spec, while a bad directive or level drops only itself. In
    // "z=loud/^Sent" the pattern still applies to every record, so "We Sent" fails the anchored
    // match and z falls back to warn.
    static const std::vector<FilterCase> cases = {
        {"debug",
         Level::Debug,
         {},
         {{Level::Error, "probekit::ping::ping_impl", "m", true},
          {Level::Debug, "probekit::common::dns", "m", true},
          {Level::Trace, "probekit::common::dns", "m", false}}},
        {"warn,probekit::common::dns=debug",
         Level::Debug,
         {},
         {{Level::Debug, "probekit::common::dns", "m", true},
          {Level::Trace, "probekit::common::dns", "m", false},
          {Level::Debug, "probekit::common::signal", "m", false},
          {Level::Info, "probekit::ping::ping_impl", "m", false},
          {Level::Warn, "probekit::ping::ping_impl", "m", true}}},
        {"info/ab+c",
         Level::Info,
         {},
         {{Level::Info, "probekit::hopscan", "xxabbbcyy", true},
          {Level::Error, "probekit::hopscan", "abc", true},
          {Level::Info, "probekit::hopscan", "ac", false},
          {Level::Debug, "probekit::hopscan", "abc", false}}},
        {"info,probekit/x/y",
         Level::Error,
         {"invalid logging spec 'info,probekit/x/y' (too many '/'s)"},
         {{Level::Error, "anything", "no pattern survives", true}, {Level::Warn, "probekit", "x", false}}},
        {"",
         Level::Error,
         {},
         {{Level::Error, "probekit::common::dns", "m", true}, {Level::Warn, "probekit::common::dns", "m", false}}},
        {"off", Level::Off, {}, {{Level::Error, "probekit", "m", false}}},
        {"info,probekit::ping=verbose",
         Level::Info,
         {"invalid logging spec 'verbose'"},
         {{Level::Info, "probekit::ping::ping_impl", "m", true},
          {Level::Debug, "probekit::ping::ping_impl", "m", false}}},
        {"a=b=c, DEBUG ",
         Level::Debug,
         {"invalid logging spec 'a=b=c'"},
         {{Level::Debug, "a", "m", true}, {Level::Trace, "a", "m", false}}},
        // A bare prefix (with or without "=") shows every level of that
        // prefix only; other targets match no directive.
        {"probekit::ping",
         Level::Trace,
         {},
         {{Level::Trace, "probekit::ping::ping_impl", "m", true}, {Level::Error, "probekit::common::dns", "m", false}}},
        {"probekit::ping= ",
         Level::Trace,
         {},
         {{Level::Trace, "probekit::ping6", "m", true}, {Level::Error, "probekit::common", "m", false}}},
        {"error,probekit=info,probekit::ping=off",
         Level::Info,
         {},
         {{Level::Error, "probekit::ping::ping_impl", "m", false},
          {Level::Info, "probekit::common::dns", "m", true},
          {Level::Debug, "probekit::common::dns", "m", false},
          {Level::Error, "other", "m", true},
          {Level::Warn, "other", "m", false}}},
        // A later directive for the same target replaces the earlier one.
        {"info,error", Level::Error, {}, {{Level::Info, "t", "m", false}, {Level::Error, "t", "m", true}}},
        {" , ,Info , ", Level::Info, {}, {{Level::Info, "t", "m", true}, {Level::Debug, "t", "m", false}}},
        {"info/(",
         Level::Info,
         {"invalid regex filter - missing ): ("},
         {{Level::Info, "t", "anything", true}}},
        {"warn,x=info,y=a=b,z=loud/^Sent",
         Level::Info,
         {"invalid logging spec 'y=a=b'", "invalid logging spec 'loud'"},
         {{Level::Info, "x::y", "Sent 64 bytes", true},
          {Level::Info, "x::y", "We Sent", false},
          {Level::Info, "z", "Sent", false},
          {Level::Warn, "z", "Sent", true}}},
    };
    return cases;
}

TEST(LogFilter, ParsesAndMatchesDirectives) {
    for (const auto& c : filter_cases()) {
        SCOPED_TRACE(testing::Message() << "spec '" << c.spec << "'");
        // Each spec is parsed once; the warnings and the max level are checked before any probe.
        const lg::ParsedFilter parsed = lg::parse_filter(c.spec);
        EXPECT_EQ(parsed.warnings, c.warnings);
        EXPECT_EQ(parsed.filter.max_level(), c.max);
        for (const auto& p : c.probes) {
            SCOPED_TRACE(testing::Message() << "level " << static_cast<int>(p.level) << " target '" << p.target
                                            << "' message '" << p.message << "'");
            // File and line stay empty; the probes show that matching looks only at level, target
            // and message.
            const lg::Record record{p.level, p.target, std::nullopt, std::nullopt, p.message};
            EXPECT_EQ(parsed.filter.matches(record), p.shown);
        }
    }
}

// Patterns that make a backtracking matcher take exponential time on a short
// message, or overflow its compiler, and patterns the linear matcher refuses.
struct PatternCase {
    // The pattern placed after "info/" in the spec.
    std::string_view pattern;
    std::string warning;  // empty: the pattern is kept
    // Each message paired with whether the filter must show it.
    std::vector<std::pair<std::string, bool>> probes;
};

TEST(LogFilter, HostilePatternsStayLinearOrAreRefused) {
    // 5000 'd's with no 'o' make "(d*)*o" fail in exponentially many ways for a backtracking
    // matcher.
    const std::string ds(5000, 'd');
    std::string list = "[";
    // The list ends in "]" with no "x", so the second pattern must walk all 2000 numbers before
    // failing.
    for (int i = 0; i < 2000; ++i) list += std::to_string(i) + ", ";
    list += "]";
    // Counts over 1000 are refused. So is the nesting of three counts of 100, and the warning
    // names the first repetition. Backreferences and lookahead are refused outright. The escape
    // \xff means the character U+00FF, which is the two bytes C3 BF, while a raw 0xFF byte in the
    // pattern is refused as invalid UTF-8.
    const std::vector<PatternCase> cases = {
        {"(d*)*o", "", {{ds, false}, {ds + "o", true}, {"o", true}}},
        {R"(\[(\d+,? ?)*\]x)", "", {{list, false}, {"[1, 2]x", true}, {"[]x", true}}},
        // A count too large to read is no repetition: the braces are literal text.
        {"a{9999999999999999999}", "", {{"a{9999999999999999999}", true}, {std::string(10000, 'a'), false}}},
        {"a{1001}", "invalid regex filter - invalid repetition size: {1001}", {}},
        {"((a{100}){100}){100}", "invalid regex filter - invalid repetition size: {100}", {}},
        {R"((a)\1)", R"(invalid regex filter - invalid escape sequence: \1)", {}},
        {"(?=a)", "invalid regex filter - invalid perl operator: (?=", {}},
        // Patterns and messages are UTF-8: a stray byte matches no character.
        {R"(\xff)", "", {{"\xc3\xbf", true}, {"\xff", false}}},
        {"\xff", "invalid regex filter - invalid UTF-8", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "pattern '" << c.pattern << "'");
        // Only the pattern differs between cases; the level is fixed at info.
        const lg::ParsedFilter parsed = lg::parse_filter("info/" + std::string(c.pattern));
        if (c.warning.empty()) {
            EXPECT_THAT(parsed.warnings, testing::IsEmpty());
            // `pattern()` returns the kept pattern's source text, and nullopt once it was refused.
            EXPECT_EQ(parsed.filter.pattern(), std::string(c.pattern));
        } else {
            EXPECT_THAT(parsed.warnings, testing::ElementsAre(c.warning));
            EXPECT_EQ(parsed.filter.pattern(), std::nullopt);
        }
        for (const auto& [message, shown] : c.probes) {
            const lg::Record record{Level::Info, "t", std::nullopt, std::nullopt, message};
            // The size is printed instead of the message, since some messages run to thousands of
            // bytes.
            EXPECT_EQ(parsed.filter.matches(record), shown) << "message of " << message.size() << " bytes";
        }
    }
}

TEST(LogFilter, LevelNamesInAnyCase) {
    // Level names are matched without regard to case, but only in full: "warning" and numbers are
    // refused.
    EXPECT_EQ(lg::parse_level("TrAcE"), Level::Trace);
    EXPECT_EQ(lg::parse_level("OFF"), Level::Off);
    EXPECT_EQ(lg::parse_level("warning"), std::nullopt);
    EXPECT_EQ(lg::parse_level("5"), std::nullopt);
}

// A fixed broken-down time lets whole lines be compared exactly; tm_year counts from 1900 and
// tm_mon from zero, as std::tm requires.
std::tm fixed_time() {
    std::tm t{};
    t.tm_year = 2025 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 2;
    t.tm_hour = 3;
    t.tm_min = 4;
    t.tm_sec = 5;
    return t;
}

struct LineCase {
    Level level;
    std::string_view coloured;
    std::string_view plain;
};

// Each coloured line wraps the level name in its style codes and a reset, with Error getting bold
// before its colour; the plain line is that text with every escape removed.
constexpr LineCase kLineCases[] = {
    {Level::Error, "[2025-01-02 03:04:05 \x1b[1m\x1b[31mERROR\x1b[0m src/common/dns.cpp:42] hello\n",
     "[2025-01-02 03:04:05 ERROR src/common/dns.cpp:42] hello\n"},
    {Level::Warn, "[2025-01-02 03:04:05 \x1b[33mWARN\x1b[0m src/common/dns.cpp:42] hello\n",
     "[2025-01-02 03:04:05 WARN src/common/dns.cpp:42] hello\n"},
    {Level::Info, "[2025-01-02 03:04:05 \x1b[32mINFO\x1b[0m src/common/dns.cpp:42] hello\n",
     "[2025-01-02 03:04:05 INFO src/common/dns.cpp:42] hello\n"},
    {Level::Debug, "[2025-01-02 03:04:05 \x1b[34mDEBUG\x1b[0m src/common/dns.cpp:42] hello\n",
     "[2025-01-02 03:04:05 DEBUG src/common/dns.cpp:42] hello\n"},
    {Level::Trace, "[2025-01-02 03:04:05 \x1b[36mTRACE\x1b[0m src/common/dns.cpp:42] hello\n",
     "[2025-01-02 03:04:05 TRACE src/common/dns.cpp:42] hello\n"},
};

// The line as it leaves the logger: built, then stripped when colour is off.
std::string finished_line(const lg::Record& record, bool colour) {
    std::string out;
    lg::log_line_format(out, record, colour, fixed_time());
    // Stripping runs on the finished line, removing the reset that plain formatting still emits
    // (see the next test) along with any escapes in the message.
    if (!colour) lg::strip_ansi_escapes(out);
    return out;
}

TEST(LogLine, FormatsEveryLevelPlainAndColoured) {
    for (const auto& c : kLineCases) {
        const lg::Record record{c.level, "probekit::common::dns", "src/common/dns.cpp", 42u, "hello"};
        EXPECT_EQ(finished_line(record, true), c.coloured);
        EXPECT_EQ(finished_line(record, false), c.plain);
    }
}

// Without colour the style codes are left out, yet the reset after the level name stays, so a
// plain line is only clean after `strip_ansi_escapes`.
TEST(LogLine, ResetFollowsTheLevelNameEvenWithoutStyle) {
    const lg::Record record{Level::Info, "t", "f.cpp", 1u, "m"};
    std::string out;
    lg::log_line_format(out, record, false, fixed_time());
    EXPECT_EQ(out, "[2025-01-02 03:04:05 INFO\x1b[0m f.cpp:1] m\n");
}

TEST(LogLine, MissingSourceShowsUnknownAndZero) {
    // A record without file or line prints them as "unknown:0".
    const lg::Record record{Level::Warn, "t", std::nullopt, std::nullopt, "no source"};
    EXPECT_EQ(finished_line(record, false), "[2025-01-02 03:04:05 WARN unknown:0] no source\n");
    EXPECT_EQ(finished_line(record, true), "[2025-01-02 03:04:05 \x1b[33mWARN\x1b[0m unknown:0] no source\n");
}

TEST(LogLine, PlainLineLosesEscapesInsideTheMessage) {
    // The message's own escapes pass through when coloured and are lost when plain, because
    // stripping covers the whole line.
    const lg::Record record{Level::Error, "t", "f.cpp", 7u, "\x1b[1mbold\x1b[0m text"};
    EXPECT_EQ(finished_line(record, false), "[2025-01-02 03:04:05 ERROR f.cpp:7] bold text\n");
    EXPECT_EQ(finished_line(record, true),
              "[2025-01-02 03:04:05 \x1b[1m\x1b[31mERROR\x1b[0m f.cpp:7] \x1b[1mbold\x1b[0m text\n");
}

// Restores TZ however the test ends.
class ScopedTz {
public:
    // `tzset` makes later local-time conversions in this process read the new TZ.
    explicit ScopedTz(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    // Puts back the saved TZ, or unsets it if there was none, then calls `tzset` again so later
    // tests see the original zone.
    ~ScopedTz() {
        if (old_)
            ::setenv("TZ", old_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    // nullopt means TZ was unset, which the destructor restores by unsetting rather than setting
    // an empty value.
    std::optional<std::string> old_;
};

TEST(LogLine, StampsTheCurrentLocalTime) {
    // 5:30 ahead of UTC, so a line in UTC would be caught.
    ScopedTz tz("XYZ-05:30");
    const lg::Record record{Level::Info, "t", "f.cpp", 1u, "now"};

    // If the clock reads differently before and after formatting, the stamp could belong to either
    // second, so the check retries, up to three times.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::time_t before = std::time(nullptr);
        std::string out;
        lg::log_line_format(out, record, false);
        const std::time_t after = std::time(nullptr);
        if (before != after) continue;  // crossed a second boundary, try again

        // The expected local time is derived independently: add the 5:30 offset to UTC and break
        // the result down with `gmtime_r`.
        const std::time_t shifted = before + 5 * 3600 + 30 * 60;
        std::tm expected{};
        ::gmtime_r(&shifted, &expected);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &expected);
        // Formatting without a time argument stamps the current local time; colour is off, so the
        // bare reset after INFO remains.
        EXPECT_EQ(out, fmt::format("[{} INFO\x1b[0m f.cpp:1] now\n", stamp));
        return;
    }
    FAIL() << "clock kept crossing second boundaries";
}

struct ColourCase {
    lg::ColourEnv env;
    bool colour;
};

// "always" and "never" match exactly and override everything, while any other style, such as
// "Always" or "auto", means automatic. In automatic mode a non-empty NO_COLOR disables colour and
// beats CLICOLOR_FORCE. Any CLICOLOR_FORCE other than "0" forces colour even with no terminal or
// with TERM=dumb. Otherwise colour needs a terminal whose TERM is not dumb.
const ColourCase kColourCases[] = {
    {{.style = "always"}, true},
    {{.style = "never", .stderr_is_terminal = true}, false},
    {{.style = "always", .no_color = "1"}, true},
    {{.style = "never", .clicolor_force = "1"}, false},
    {{.style = "Always"}, false},  // exact comparison: automatic, not a terminal
    {{.style = "Always", .stderr_is_terminal = true}, true},
    {{.style = "auto", .stderr_is_terminal = true}, true},
    {{.stderr_is_terminal = true}, true},
    {{.stderr_is_terminal = false}, false},
    {{.no_color = "1", .stderr_is_terminal = true}, false},
    {{.no_color = "", .stderr_is_terminal = true}, true},
    {{.clicolor_force = "1"}, true},
    {{.clicolor_force = "0"}, false},
    {{.no_color = "1", .clicolor_force = "1"}, false},
    {{.term = "dumb", .stderr_is_terminal = true}, false},
    {{.term = "xterm-256color", .stderr_is_terminal = true}, true},
    {{.clicolor_force = "1", .term = "dumb"}, true},
};

TEST(LogColour, ChoiceFollowsVariableThenConventions) {
    for (const auto& c : kColourCases) {
        // Every field is printed, with "<unset>" for absent ones, so a failure shows the whole
        // environment.
        SCOPED_TRACE(testing::Message() << "style=" << c.env.style.value_or("<unset>")
                                        << " NO_COLOR=" << c.env.no_color.value_or("<unset>")
                                        << " CLICOLOR_FORCE=" << c.env.clicolor_force.value_or("<unset>")
                                        << " TERM=" << c.env.term.value_or("<unset>")
                                        << " tty=" << c.env.stderr_is_terminal);
        EXPECT_EQ(lg::choose_colour(c.env), c.colour);
    }
}

struct StripCase {
    std::string_view input;
    std::string_view output;
};

// The cases cover CSI with parameters or a private marker, OSC ended by BEL or by ESC backslash,
// DCS, charset selection, two-byte ESC sequences, an ESC right before another, and a trailing lone
// ESC. An unterminated CSI or OSC ends at the newline, which is kept, and UTF-8 bytes outside
// escapes survive.
constexpr StripCase kStripCases[] = {
    {"plain text\n", "plain text\n"},
    {"\x1b[1m\x1b[31mERROR\x1b[0m x", "ERROR x"},
    {"a\x1b[38;5;196mb\x1b[m", "ab"},
    {"a\x1b[?25lb", "ab"},
    {"a\x1b]0;title\x07" "b", "ab"},
    {"a\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\" "b", "alinkb"},
    {"a\x1bPq#0\x1b\\b", "ab"},
    {"a\x1b(Bb", "ab"},
    {"a\x1b" "7b", "ab"},
    {"a\x1b\x1b[0mb", "ab"},
    {"tail\x1b", "tail"},
    {"a\x1b[31\nb", "a\nb"},
    {"a\x1b]no end\n", "a\n"},
    {"caf\xc3\xa9 \x1b[0m\xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
};

TEST(LogLine, StripsEveryEscapeSequence) {
    for (const auto& c : kStripCases) {
        std::string s(c.input);
        lg::strip_ansi_escapes(s);
        // `PrintToString` shows escape bytes in readable form.
        EXPECT_EQ(s, c.output) << "input: " << testing::PrintToString(std::string(c.input));
    }
}

// --- The installed logger, one fresh process per scenario ---

auto StderrIs(std::string expected) {
    // Matches standard error after `normalise_log_heads`, so expected lines hold `T` and `N` in
    // place of stamp and line number.
    return ResultOf(probekit::test_support::normalise_log_heads, Eq(std::move(expected)));
}

void set_env(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [name, value] : vars) {
        // A null value unsets the variable, so a scenario can rule out a value inherited from the
        // test's own environment.
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
}

// One numbered record per level, so the output shows exactly which levels survived the filter.
void log_every_level() {
    LOG_ERROR("e {}", 1);
    LOG_WARN("w {}", 2);
    LOG_INFO("i {}", 3);
    LOG_DEBUG("d {}", 4);
    LOG_TRACE("t {}", 5);
}

class InstalledLogger : public testing::Test {
protected:
    // The threadsafe style re-executes the test binary for each child, so every scenario starts
    // with no logger installed; a second `init_logger` is fatal (see the last test).
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// In a fresh process: the logger installed for `filter` and `style`, then
// `body`, then a clean exit; what reached standard error must match.
void expect_logged(const char* filter, const char* style, const std::function<void()>& body,
                   const testing::Matcher<const std::string&>& err) {
    // `std::_Exit(0)` ends the child without running static destructors; the body may exit earlier
    // with its own code.
    EXPECT_EXIT(
        {
            set_env({{"PROBEKIT_LOG", filter}, {"PROBEKIT_LOG_STYLE", style}});
            lg::init_logger();
            body();
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), err);
}

TEST_F(InstalledLogger, UnsetFilterShowsNothing) {
    expect_logged(
        nullptr, "always",
        [] {
            log_every_level();
            // Exit code 3 fails the `ExitedWithCode(0)` check, so this also requires the global
            // maximum to be 0 when no filter is set.
            std::_Exit(lg::MAX_LEVEL.load() == 0 ? 0 : 3);
        },
        Eq(""));
}

TEST_F(InstalledLogger, InvalidUtf8FilterCountsAsUnset) {
    // A filter that is not valid UTF-8 shows nothing, even though it begins with "trace".
    expect_logged("trace\xff", "never", log_every_level, Eq(""));
}

TEST_F(InstalledLogger, EmptyFilterShowsErrorsOnly) {
    // An empty filter lets only the Error record through, as `parse_filter("")` does above.
    expect_logged("", "never", log_every_level, StderrIs("[T ERROR tests/unit/common/logging_test.cpp:N] e 1\n"));
}

// Two modules' lines, each with its target at namespace scope as in a source file.
namespace as_dns {
constexpr std::string_view LOG_TARGET = "probekit::common::dns";
void log_lines() {
    LOG_DEBUG("Looking up {}", "example.test");
    LOG_TRACE("hidden");
}
}  // namespace as_dns
namespace as_ping {
constexpr std::string_view LOG_TARGET = "probekit::ping::ping_impl";
void log_lines() {
    LOG_INFO("hidden");
    LOG_WARN("Odd \x1b[31minput\x1b[0m");
}
}  // namespace as_ping

// The dns Debug line shows and its Trace does not; ping's Info falls below warn. Its Warn shows
// with the escapes in its message stripped, since style is never.
TEST_F(InstalledLogger, TargetDirectiveAndPlainLines) {
    expect_logged(
        "warn,probekit::common::dns=debug", "never",
        [] {
            as_dns::log_lines();
            as_ping::log_lines();
        },
        StderrIs("[T DEBUG tests/unit/common/logging_test.cpp:N] Looking up example.test\n"
                 "[T WARN tests/unit/common/logging_test.cpp:N] Odd input\n"));
}

// The pattern is searched, unanchored, in the formatted message: "Reply seq=7" and "Reply seq=17"
// match "seq=[0-9]*7", but seq=15 does not. The Debug "seq=7" fails on level before the pattern
// matters.
TEST_F(InstalledLogger, PatternFiltersFormattedMessages) {
    expect_logged(
        "info/seq=[0-9]*7", "never",
        [] {
            for (int seq = 5; seq < 20; ++seq) LOG_INFO("Reply seq={}", seq);
            LOG_DEBUG("seq=7");
        },
        StderrIs("[T INFO tests/unit/common/logging_test.cpp:N] Reply seq=7\n"
                 "[T INFO tests/unit/common/logging_test.cpp:N] Reply seq=17\n"));
}

// Warnings reach standard error as "warning: …, ignoring it" ahead of any record, and the rejected
// spec leaves errors only.
TEST_F(InstalledLogger, TwoSlashesWarnAndFallBackToErrors) {
    expect_logged("debug/a/b", "never", log_every_level,
                  StderrIs("warning: invalid logging spec 'debug/a/b' (too many '/'s), ignoring it\n"
                           "[T ERROR tests/unit/common/logging_test.cpp:N] e 1\n"));
}

TEST_F(InstalledLogger, RefusedPatternWarnsAndKeepsTheDirectives) {
    // The refused pattern is dropped, but the info level from the same spec still holds.
    expect_logged(R"(info/(a)\1)", "never",
                  [] {
                      LOG_INFO("kept");
                      LOG_DEBUG("dropped");
                  },
                  StderrIs("warning: invalid regex filter - invalid escape sequence: \\1, ignoring it\n"
                           "[T INFO tests/unit/common/logging_test.cpp:N] kept\n"));
}

TEST_F(InstalledLogger, BadLevelWarnsAndKeepsTheRest) {
    // Only the probekit directive with the bad level is dropped; the bare info still applies to
    // this file's target.
    expect_logged(
        "info,probekit=loud", "never",
        [] {
            LOG_INFO("kept");
            LOG_DEBUG("dropped");
        },
        StderrIs("warning: invalid logging spec 'loud', ignoring it\n"
                 "[T INFO tests/unit/common/logging_test.cpp:N] kept\n"));
}

TEST_F(InstalledLogger, AlwaysColoursARedirectedStream) {
    // gtest captures the child's standard error in a file, not a terminal.
    expect_logged(
        "info", "always",
        [] {
            LOG_ERROR("red");
            LOG_INFO("green");
        },
        StderrIs("[T \x1b[1m\x1b[31mERROR\x1b[0m tests/unit/common/logging_test.cpp:N] red\n"
                 "[T \x1b[32mINFO\x1b[0m tests/unit/common/logging_test.cpp:N] green\n"));
}

// The style and both overrides are unset, so automatic mode decides; the child's standard error is
// not a terminal, so the line is plain.
TEST_F(InstalledLogger, AutomaticColourIsOffForARedirectedStream) {
    EXPECT_EXIT(
        {
            set_env({{"PROBEKIT_LOG", "error"},
                     {"PROBEKIT_LOG_STYLE", nullptr},
                     {"NO_COLOR", nullptr},
                     {"CLICOLOR_FORCE", nullptr}});
            lg::init_logger();
            LOG_ERROR("plain");
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), StderrIs("[T ERROR tests/unit/common/logging_test.cpp:N] plain\n"));
}

// A record logged before `init_logger` is dropped even at Error under a trace filter.
TEST_F(InstalledLogger, RecordsBeforeSetUpAreDropped) {
    EXPECT_EXIT(
        {
            set_env({{"PROBEKIT_LOG", "trace"}, {"PROBEKIT_LOG_STYLE", "never"}});
            LOG_ERROR("too early");
            lg::init_logger();
            LOG_TRACE("in time");
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), StderrIs("[T TRACE tests/unit/common/logging_test.cpp:N] in time\n"));
}

// The exit code demands exactly one increment across the three calls, and the empty output shows
// the target-filtered INFO record is never written.
TEST_F(InstalledLogger, FilteredRecordsAreNeverFormatted) {
    EXPECT_EXIT(
        {
            set_env({{"PROBEKIT_LOG", "probekit::elsewhere=info"}, {"PROBEKIT_LOG_STYLE", "never"}});
            int evaluated = 0;
            LOG_ERROR("{}", ++evaluated);  // before set-up
            lg::init_logger();
            LOG_DEBUG("{}", ++evaluated);  // above the global maximum
            LOG_INFO("{}", ++evaluated);   // passes the global check, then filtered by target
            std::_Exit(evaluated == 1 ? 0 : 3);
        },
        testing::ExitedWithCode(0), Eq(""));
}

// Four threads log 200 lines each; any interleaving inside a line breaks the pattern, and the
// count must then come out at exactly 800.
TEST_F(InstalledLogger, ThreadsNeverShareALine) {
    expect_logged(
        "info", "never",
        [] {
            std::vector<std::thread> threads;
            for (int t = 0; t < 4; ++t) {
                threads.emplace_back([t] {
                    for (int i = 0; i < 200; ++i) LOG_INFO("thread {} record {} {}", t, i, std::string(100, 'x'));
                });
            }
            for (auto& th : threads) th.join();
        },
        ResultOf(
            [](const std::string& err) {
                static const std::regex line(
                    R"(\[[-0-9: ]{19} INFO tests/unit/common/logging_test\.cpp:\d+\] thread \d record \d+ x{100}\n)");
                std::size_t lines = 0;
                // `lines` grows once per complete line; a line that fails to match, or a missing
                // final newline, returns 0 so that `Eq(800u)` fails.
                for (std::size_t pos = 0; pos < err.size(); ++lines) {
                    const std::size_t end = err.find('\n', pos);
                    if (end == std::string::npos) return std::size_t{0};
                    if (!std::regex_match(err.substr(pos, end + 1 - pos), line)) return std::size_t{0};
                    pos = end + 1;
                }
                return lines;
            },
            Eq(800u)));
}

// A second set-up ends the process with code 101 and a one-line message, even with no filter set.
TEST_F(InstalledLogger, SecondSetUpIsFatal) {
    EXPECT_EXIT(
        {
            set_env({{"PROBEKIT_LOG", nullptr}});
            lg::init_logger();
            lg::init_logger();
        },
        testing::ExitedWithCode(101), Eq("Error setting up the logger: a logger is already installed\n"));
}

}  // namespace

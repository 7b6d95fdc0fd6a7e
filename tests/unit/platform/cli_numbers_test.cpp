/*
 * Checks the number readers behind option values against tables of input text, expected value and
 * error message. They cover signed and unsigned 64-bit integers, doubles, a seconds reader with
 * range checks, and the conversion of seconds to whole nanoseconds. Each row goes through
 * expect_result, labelled with its input text. NaN results are checked apart, since they cannot be
 * compared by value.
 */
#include "platform/cli_numbers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "test_support.hpp"

namespace cli = probekit::platform::cli;
using probekit::test_support::expect_result;

TEST(CliReaders, Integers) {
    struct I {
        std::string_view text;
        std::int64_t value;
        std::string_view error;
    };
    // As in the seconds table, an empty error marks text that must be accepted. int64 runs from
    // -9223372036854775808 to 9223372036854775807, so one past either end is refused with the
    // matching message. A single leading sign and leading zeros are accepted, but a space, a
    // decimal point or a 0x prefix is an invalid digit.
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
    // Even "-0" is refused, because the unsigned reader takes a plus sign but never a minus. The
    // largest accepted value is 2^64 - 1, and one more overflows.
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
    // unsigned_size gives a parser function returning a cli::Value rather than a bare number, so
    // the expected value is wrapped the same way before comparing.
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
    // Out-of-range exponents are not errors: 1e400 becomes infinity and 1e-400 becomes zero. The
    // words inf and infinity are read in any case. A cut-off word, a NaN payload, a comma, hex
    // digits, a doubled sign or surrounding spaces make the whole text invalid.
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
    // NaN compares unequal to itself, so these are checked with isnan. Neither the sign nor the
    // letter case of the word matters.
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
    // 9223372036 is the largest whole number of seconds whose nanosecond count,
    // 9223372036000000000, fits in int64. 9223372037 would need 9223372037000000000, which is past
    // 9223372036854775807. Negative zero passes because it is not less than zero. Text that is not
    // a float at all fails in the float reader, before any range check.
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
    // Seconds are rounded to the nearest nanosecond, so 0.4e-9 gives 0, 0.6e-9 gives 1, and a
    // quarter nanosecond (2.5e-10) gives 0. Negative zero also gives 0. The last row is the
    // largest value the seconds reader accepts, and its count still fits in int64.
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

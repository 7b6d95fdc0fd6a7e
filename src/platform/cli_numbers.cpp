/*
 * Reads numbers from command-line text with the standard integer and float messages, and wraps
 * those readers as value parsers that add range or finiteness checks. Integers are read digit by
 * digit with overflow caught at each step, so the message tells too large from too small. Floats
 * are first checked against a strict grammar and then converted by strtod_l. seconds() vets a
 * value so that seconds_to_duration can turn it into nanoseconds with a single rounding.
 */
#include "platform/cli_numbers.hpp"

#include <locale.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "platform/error.hpp"

namespace probekit::platform::cli {

namespace {

constexpr std::string_view kEmptyInt = "cannot parse integer from empty string";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";
constexpr std::string_view kTooSmall = "number too small to fit in target type";

// Letters count as digits 10 to 35 in either case, so read_unsigned can take a radix up to 36; 99
// marks any other character and fails every radix check.
int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

}  // namespace

std::expected<std::int64_t, std::string> read_i64(std::string_view text) {
    if (text.empty()) return std::unexpected(std::string(kEmptyInt));
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        // A lone sign reports an invalid digit, not an empty string.
        if (text.size() == 1) return std::unexpected(std::string(kInvalidDigit));
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    std::int64_t acc = 0;
    for (char c : text) {
        int d = digit_value(c);
        if (d >= 10) return std::unexpected(std::string(kInvalidDigit));
        // A negative number is built downward from zero, so "-9223372036854775808" reaches the
        // minimum without first passing the positive maximum.
        if (negative) {
            if (__builtin_mul_overflow(acc, 10, &acc) || __builtin_sub_overflow(acc, d, &acc))
                return std::unexpected(std::string(kTooSmall));
        } else {
            if (__builtin_mul_overflow(acc, 10, &acc) || __builtin_add_overflow(acc, d, &acc))
                return std::unexpected(std::string(kTooLarge));
        }
    }
    return acc;
}

std::expected<std::uint64_t, std::string> read_unsigned(std::string_view text, int radix, std::uint64_t max) {
    if (text.empty()) return std::unexpected(std::string(kEmptyInt));
    // A '+' is skipped, but a '-' stays in the text and fails as an invalid digit, so "-5" is
    // rejected rather than wrapped.
    if (text[0] == '+' || text[0] == '-') {
        if (text.size() == 1) return std::unexpected(std::string(kInvalidDigit));
        if (text[0] == '+') text.remove_prefix(1);
    }
    std::uint64_t acc = 0;
    const auto r = static_cast<std::uint64_t>(radix);
    for (char c : text) {
        int d = digit_value(c);
        if (d >= radix) return std::unexpected(std::string(kInvalidDigit));
        // Checks before multiplying so nothing wraps: with max 255, acc 25 and d 6, 25 is not
        // above 25 but 250 is above 249, so "256" is too large.
        if (acc > max / r || acc * r > max - static_cast<std::uint64_t>(d)) return std::unexpected(std::string(kTooLarge));
        acc = acc * r + static_cast<std::uint64_t>(d);
    }
    return acc;
}

std::expected<double, std::string> read_f64(std::string_view text) {
    if (text.empty()) return std::unexpected(std::string("cannot parse float from empty string"));
    const auto invalid = std::unexpected(std::string("invalid float literal"));
    std::string_view body = text;
    // Accepts an optional sign, then inf, infinity or nan in any case, or digits with an optional
    // point (at least one digit in all) and an optional exponent with digits; spaces, hex and
    // trailing text are invalid.
    if (body[0] == '+' || body[0] == '-') body.remove_prefix(1);
    auto iequals = [](std::string_view a, std::string_view word) {
        return a.size() == word.size() && std::equal(a.begin(), a.end(), word.begin(), [](char x, char y) {
                   return (x >= 'A' && x <= 'Z' ? x + 32 : x) == y;
               });
    };
    bool word = iequals(body, "inf") || iequals(body, "infinity") || iequals(body, "nan");
    if (!word) {
        std::size_t i = 0, digits = 0;
        auto is_digit = [&](std::size_t k) { return k < body.size() && body[k] >= '0' && body[k] <= '9'; };
        while (is_digit(i)) ++i, ++digits;
        if (i < body.size() && body[i] == '.') {
            ++i;
            while (is_digit(i)) ++i, ++digits;
        }
        if (digits == 0) return invalid;
        if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
            ++i;
            if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
            if (!is_digit(i)) return invalid;
            while (is_digit(i)) ++i;
        }
        if (i != body.size()) return invalid;
    }
    // The text now holds only the forms above, which strtod reads the same way
    // (correctly rounded, overflow to infinity); the C locale keeps '.' the point.
    std::string copy(text);
    // The locale is made and freed on every call, leaving the process locale untouched; failure to
    // make it goes to fatal.
    locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
    if (c_locale == static_cast<locale_t>(nullptr)) fatal("cannot create the C locale");
    double v = strtod_l(copy.c_str(), nullptr, c_locale);
    freelocale(c_locale);
    return v;
}

ValueParser int_range(std::int64_t min, std::int64_t max) {
    return [min, max](std::string_view text) -> std::expected<Value, std::string> {
        auto v = read_i64(text);
        if (!v) return std::unexpected(v.error());
        // A range failure reads like "300 is not in 1..=255".
        if (*v < min || *v > max)
            return std::unexpected(std::to_string(*v) + " is not in " + std::to_string(min) + "..=" + std::to_string(max));
        return Value{*v};
    };
}

ValueParser unsigned_decimal(std::uint64_t max) {
    return [max](std::string_view text) -> std::expected<Value, std::string> {
        auto v = read_unsigned(text, 10, max);
        if (!v) return std::unexpected(v.error());
        return Value{*v};
    };
}

ValueParser unsigned_size() { return unsigned_decimal(SIZE_MAX); }

ValueParser float64() { return number_parser(read_f64); }

ValueParser seconds() {
    return [](std::string_view text) -> std::expected<Value, std::string> {
        auto v = read_f64(text);
        if (!v) return std::unexpected(v.error());
        // NaN and infinities get the finite message before any comparison; -0.0 passes as not
        // negative.
        if (!std::isfinite(*v)) return std::unexpected(std::string("value must be a finite number of seconds"));
        if (*v < 0) return std::unexpected(std::string("value must not be negative"));
        if (*v > max_duration_secs) return std::unexpected(std::string("value must be at most 9223372036 seconds"));
        return Value{*v};
    };
}

std::chrono::nanoseconds seconds_to_duration(double secs) {
    // Zero, -0.0 and anything not above zero give a zero duration.
    if (!(secs > 0)) return std::chrono::nanoseconds(0);
    if (secs > max_duration_secs) fatal("duration out of range");
    __extension__ using u128 = unsigned __int128;
    // secs = mant * 2^exp exactly; scale by 1e9 in 128 bits and round once.
    int exp = 0;
    // frexp gives a fraction in [0.5, 1), so mant is a whole 53-bit number and secs = mant * 2^exp
    // once exp drops by 53; prod needs only about 83 of the 128 bits.
    double frac = std::frexp(secs, &exp);
    auto mant = static_cast<std::uint64_t>(std::ldexp(frac, 53));
    exp -= 53;
    u128 prod = static_cast<u128>(mant) * 1000000000u;
    u128 ns = 0;
    if (exp >= 0) {
        ns = prod << exp;
    } else if (-exp < 128) {
        // Divides by 2^shift, rounding half to even: for 0.5 s, mant = 2^52 and shift = 53, so q =
        // 500000000 with rem 0.
        int shift = -exp;
        u128 q = prod >> shift;
        u128 rem = prod & ((static_cast<u128>(1) << shift) - 1);
        u128 half = static_cast<u128>(1) << (shift - 1);
        if (rem > half || (rem == half && (q & 1))) ++q;
        ns = q;
    }
    return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

}  // namespace probekit::platform::cli

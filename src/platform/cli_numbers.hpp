// Number readers for command-line values: the standard integer and float
// reader messages, range checks, and seconds turned into a duration.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/cli.hpp"

namespace probekit::platform::cli {

std::expected<std::int64_t, std::string> read_i64(std::string_view text);
// Unsigned in the given radix (2..36) up to max; one leading '+' allowed, no '-'.
std::expected<std::uint64_t, std::string> read_unsigned(std::string_view text, int radix, std::uint64_t max);
std::expected<double, std::string> read_f64(std::string_view text);

// A value parser over a reader of one number type; the reader's error is the reason shown.
template <class Number>
ValueParser number_parser(std::expected<Number, std::string> (*read)(std::string_view)) {
    return [read](std::string_view text) -> std::expected<Value, std::string> {
        auto v = read(text);
        if (!v) return std::unexpected(std::move(v.error()));
        if constexpr (std::is_floating_point_v<Number>)
            return Value{static_cast<double>(*v)};
        else if constexpr (std::is_signed_v<Number>)
            return Value{static_cast<std::int64_t>(*v)};
        else
            return Value{static_cast<std::uint64_t>(*v)};
    };
}

ValueParser int_range(std::int64_t min, std::int64_t max);  // Value: std::int64_t
ValueParser unsigned_decimal(std::uint64_t max);             // Value: std::uint64_t
ValueParser unsigned_size();                                 // unsigned_decimal of the machine word
ValueParser float64();                                       // Value: double
// A number of seconds that converts to a duration: finite, not negative, at most
// max_duration_secs. Value: double.
ValueParser seconds();

inline constexpr double max_duration_secs = 9223372036.0;  // fits std::chrono::nanoseconds
// Seconds to nanoseconds, rounded to the nearest (ties to even); the value must
// have passed seconds().
std::chrono::nanoseconds seconds_to_duration(double secs);

}  // namespace probekit::platform::cli

/*
 * Converts nanosecond spans into a millisecond double for printed figures, a timeval for socket
 * time limits and a timespec for waits. to_millis and to_timespec clamp a negative span to zero
 * through not_negative, while to_timeval_limit passes a negative limit on as given.
 */
#include "platform/duration.hpp"

namespace probekit::platform {

namespace {

constexpr std::chrono::nanoseconds not_negative(std::chrono::nanoseconds span) {
    return span < std::chrono::nanoseconds::zero() ? std::chrono::nanoseconds::zero() : span;
}

}  // namespace

double to_millis(std::chrono::nanoseconds span) {
    span = not_negative(span);
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(span);
    const auto nanos = span - secs;
    // Whole seconds and the nanosecond rest go to double apart: 3,000,000,123 ns gives secs 3 and
    // nanos 123, so (3 + 0.000000123) * 1000 = 3000.000123 ms.
    return (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

timeval to_timeval_limit(std::chrono::nanoseconds limit) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit);
    const auto usecs = std::chrono::duration_cast<std::chrono::microseconds>(limit - secs);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(secs.count());
    tv.tv_usec = static_cast<suseconds_t>(usecs.count());
    // A positive limit of 500 ns casts to 0 s and 0 µs, which the system reads as no limit, so it
    // is raised to 1 µs.
    if (limit.count() > 0 && tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
    return tv;
}

timespec to_timespec(std::chrono::nanoseconds span) {
    span = not_negative(span);
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(span);
    return timespec{static_cast<time_t>(secs.count()), static_cast<long>((span - secs).count())};
}

}  // namespace probekit::platform

// Durations in the forms the system and the printed figures use.
#pragma once

#include <sys/time.h>

#include <chrono>
#include <ctime>

namespace probekit::platform {

// Milliseconds with the fraction kept to the nanosecond, whole seconds summed
// apart so that long spans keep their sub-millisecond digits. A negative span
// (a caller's mix-up: steady clocks never run backwards) counts as zero.
double to_millis(std::chrono::nanoseconds span);

// A socket time limit (SO_RCVTIMEO, SO_SNDTIMEO). Zero means no limit to the
// system, so a positive limit below one microsecond becomes one microsecond.
// A negative limit stays negative (the system takes it as no wait at all)
// rather than turn into no limit.
timeval to_timeval_limit(std::chrono::nanoseconds limit);

// A wait for ppoll and the like; a negative span becomes zero.
timespec to_timespec(std::chrono::nanoseconds span);

}  // namespace probekit::platform

// One measurement of one address: fifty attempts over a raw IPv4 channel and
// the summary line.
#pragma once

#include <cstdio>

#include "platform/error.hpp"
#include "platform/ipaddr.hpp"
#include "skewmeter/config.hpp"

namespace probekit::skewmeter {

inline constexpr int ATTEMPTS = 50;

// How a measurement that did not fail ended. Interrupted: Ctrl-C came before
// it began, so nothing was sent or printed. One that Ctrl-C cuts short still
// prints its result line and counts as finished.
enum class RunEnd { Finished, Interrupted };

// Measures one address; progress dots and the result line go to out.
platform::Result<RunEnd> skewmeter_run(const platform::Ipv4Addr& target, const SkewmeterConfig& config,
                                       std::FILE* out = stdout);

}  // namespace probekit::skewmeter

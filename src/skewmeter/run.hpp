// One measurement of one address: fifty attempts over a raw IPv4 channel and
// the summary line.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/signal.hpp"
#include "platform/error.hpp"
#include "platform/ipaddr.hpp"
#include "skewmeter/channel.hpp"
#include "skewmeter/config.hpp"

namespace probekit::skewmeter {

inline constexpr int ATTEMPTS = 50;

using common::signal::RunEnd;

// Where the requests of one measurement go and what they carry.
struct Addressing {
    platform::Ipv4Addr target;
    platform::Ipv4Addr source;  // written into every request
    std::uint16_t identifier = 0;
};

// The fifty attempts over channel, then the result line: the summary, or the
// "is down" line. Progress dots and the result line go to out; the lines the
// user is owed about the channel and about unreadable options go to err.
// Interrupted: Ctrl-C cut the attempts short; the result line is printed all
// the same.
platform::Result<RunEnd> measure(ProbeChannel& channel, const Addressing& addressing, const SkewmeterConfig& config,
                                 std::FILE* out, std::FILE* err);

// measure over the kernel's raw channel, from the source routing gives.
platform::Result<RunEnd> skewmeter_run(const platform::Ipv4Addr& target, const SkewmeterConfig& config,
                                       std::FILE* out = stdout);

}  // namespace probekit::skewmeter

// The IPv4 trace: UDP probes from a fresh socket per attempt, answers read
// from a raw ICMP socket.
#pragma once

#include <cstdint>
#include <cstdio>

#include "hopscan/config.hpp"
#include "hopscan/run_state.hpp"
#include "platform/error.hpp"
#include "platform/ipaddr.hpp"

namespace probekit::hopscan {

platform::Result<TraceEnd> hopscan_run_udp_ipv4(const HopscanConfig& config, const platform::Ipv4Addr& destination,
                                                std::FILE* out = stdout);

}  // namespace probekit::hopscan

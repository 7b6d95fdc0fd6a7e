// The IPv4 trace: UDP probes from a fresh socket per attempt, answers read
// from a raw ICMP socket.
#pragma once

#include <cstdio>
#include <optional>

#include "common/signal.hpp"
#include "hopscan/config.hpp"
#include "hopscan/destination.hpp"
#include "hopscan/hop_loop.hpp"
#include "platform/error.hpp"

namespace probekit::hopscan {

// The IPv4 hop loop's differences.
extern const HopPolicy IPV4_POLICY;

// The report of a datagram from the raw receiver: nothing for other
// protocols, other ICMP types and messages whose checksum does not hold.
std::optional<Report> decode_icmp4(const Incoming& datagram);

platform::Result<common::signal::RunEnd> hopscan_run_udp_ipv4(const HopscanConfig& config,
                                                              const Destination& destination,
                                                              std::FILE* out = stdout);

}  // namespace probekit::hopscan

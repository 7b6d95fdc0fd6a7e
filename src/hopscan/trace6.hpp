// The IPv6 trace: UDP probes from one socket, reports read from its error queue.
#pragma once

#include <cstdio>
#include <optional>

#include "common/signal.hpp"
#include "hopscan/config.hpp"
#include "hopscan/destination.hpp"
#include "hopscan/hop_loop.hpp"
#include "platform/errqueue.hpp"
#include "platform/error.hpp"
#include "platform/socket.hpp"

namespace probekit::hopscan {

using platform::ErrorQueueMessage;

// The IPv6 hop loop's differences.
extern const HopPolicy IPV6_POLICY;

// The report of an error-queue message (its address and control bytes):
// nothing when they hold none; a report of kind Unrelated when it is about
// no datagram sent.
std::optional<Report> decode_errqueue(const Incoming& message);

// One report from the socket's error queue, nothing pending, or the error.
platform::Result<std::optional<ErrorQueueMessage>> receive_error_message_with_port(const platform::Socket& socket);

platform::Result<common::signal::RunEnd> hopscan_run_udp_ipv6(const HopscanConfig& config,
                                                              const Destination& destination,
                                                              std::FILE* out = stdout);

}  // namespace probekit::hopscan

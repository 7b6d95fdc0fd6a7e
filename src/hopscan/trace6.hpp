// The IPv6 trace: UDP probes from one socket, reports read from its error queue.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "hopscan/config.hpp"
#include "hopscan/run_state.hpp"
#include "platform/errqueue.hpp"
#include "platform/error.hpp"
#include "platform/ipaddr.hpp"
#include "platform/socket.hpp"

namespace probekit::hopscan {

using platform::ErrorQueueMessage;

// An IPv6 destination with the interface it is reached through when it
// needs one (link-local): scope id for the socket address, name for the
// zone suffix of hop lines. Both empty when no interface is known.
struct Ipv6Target {
    platform::Ipv6Addr address;
    std::uint32_t scope_id = 0;
    std::string zone;
};

// One report from the socket's error queue, nothing pending, or the error.
platform::Result<std::optional<ErrorQueueMessage>> receive_error_message_with_port(const platform::Socket& socket);

platform::Result<TraceEnd> hopscan_run_udp_ipv6(const HopscanConfig& config, const Ipv6Target& destination,
                                                std::FILE* out = stdout);

}  // namespace probekit::hopscan

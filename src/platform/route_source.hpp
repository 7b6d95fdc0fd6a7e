// The local address the kernel's routing picks for a destination.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/error.hpp"
#include "platform/ipaddr.hpp"

namespace probekit::platform {

// The local end of a UDP socket connected to destination: the source address
// the kernel would give a datagram to it. Connecting sends nothing. Fails with
// the system error of the connect when there is no route.
Result<Ipv4Addr> route_source(const Ipv4Addr& destination);
// The same for either family, through the interface device when it is not
// empty (the socket bound to it, as a socket bound there would send).
Result<IpAddr> route_source(const IpAddr& destination, std::string_view device);

}  // namespace probekit::platform

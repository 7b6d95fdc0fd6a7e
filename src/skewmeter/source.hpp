// The source address of the requests when routing names none.
#pragma once

#include <optional>
#include <vector>

#include "platform/ipaddr.hpp"
#include "platform/netif.hpp"

namespace probekit::skewmeter {

// The first address of the first interface that is up and running, not
// loopback, and has an IPv4 address.
std::optional<platform::Ipv4Addr> choose_source(const std::vector<platform::NetInterface>& interfaces);

}  // namespace probekit::skewmeter

/*
 * Picks the first IPv4 address of the first interface that is running and not loopback, passing
 * over interfaces with no IPv4 address; returns nothing when no interface qualifies.
 */
#include "skewmeter/source.hpp"

#include <net/if.h>

namespace probekit::skewmeter {

using platform::Ipv4Addr;

std::optional<Ipv4Addr> choose_source(const std::vector<platform::NetInterface>& interfaces) {
    for (const auto& itf : interfaces) {
        if ((itf.flags & IFF_LOOPBACK) != 0 || (itf.flags & IFF_RUNNING) == 0) continue;
        for (const auto& net : itf.networks)
            if (net.address.is_v4()) return net.address.v4();
    }
    return std::nullopt;
}

}  // namespace probekit::skewmeter

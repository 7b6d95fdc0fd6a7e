// Which address a trace goes to, decided from the destination text, the
// lookup's answers and the interface list: no sockets here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/ipaddr.hpp"
#include "platform/netif.hpp"

namespace probekit::hopscan {

// The address to trace and, for IPv6, the interface that scopes it: scope id
// for the socket address, name for the zone suffix of hop lines. Both empty
// when no interface is needed or known.
struct Destination {
    platform::IpAddr address;
    std::uint32_t scope_id = 0;
    std::string zone;
};

// "fe80::1%a0" split into the address text and the zone; no zone: empty.
std::pair<std::string_view, std::string_view> split_zone(std::string_view text);

// The literal destination with the family options checked: nothing when the
// text is no IP literal (a host name to look up).
std::optional<platform::Result<platform::IpAddr>> literal_destination(std::string_view text, bool use_ipv4,
                                                                      bool use_ipv6);

// First address of the wanted family (-6 wins over -4), else the first address.
std::optional<platform::IpAddr> choose_address(const std::vector<platform::IpAddr>& list, bool use_ipv4,
                                               bool use_ipv6);

// The lookup's choice for name: an error for an empty list, and under -6 for
// an IPv4-mapped choice, refused as the mapped literal is.
platform::Result<platform::IpAddr> choose_looked_up(const std::vector<platform::IpAddr>& list, bool use_ipv4,
                                                    bool use_ipv6, std::string_view name);

// Interface of a zone text (a name or an index) in the list; an error for
// one that does not exist.
platform::Result<const platform::NetInterface*> zone_interface(const std::vector<platform::NetInterface>& list,
                                                               std::string_view zone);
// The first interface that is up and has an IPv6 link-local address.
const platform::NetInterface* default_link_local_interface(const std::vector<platform::NetInterface>& list);

}  // namespace probekit::hopscan

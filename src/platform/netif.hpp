// The system's interface list, one entry per interface name.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/ipaddr.hpp"

struct ifaddrs;

namespace probekit::platform {

using HardwareAddr = std::array<std::uint8_t, 6>;

struct IpNetwork {
    IpAddr address;
    std::uint8_t prefix = 0;

    // The first prefix bits of a equal those of the network (prefix 0 holds all).
    bool contains(const Ipv4Addr& a) const;
};

struct NetInterface {
    std::string name;
    std::uint32_t index = 0;
    std::uint32_t flags = 0;                // IFF_* bits
    std::optional<HardwareAddr> mac;        // only a six-byte link-layer address
    std::vector<IpNetwork> networks;        // in the system's order

    bool has_ipv4() const;
};

// Entries appear in the order in which the system first lists their names;
// each entry's networks keep the system's order.
Result<std::vector<NetInterface>> interfaces();
// The same from a list of the system's entries; index_of gives the index of a
// name whose entries carry no link-layer address.
std::vector<NetInterface> interfaces_from(const ifaddrs* list,
                                          const std::function<std::uint32_t(const char* name)>& index_of);

// "52:54:00:12:34:ab" (lower case) or with upper-case digits.
std::string mac_text(const HardwareAddr& mac, bool upper = false);

}  // namespace probekit::platform

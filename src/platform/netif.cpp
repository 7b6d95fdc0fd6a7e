/*
 * Lists network interfaces from getifaddrs, merging its per-address entries into one NetInterface
 * per name with index, flags, MAC and IP networks. interfaces owns the getifaddrs list and frees
 * it after interfaces_from has walked it. The index lookup is passed in as a function, so a list
 * can be converted without calling into the system. Also checks IPv4 containment in a prefix and
 * formats MACs as text.
 */
#include "platform/netif.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "platform/socket.hpp"

namespace probekit::platform {

namespace {

std::uint8_t prefix_length(const sockaddr* mask) {
    if (mask == nullptr) return 0;
    const auto netmask = endpoint_of(*mask);
    if (!netmask) return 0;
    unsigned bits = 0;
    const auto count = [&](const auto& octets) {
        for (auto b : octets) bits += static_cast<unsigned>(std::popcount(b));
    };
    if (netmask->ip.is_v4())
        count(netmask->ip.v4().octets);
    else
        count(netmask->ip.v6().octets);
    return static_cast<std::uint8_t>(bits);
}

}  // namespace

bool IpNetwork::contains(const Ipv4Addr& a) const {
    // A network that is not IPv4, or whose prefix is above 32, contains no IPv4 address.
    if (!address.is_v4() || prefix > 32) return false;
    if (prefix == 0) return true;
    // Shifting a 32-bit value by 32 is undefined, so 32 is special-cased. Prefix 24 gives
    // ~(0xffffffff >> 24) = 0xffffff00.
    const std::uint32_t mask = prefix == 32 ? 0xffffffffu : ~(0xffffffffu >> prefix);
    return (address.v4().to_u32() & mask) == (a.to_u32() & mask);
}

bool NetInterface::has_ipv4() const {
    return std::any_of(networks.begin(), networks.end(), [](const IpNetwork& n) { return n.address.is_v4(); });
}

Result<std::vector<NetInterface>> interfaces() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return fail(Error::last_os_error());
    auto out = interfaces_from(list, [](const char* name) { return ::if_nametoindex(name); });
    ::freeifaddrs(list);
    return out;
}

std::vector<NetInterface> interfaces_from(const ifaddrs* list,
                                          const std::function<std::uint32_t(const char* name)>& index_of) {
    std::vector<NetInterface> out;
    for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_name == nullptr) continue;
        // Linear search by name keeps interfaces in first-seen order.
        auto entry = std::find_if(out.begin(), out.end(), [&](const NetInterface& i) { return i.name == it->ifa_name; });
        if (entry == out.end()) {
            NetInterface fresh;
            fresh.name = it->ifa_name;
            // This is a first guess; an AF_PACKET entry for the same name overwrites it with its
            // sll_ifindex.
            fresh.index = index_of(it->ifa_name);
            // Flags are taken from the first entry of each name only.
            fresh.flags = it->ifa_flags;
            out.push_back(std::move(fresh));
            entry = out.end() - 1;
        }
        // An entry without an address still creates its interface.
        if (it->ifa_addr == nullptr) continue;
        switch (it->ifa_addr->sa_family) {
            case AF_PACKET: {
                sockaddr_ll ll;
                std::memcpy(&ll, it->ifa_addr, sizeof ll);
                entry->index = static_cast<std::uint32_t>(ll.sll_ifindex);
                // Only a 6-byte hardware address becomes mac.
                if (ll.sll_halen == 6) {
                    HardwareAddr mac;
                    std::copy_n(ll.sll_addr, 6, mac.begin());
                    entry->mac = mac;
                }
                break;
            }
            default:
                // Families that endpoint_of cannot read are dropped.
                if (auto address = endpoint_of(*it->ifa_addr))
                    entry->networks.push_back({address->ip, prefix_length(it->ifa_netmask)});
                break;
        }
    }
    return out;
}

std::string mac_text(const HardwareAddr& m, bool upper) {
    return upper ? fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", m[0], m[1], m[2], m[3], m[4], m[5])
                 : fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", m[0], m[1], m[2], m[3], m[4], m[5]);
}

}  // namespace probekit::platform

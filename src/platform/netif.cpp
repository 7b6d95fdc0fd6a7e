#include "platform/netif.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace probekit::platform {

namespace {

std::uint8_t prefix_length(const sockaddr* mask) {
    if (mask == nullptr) return 0;
    unsigned bits = 0;
    if (mask->sa_family == AF_INET) {
        sockaddr_in sin;
        std::memcpy(&sin, mask, sizeof sin);
        bits = static_cast<unsigned>(std::popcount(sin.sin_addr.s_addr));
    } else if (mask->sa_family == AF_INET6) {
        sockaddr_in6 sin6;
        std::memcpy(&sin6, mask, sizeof sin6);
        for (auto b : sin6.sin6_addr.s6_addr) bits += static_cast<unsigned>(std::popcount(b));
    }
    return static_cast<std::uint8_t>(bits);
}

}  // namespace

bool IpNetwork::contains(const Ipv4Addr& a) const {
    if (!address.is_v4() || prefix > 32) return false;
    if (prefix == 0) return true;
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
        auto entry = std::find_if(out.begin(), out.end(), [&](const NetInterface& i) { return i.name == it->ifa_name; });
        if (entry == out.end()) {
            NetInterface fresh;
            fresh.name = it->ifa_name;
            fresh.index = index_of(it->ifa_name);
            fresh.flags = it->ifa_flags;
            out.push_back(std::move(fresh));
            entry = out.end() - 1;
        }
        if (it->ifa_addr == nullptr) continue;
        switch (it->ifa_addr->sa_family) {
            case AF_PACKET: {
                sockaddr_ll ll;
                std::memcpy(&ll, it->ifa_addr, sizeof ll);
                entry->index = static_cast<std::uint32_t>(ll.sll_ifindex);
                if (ll.sll_halen == 6) {
                    HardwareAddr mac;
                    std::copy_n(ll.sll_addr, 6, mac.begin());
                    entry->mac = mac;
                }
                break;
            }
            case AF_INET: {
                sockaddr_in sin;
                std::memcpy(&sin, it->ifa_addr, sizeof sin);
                entry->networks.push_back({IpAddr(Ipv4Addr::from_in_addr(sin.sin_addr)), prefix_length(it->ifa_netmask)});
                break;
            }
            case AF_INET6: {
                sockaddr_in6 sin6;
                std::memcpy(&sin6, it->ifa_addr, sizeof sin6);
                entry->networks.push_back(
                    {IpAddr(Ipv6Addr::from_in6_addr(sin6.sin6_addr)), prefix_length(it->ifa_netmask)});
                break;
            }
            default: break;
        }
    }
    return out;
}

std::string mac_text(const HardwareAddr& m, bool upper) {
    return upper ? fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", m[0], m[1], m[2], m[3], m[4], m[5])
                 : fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", m[0], m[1], m[2], m[3], m[4], m[5]);
}

}  // namespace probekit::platform

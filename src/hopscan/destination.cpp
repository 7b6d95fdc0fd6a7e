/*
 * Works out the address to trace and the interface that scopes it from the destination text, the
 * lookup's answers and the interface list, without opening sockets. literal_destination splits off
 * a "%zone" and tries to parse an IP literal, returning nothing for a host name. For a name,
 * choose_looked_up picks among the answers through choose_address and applies the same -6 rule to
 * mapped addresses. zone_interface resolves an explicit zone, and default_link_local_interface
 * picks the first up interface with a link-local address.
 */
#include "hopscan/destination.hpp"

#include <net/if.h>

#include <charconv>

namespace probekit::hopscan {

using platform::IpAddr;
using platform::Result;

std::pair<std::string_view, std::string_view> split_zone(std::string_view text) {
    // Only the first '%' splits: "a%b%c" gives "a" and "b%c", and "a%" gives an empty zone.
    const auto percent = text.find('%');
    if (percent == std::string_view::npos) return {text, {}};
    return {text.substr(0, percent), text.substr(percent + 1)};
}

std::optional<Result<IpAddr>> literal_destination(std::string_view text, bool use_ipv4, bool use_ipv6) {
    auto [address_text, zone] = split_zone(text);
    std::optional<IpAddr> address;
    // A full parse of both families happens only when no '%' appeared. A trailing "%" with an
    // empty zone fails the size test and takes the IPv6-only path.
    if (zone.empty() && address_text.size() == text.size()) {
        address = IpAddr::parse(text);
    } else if (auto v6 = platform::Ipv6Addr::parse(address_text)) {
        address = IpAddr(*v6);  // only IPv6 addresses carry a zone
    }
    if (!address) return std::nullopt;
    // A mapped address is traced over IPv4 with or without a zone.
    const bool maps_ipv4 = address->is_v6() && address->v6().mapped_ipv4();
    if (maps_ipv4 && zone.empty()) address = *address->v6().mapped_ipv4();
    // An unzoned mapped address passes under -4 because it was already turned into IPv4 above.
    if (address->is_v6() && use_ipv4)
        return Result<IpAddr>(platform::fail("IPv6 address specified but -4 option used"));
    // maps_ipv4 is tested as well, so a zoned mapped address, still IPv6, is refused under -6 too.
    if ((address->is_v4() || maps_ipv4) && use_ipv6)
        return Result<IpAddr>(platform::fail("IPv4 address specified but -6 option used"));
    return Result<IpAddr>(*address);
}

std::optional<IpAddr> choose_address(const std::vector<IpAddr>& list, bool use_ipv4, bool use_ipv6) {
    if (list.empty()) return std::nullopt;
    auto first_of = [&](bool v6) -> std::optional<IpAddr> {
        for (const auto& a : list)
            if (a.is_v6() == v6) return a;
        return std::nullopt;
    };
    // -6 is tested first, so it wins when both flags are set. When no address has the wanted
    // family, the first address is returned anyway.
    if (use_ipv6) return first_of(true).value_or(list.front());
    if (use_ipv4) return first_of(false).value_or(list.front());
    return list.front();
}

Result<IpAddr> choose_looked_up(const std::vector<IpAddr>& list, bool use_ipv4, bool use_ipv6, std::string_view name) {
    auto chosen = choose_address(list, use_ipv4, use_ipv6);
    if (!chosen) return platform::fail("Unable to resolve destination: " + std::string(name));
    // This check is needed because choose_address, asked for IPv6, accepts a mapped address as an
    // IPv6 one.
    if (use_ipv6 && chosen->is_v6() && chosen->v6().mapped_ipv4())
        return platform::fail("IPv4 address specified but -6 option used");
    return *chosen;
}

Result<const platform::NetInterface*> zone_interface(const std::vector<platform::NetInterface>& list,
                                                     std::string_view zone) {
    // Names are matched before indexes, so an interface named "2" wins over the interface with
    // index 2.
    for (const auto& i : list)
        if (i.name == zone) return &i;
    std::uint32_t index = 0;
    const auto [end, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), index);
    // The whole zone must be digits that fit in uint32_t: "2x", "-1" or an empty zone match no
    // index.
    if (ec == std::errc{} && end == zone.data() + zone.size()) {
        for (const auto& i : list)
            if (i.index == index) return &i;
    }
    return platform::fail("Unknown interface in destination: " + std::string(zone));
}

const platform::NetInterface* default_link_local_interface(const std::vector<platform::NetInterface>& list) {
    for (const auto& i : list) {
        // Interfaces that are down are skipped even when they have a link-local address.
        if (!(i.flags & IFF_UP)) continue;
        for (const auto& n : i.networks)
            if (n.address.is_v6() && n.address.v6().is_unicast_link_local()) return &i;
    }
    return nullptr;
}

}  // namespace probekit::hopscan

/*
 * Names ICMP and ICMPv6 error types for reports by a linear search of a small table keyed on
 * family and type. It also extracts an IPv6 source from a socket address.
 */
#include "ping/answer.hpp"

#include "platform/packet.hpp"

namespace probekit::ping {

namespace {

struct ErrorName {
    bool ipv6;
    std::uint8_t type;
    std::string_view name;
};

// Rows match on family and type together, so an IPv4 type number never picks an IPv6 name.
constexpr ErrorName ERROR_NAMES[] = {
    {false, platform::icmp::DEST_UNREACHABLE, "Destination unreachable"},
    {false, platform::icmp::TIME_EXCEEDED, "Time exceeded"},
    {false, platform::icmp::PARAMETER_PROBLEM, "Parameter problem"},
    {true, platform::icmpv6::DEST_UNREACHABLE, "Destination unreachable"},
    {true, platform::icmpv6::PACKET_TOO_BIG, "Packet too big"},
    {true, platform::icmpv6::TIME_EXCEEDED, "Time exceeded"},
};

}  // namespace

std::optional<std::string_view> icmp_error_name(bool ipv6, std::uint8_t type) {
    for (const auto& entry : ERROR_NAMES)
        if (entry.ipv6 == ipv6 && entry.type == type) return entry.name;
    return std::nullopt;
}

std::string_view IcmpErrorReport::name() const {
    const bool ipv6 = sender.is_v6();
    // A type outside the table falls back to a generic name chosen by the sender's family.
    return icmp_error_name(ipv6, type).value_or(ipv6 ? "ICMPv6 error" : "ICMP error");
}

std::optional<platform::Ipv6Addr> ipv6_source(const platform::SocketAddr& from) {
    auto ip = from.ip();
    // An IPv4 sender, or an address that carries no IP, yields nothing.
    if (!ip || !ip->is_v6()) return std::nullopt;
    return ip->v6();
}

}  // namespace probekit::ping

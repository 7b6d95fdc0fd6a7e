#include "ping/answer.hpp"

#include "platform/packet.hpp"

namespace probekit::ping {

std::string_view IcmpErrorReport::name() const {
    if (sender.is_v6()) {
        switch (type) {
            case platform::icmpv6::DEST_UNREACHABLE: return "Destination unreachable";
            case platform::icmpv6::PACKET_TOO_BIG: return "Packet too big";
            case platform::icmpv6::TIME_EXCEEDED: return "Time exceeded";
            default: return "ICMPv6 error";
        }
    }
    switch (type) {
        case platform::icmp::DEST_UNREACHABLE: return "Destination unreachable";
        case platform::icmp::TIME_EXCEEDED: return "Time exceeded";
        case platform::icmp::PARAMETER_PROBLEM: return "Parameter problem";
        default: return "ICMP error";
    }
}

std::optional<platform::Ipv6Addr> ipv6_source(const platform::SocketAddr& from) {
    auto ip = from.ip();
    if (!ip || !ip->is_v6()) return std::nullopt;
    return ip->v6();
}

}  // namespace probekit::ping

#include "neighprobe/answer.hpp"

#include <algorithm>

#include "common/logging.hpp"
#include "platform/arp.hpp"

namespace probekit::neighprobe {

namespace {

constexpr std::string_view LOG_TARGET = "probekit::neighprobe";

}  // namespace

std::optional<platform::HardwareAddr> parse_arp_reply(std::span<const std::uint8_t> frame, const ReplyMatch& match) {
    auto arp = platform::ArpView::parse(frame);
    if (!arp) return std::nullopt;
    // Other hardware or protocol types keep their addresses elsewhere.
    if (!arp->is_ipv4_over_ethernet()) {
        LOG_DEBUG("Received ARP packet that is not IPv4 over Ethernet: hardware type {}, protocol {:#06x}",
                  arp->hardware_type(), arp->protocol_type());
        return std::nullopt;
    }
    if (arp->operation() != platform::ARP_OP_REPLY) {
        LOG_DEBUG("Received non-ARP reply packet with operation: {}", arp->operation());
        return std::nullopt;
    }
    if (arp->sender_ip() != match.from) {
        LOG_DEBUG("Received ARP reply for different target IP: {}", arp->sender_ip().to_string());
        return std::nullopt;
    }
    // The channel is promiscuous: it also sees the target's replies to other
    // hosts, to other addresses of this one and its gratuitous broadcasts.
    // Some stacks broadcast their answer, so the Ethernet destination may be
    // broadcast; the ARP target fields must still name this prober.
    const platform::HardwareAddr destination = arp->ethernet_destination();
    if (arp->target_hw() != match.own || arp->target_ip() != match.to ||
        (destination != match.own && destination != platform::BROADCAST_MAC)) {
        LOG_DEBUG("Received ARP reply addressed to another host: {} [{}]", arp->target_ip().to_string(),
                  platform::mac_text(arp->target_hw()));
        return std::nullopt;
    }
    return arp->sender_hw();
}

bool take_reply(ReplyTally& tally, const platform::HardwareAddr& hw, std::uint32_t sent) {
    auto it = std::find_if(tally.by_replier.begin(), tally.by_replier.end(),
                           [&](const auto& entry) { return entry.first == hw; });
    if (it == tally.by_replier.end()) {
        if (sent == 0) return false;
        tally.by_replier.emplace_back(hw, 1);
        return true;
    }
    if (it->second >= sent) return false;
    ++it->second;
    return true;
}

}  // namespace probekit::neighprobe

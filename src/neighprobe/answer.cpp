#include "neighprobe/answer.hpp"

#include <algorithm>

#include "common/logging.hpp"
#include "platform/arp.hpp"

namespace probekit::neighprobe {

namespace {

constexpr std::string_view LOG_TARGET = "probekit::neighprobe";

// An ARP frame whose addresses sit where they are read.
std::optional<platform::ArpView> ipv4_arp(std::span<const std::uint8_t> frame) {
    auto arp = platform::ArpView::parse(frame);
    if (!arp) return std::nullopt;
    // Other hardware or protocol types keep their addresses elsewhere.
    if (!arp->is_ipv4_over_ethernet()) {
        LOG_DEBUG("Received ARP packet that is not IPv4 over Ethernet: hardware type {}, protocol {:#06x}",
                  arp->hardware_type(), arp->protocol_type());
        return std::nullopt;
    }
    return arp;
}

bool from_expected(const platform::ArpView& arp, const ReplyMatch& match) {
    if (arp.sender_ip() == match.from) return true;
    LOG_DEBUG("Received ARP reply for different target IP: {}", arp.sender_ip().to_string());
    return false;
}

}  // namespace

std::optional<platform::HardwareAddr> parse_arp_reply(std::span<const std::uint8_t> frame, const ReplyMatch& match) {
    auto arp = ipv4_arp(frame);
    if (!arp) return std::nullopt;
    if (arp->operation() != platform::ARP_OP_REPLY) {
        LOG_DEBUG("Received non-ARP reply packet with operation: {}", arp->operation());
        return std::nullopt;
    }
    if (!from_expected(*arp, match)) return std::nullopt;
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

std::optional<platform::HardwareAddr> parse_address_in_use(std::span<const std::uint8_t> frame,
                                                           const ReplyMatch& match) {
    auto arp = ipv4_arp(frame);
    if (!arp) return std::nullopt;
    const std::uint16_t operation = arp->operation();
    if (operation != platform::ARP_OP_REPLY && operation != platform::ARP_OP_REQUEST) {
        LOG_DEBUG("Received non-ARP reply packet with operation: {}", operation);
        return std::nullopt;
    }
    if (!from_expected(*arp, match)) return std::nullopt;
    // The channel leaves out what this host sends, so a frame with its own
    // hardware address came back from the link and tells of no other owner.
    if (arp->sender_hw() == match.own) {
        LOG_DEBUG("Received ARP packet from this interface's own hardware address");
        return std::nullopt;
    }
    return arp->sender_hw();
}

AnswerRule answer_rule(const NeighProbeConfig& config) {
    return config.duplicate_address_detection ? AnswerRule::InUse : AnswerRule::Reply;
}

std::optional<platform::HardwareAddr> parse_answer(std::span<const std::uint8_t> frame, const ReplyMatch& match,
                                                   AnswerRule rule) {
    return rule == AnswerRule::InUse ? parse_address_in_use(frame, match) : parse_arp_reply(frame, match);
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

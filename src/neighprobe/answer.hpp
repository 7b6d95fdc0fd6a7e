// Which received frames are answers to this run's probes, and which of those count.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "neighprobe/config.hpp"
#include "platform/ipaddr.hpp"
#include "platform/netif.hpp"

namespace probekit::neighprobe {

// What makes a reply one to this run's probes: sent from the target address
// and addressed to this prober, that is to the interface's own hardware
// address and to the sender address the probes carry.
struct ReplyMatch {
    platform::Ipv4Addr from;     // P
    platform::HardwareAddr own;  // the probes' sender hardware address
    platform::Ipv4Addr to;       // S
};

// The sender hardware address of an IPv4-over-Ethernet ARP reply sent from
// match.from to this prober; nothing for any other frame.
std::optional<platform::HardwareAddr> parse_arp_reply(std::span<const std::uint8_t> frame, const ReplyMatch& match);

// The sender hardware address of an IPv4-over-Ethernet ARP frame, reply or
// request, that another host sends from match.from: whoever sends it owns the
// address. Its addressing does not matter, as an owner may defend with a
// broadcast reply or announce itself.
std::optional<platform::HardwareAddr> parse_address_in_use(std::span<const std::uint8_t> frame,
                                                           const ReplyMatch& match);

// Which frames answer a run's probes.
enum class AnswerRule {
    Reply,  // replies to this prober
    InUse,  // anything the probed address's owner sends: duplicate address detection
};

AnswerRule answer_rule(const NeighProbeConfig& config);

std::optional<platform::HardwareAddr> parse_answer(std::span<const std::uint8_t> frame, const ReplyMatch& match,
                                                   AnswerRule rule);

// Replies counted so far, per replier.
struct ReplyTally {
    std::vector<std::pair<platform::HardwareAddr, std::uint32_t>> by_replier;
};

// Counts a reply from hw unless hw has already answered as many probes as
// were sent: ARP carries no identifier, but no host answers one probe twice,
// so a duplicate, or the answer to a request of this host's kernel on top of
// ours, is left out. Two owners of the address still count one each.
bool take_reply(ReplyTally& tally, const platform::HardwareAddr& hw, std::uint32_t sent);

}  // namespace probekit::neighprobe

// pkneigh: ARP probes of IPv4 neighbours, duplicate address detection and
// unsolicited ARP on one Ethernet interface.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "neighprobe/config.hpp"
#include "neighprobe/probe.hpp"
#include "platform/ipaddr.hpp"
#include "platform/netif.hpp"

namespace probekit::neighprobe {

// The whole program; ends the process with its exit status.
[[noreturn]] void main(int argc, char** argv);

// One run against one target: set-up, probe loop, summary. Set-up failures
// end the process.
bool probe_target(const NeighProbeConfig& config, platform::Ipv4Addr target);

// The interface for a run from the system's list; ends the process when none fits.
platform::NetInterface select_interface(const NeighProbeConfig& config, platform::Ipv4Addr target);
// The same choice over a given list, with its debug records.
std::optional<platform::NetInterface> select_interface_from(std::vector<platform::NetInterface> list,
                                                            const NeighProbeConfig& config,
                                                            platform::Ipv4Addr target);

// The sender hardware address of an IPv4-over-Ethernet ARP reply sent from
// match.from to this prober (ReplyMatch); nothing for any other frame.
std::optional<platform::HardwareAddr> parse_arp_reply(std::span<const std::uint8_t> frame, const ReplyMatch& match);

}  // namespace probekit::neighprobe

// Pieces of the probe loop that decide or print, apart from the channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "neighprobe/config.hpp"
#include "platform/arp.hpp"
#include "platform/ipaddr.hpp"
#include "platform/netif.hpp"

namespace probekit::neighprobe {

using Clock = std::chrono::steady_clock;
using platform::HardwareAddr;
using platform::Ipv4Addr;

// A learned address stays in use this long after the last reply that set it.
inline constexpr auto LEARNED_LIFETIME = std::chrono::seconds(60);
// How long replies are still taken after Ctrl-C.
inline constexpr auto LATE_WINDOW = std::chrono::milliseconds(100);

struct ProbeCounts {
    std::uint32_t sent = 0;
    std::uint32_t received = 0;  // late replies included
    std::uint32_t broadcasts = 0;
    bool operator==(const ProbeCounts&) const = default;
};

// What makes a reply one to this run's probes: sent from the target address
// and addressed to this prober, that is to the interface's own hardware
// address and to the sender address the probes carry (0.0.0.0 in detection
// mode, which the kernel answers as it was asked).
struct ReplyMatch {
    Ipv4Addr from;     // P
    HardwareAddr own;  // the probes' sender hardware address
    Ipv4Addr to;       // S
};

// Replies counted so far, per replier.
struct ReplyTally {
    std::vector<std::pair<HardwareAddr, std::uint32_t>> by_replier;
};

// Counts a reply from hw unless hw has already answered as many probes as
// were sent: ARP carries no identifier, but no host answers one probe twice,
// so a duplicate, or the answer to a request of this host's kernel on top of
// ours, is left out. Two owners of the address still count one each.
bool take_reply(ReplyTally& tally, const HardwareAddr& hw, std::uint32_t sent);

// The learned address while it is fresh (60 s exactly still is), else broadcast.
HardwareAddr choose_destination(const std::optional<HardwareAddr>& learned, Clock::time_point last_reply,
                                Clock::time_point now);

// The probe to destination: a request, or a reply in answer mode; the target
// hardware address is the Ethernet destination.
platform::ArpFrame build_probe_frame(const NeighProbeConfig& config, const HardwareAddr& own,
                                     const HardwareAddr& destination, Ipv4Addr sender, Ipv4Addr target);

// Whole seconds plus nanoseconds, in milliseconds.
double round_trip_ms(Clock::duration elapsed);

// -D: nothing answered; -U/-A: always; otherwise every probe answered exactly once.
bool run_succeeded(const NeighProbeConfig& config, const ProbeCounts& counts);

// The deadline test before each probe: whole elapsed seconds beyond timeout.
bool deadline_passed(Clock::duration since_start, std::uint32_t timeout_secs);

void print_banner(std::FILE* out, Ipv4Addr target, Ipv4Addr sender, const std::string& ifname);
void print_reply(std::FILE* out, Ipv4Addr from, const HardwareAddr& hw, double ms);
void print_late_reply(std::FILE* out, Ipv4Addr from, const HardwareAddr& hw);
void print_summary(std::FILE* out, const ProbeCounts& counts);

}  // namespace probekit::neighprobe

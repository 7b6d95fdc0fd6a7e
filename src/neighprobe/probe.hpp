// What each probe of a run carries and when a run stops or succeeds; apart
// from the channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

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

// The learned address while it is fresh (60 s exactly still is), else broadcast.
HardwareAddr choose_destination(const std::optional<HardwareAddr>& learned, Clock::time_point last_reply,
                                Clock::time_point now);

// The probe to destination: a request, or a reply in answer mode; the target
// hardware address is the Ethernet destination.
platform::ArpFrame build_probe_frame(const NeighProbeConfig& config, const HardwareAddr& own,
                                     const HardwareAddr& destination, Ipv4Addr sender, Ipv4Addr target);

// -D: nothing answered; -U/-A: always; otherwise every probe answered exactly once.
bool run_succeeded(const NeighProbeConfig& config, const ProbeCounts& counts);

// The deadline test before each probe: whole elapsed seconds beyond timeout.
bool deadline_passed(Clock::duration since_start, std::uint32_t timeout_secs);

}  // namespace probekit::neighprobe

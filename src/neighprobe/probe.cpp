/*
 * The decisions of a probe run that do not touch the channel: which hardware address the next
 * probe goes to, how its ARP frame is filled in, whether the run counts as a success, and when its
 * deadline has passed.
 */
#include "neighprobe/probe.hpp"

namespace probekit::neighprobe {

HardwareAddr choose_destination(const std::optional<HardwareAddr>& learned, Clock::time_point last_reply,
                                Clock::time_point now) {
    // With nothing learned, last_reply is never looked at.
    if (learned && now - last_reply <= LEARNED_LIFETIME) return *learned;
    return platform::BROADCAST_MAC;
}

platform::ArpFrame build_probe_frame(const NeighProbeConfig& config, const HardwareAddr& own,
                                     const HardwareAddr& destination, Ipv4Addr sender, Ipv4Addr target) {
    platform::ArpFrameFields f;
    f.destination = destination;
    f.source = own;
    f.operation = config.arp_answer ? platform::ARP_OP_REPLY : platform::ARP_OP_REQUEST;
    f.sender_hw = own;
    f.sender_ip = sender;
    // The target hardware field copies the Ethernet destination, so a broadcast probe carries the
    // broadcast address there too.
    f.target_hw = destination;
    f.target_ip = target;
    return platform::build_arp_frame(f);
}

bool run_succeeded(const NeighProbeConfig& config, const ProbeCounts& counts) {
    // Duplicate detection is tested first, so it wins when unsolicited_arp is also set.
    if (config.duplicate_address_detection) return counts.received == 0;
    if (config.unsolicited_arp) return true;
    // For example, 3 sent and 2 received fails, and so do 4 received against 3 sent, since late
    // replies count too.
    return counts.received == counts.sent;
}

bool deadline_passed(Clock::duration since_start, std::uint32_t timeout_secs) {
    // duration_cast truncates, so 5.9 s counts as 5 and a timeout of 5 passes only from 6 s on.
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since_start).count();
    return whole > static_cast<std::int64_t>(timeout_secs);
}

}  // namespace probekit::neighprobe

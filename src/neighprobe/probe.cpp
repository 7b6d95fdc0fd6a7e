#include "neighprobe/probe.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/duration.hpp"
#include "platform/utf8.hpp"

namespace probekit::neighprobe {

bool take_reply(ReplyTally& tally, const HardwareAddr& hw, std::uint32_t sent) {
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

HardwareAddr choose_destination(const std::optional<HardwareAddr>& learned, Clock::time_point last_reply,
                                Clock::time_point now) {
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
    f.target_hw = destination;
    f.target_ip = target;
    return platform::build_arp_frame(f);
}

double round_trip_ms(Clock::duration elapsed) {
    return platform::to_millis(elapsed);
}

bool run_succeeded(const NeighProbeConfig& config, const ProbeCounts& counts) {
    if (config.duplicate_address_detection) return counts.received == 0;
    if (config.unsolicited_arp) return true;
    return counts.received == counts.sent;
}

bool deadline_passed(Clock::duration since_start, std::uint32_t timeout_secs) {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since_start).count();
    return whole > static_cast<std::int64_t>(timeout_secs);
}

void print_banner(std::FILE* out, Ipv4Addr target, Ipv4Addr sender, const std::string& ifname) {
    // The interface may be the kernel's choice, and its name may hold control characters.
    fmt::print(out, "NEIGHPROBE {} from {} {}\n", target.to_string(), sender.to_string(),
               platform::escape_controls(ifname));
}

void print_reply(std::FILE* out, Ipv4Addr from, const HardwareAddr& hw, double ms) {
    fmt::print(out, "Unicast reply from {} [{}]  {:.3f}ms\n", from.to_string(), platform::mac_text(hw, true), ms);
}

void print_late_reply(std::FILE* out, Ipv4Addr from, const HardwareAddr& hw) {
    fmt::print(out, "Unicast reply from {} [{}]  (late)\n", from.to_string(), platform::mac_text(hw, true));
}

void print_summary(std::FILE* out, const ProbeCounts& counts) {
    fmt::print(out, "Sent {} probes ({} broadcast(s)) \nReceived {} response(s)\n", counts.sent, counts.broadcasts,
               counts.received);
}

}  // namespace probekit::neighprobe

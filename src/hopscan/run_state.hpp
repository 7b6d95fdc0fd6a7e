// Per-run bookkeeping shared by both trace engines: the 64-slot send history
// that maps the destination port of a report back to its probe.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "platform/ipaddr.hpp"

namespace probekit::hopscan {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

struct SendRecord {
    std::optional<Instant> sent_at;
    std::uint8_t ttl = 0;  // 0: free slot
    // Source port of the probe where the engine knows it (IPv4 sends each
    // probe from a socket of its own): a report must quote it too.
    std::optional<std::uint16_t> source_port;
    // Source address the kernel chose for it, where the engine knows it.
    std::optional<platform::IpAddr> source;
};

inline constexpr std::size_t HISTORY_SLOTS = 64;

struct RunState {
    std::array<SendRecord, HISTORY_SLOTS> history{};
    std::optional<Instant> last_send;
    std::size_t next_slot = 0;
    std::uint16_t base_port = 44444;
    platform::IpAddr destination = platform::Ipv4Addr{{127, 0, 0, 1}};
    std::uint8_t reached = 0;
    std::uint8_t current_ttl = 1;
    std::uint8_t hops_back = 0;
    std::uint8_t hops_to = 0;

    // Destination port of the probe in slot next_slot.
    std::uint16_t probe_port() const { return port_of_slot(base_port, next_slot); }
    // Fills slot next_slot with a probe sent at `at` with hop limit ttl.
    void record_send(Instant at, std::uint8_t ttl, std::optional<std::uint16_t> source_port = std::nullopt,
                     std::optional<platform::IpAddr> source = std::nullopt);
    // After a successful send.
    void advance_slot() { next_slot = (next_slot + 1) % HISTORY_SLOTS; }

    // Ports run from base_port upward and wrap past 65535 to 1: port 0 cannot
    // be sent to, and every port maps back to at most one slot (base 0 counts
    // as 65535).
    static std::uint16_t port_of_slot(std::uint16_t base, std::size_t slot);
    // The slot whose probe goes to `port`, when the port is one of the run's.
    std::optional<std::size_t> slot_of_port(std::uint16_t port) const;
};

// Hop count of the return path guessed from the TTL of an answer, assuming
// the answering host started from 64, 128 or 255.
std::uint8_t return_estimate(std::uint8_t received_ttl);

}  // namespace probekit::hopscan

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

    // Destination port of the probe in slot next_slot; wraps past 65535.
    std::uint16_t probe_port() const { return static_cast<std::uint16_t>(base_port + next_slot); }
    // Fills slot next_slot with a probe sent at `at` with hop limit ttl.
    void record_send(Instant at, std::uint8_t ttl);
    // After a successful send.
    void advance_slot() { next_slot = (next_slot + 1) % HISTORY_SLOTS; }
};

// Milliseconds from `earlier` to `now`; zero when `earlier` lies after `now`.
double millis_between(Instant earlier, Instant now);

// (hop, round trip in ms) of the probe that went to `port`, freeing its slot;
// (current_ttl, 0.0) for a port outside the history or a free slot; port 0
// gives current_ttl and the time since the last send.
std::pair<std::uint8_t, double> find_send_history_by_port(RunState& state, std::uint16_t port, Instant now);

// Hop count of the return path guessed from the TTL of an answer, assuming
// the answering host started from 64, 128 or 255.
std::uint8_t return_estimate(std::uint8_t received_ttl);

}  // namespace probekit::hopscan

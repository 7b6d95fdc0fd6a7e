#include "hopscan/run_state.hpp"

namespace probekit::hopscan {

void RunState::record_send(Instant at, std::uint8_t ttl) {
    history[next_slot] = SendRecord{at, ttl};
}

double millis_between(Instant earlier, Instant now) {
    if (earlier >= now) return 0.0;
    const auto d = now - earlier;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
    return (static_cast<double>(nanos.count()) / 1e9 + static_cast<double>(secs.count())) * 1000.0;
}

std::pair<std::uint8_t, double> find_send_history_by_port(RunState& state, std::uint16_t port, Instant now) {
    if (port == 0) return {state.current_ttl, state.last_send ? millis_between(*state.last_send, now) : 0.0};
    if (port < state.base_port) return {state.current_ttl, 0.0};
    const std::size_t index = static_cast<std::size_t>(port - state.base_port);
    if (index >= HISTORY_SLOTS) return {state.current_ttl, 0.0};
    SendRecord& slot = state.history[index];
    if (slot.ttl == 0) return {state.current_ttl, 0.0};
    const double rtt = slot.sent_at ? millis_between(*slot.sent_at, now) : 0.0;
    const std::uint8_t hop = slot.ttl;
    slot = SendRecord{};
    return {hop, rtt};
}

std::uint8_t return_estimate(std::uint8_t r) {
    if (r < 65) return static_cast<std::uint8_t>(65 - r);
    if (r <= 128) return static_cast<std::uint8_t>(129 - r);
    return static_cast<std::uint8_t>(256 - r);
}

}  // namespace probekit::hopscan

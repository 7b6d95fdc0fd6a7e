/*
 * Maps send-history slots to probe ports and back, and guesses return hops from an answer's TTL.
 */
#include "hopscan/run_state.hpp"

namespace probekit::hopscan {

namespace {
constexpr std::uint32_t kPorts = 65535;  // 1..65535
}

void RunState::record_send(Instant at, std::uint8_t ttl, std::optional<std::uint16_t> source_port,
                           std::optional<platform::IpAddr> source) {
    history[next_slot] = SendRecord{at, ttl, source_port, source};
}

std::uint16_t RunState::port_of_slot(std::uint16_t base, std::size_t slot) {
    // Base 44444, slot 3 gives 44447; base 65535, slot 1 wraps to 1.
    return static_cast<std::uint16_t>(1 + (base + slot + kPorts - 1) % kPorts);
}

std::optional<std::size_t> RunState::slot_of_port(std::uint16_t port) const {
    if (port == 0) return std::nullopt;
    // Inverse of port_of_slot: port 44447 with base 44444 gives 3; indices of 64 and up belong to
    // no slot.
    const std::uint32_t index = (port + kPorts - base_port % kPorts) % kPorts;
    if (index >= HISTORY_SLOTS) return std::nullopt;
    return index;
}

std::uint8_t return_estimate(std::uint8_t r) {
    if (r < 65) return static_cast<std::uint8_t>(65 - r);
    if (r <= 128) return static_cast<std::uint8_t>(129 - r);
    return static_cast<std::uint8_t>(256 - r);
}

}  // namespace probekit::hopscan

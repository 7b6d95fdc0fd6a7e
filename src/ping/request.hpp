// Echo requests: the default payload and the message bytes of either family.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ping/config.hpp"

namespace probekit::ping {

// An echo message must fit one datagram; a larger -s is refused before its
// buffer is built, with the answer the kernel would give (EMSGSIZE).
inline constexpr std::size_t MAX_ECHO_PAYLOAD = 65535 - 8;

struct IcmpEchoRequest {
    std::vector<std::uint8_t> payload;
    std::uint16_t sequence = 0;
    std::uint16_t identifier = 0;

    // `new`: a request with the default payload of payload_size bytes.
    static IcmpEchoRequest make(std::uint16_t sequence, std::uint16_t identifier, std::size_t payload_size);
};

// The default payload: 0x10 + i for sizes below 8; else a wall-clock seconds
// stamp, four zero bytes and (i + 8) mod 256 from byte 8 on.
std::vector<std::uint8_t> default_payload(std::size_t size);

std::vector<std::uint8_t> build_packet(const IcmpEchoRequest& request, const PingConfig& config);
std::vector<std::uint8_t> build_packet_V6(const IcmpEchoRequest& request, const PingConfig& config);

}  // namespace probekit::ping

/*
 * Builds ICMP echo request messages. default_payload fills the body, and IcmpEchoRequest::make
 * pairs that body with a sequence and an identifier. build_packet or build_packet_V6 then hands
 * the request and the configured fill pattern to the platform encoder under that family's
 * echo-request type.
 */
#include "ping/request.hpp"

#include <algorithm>
#include <chrono>

#include "common/logging.hpp"
#include "platform/bytes.hpp"
#include "platform/packet.hpp"

namespace probekit::ping {

namespace {

constexpr std::string_view LOG_TARGET = "probekit::ping::ping_common";

// Shared by both families; only the message type passed in differs, and the pattern is logged only
// when one is configured.
std::vector<std::uint8_t> build_echo(std::uint8_t type, const IcmpEchoRequest& request, const PingConfig& config) {
    if (!config.pattern.empty()) LOG_DEBUG("fill pattern: {}", common::logging::list_form(config.pattern));
    return platform::build_icmp_echo(type, request.identifier, request.sequence, request.payload, config.pattern);
}

}  // namespace

std::vector<std::uint8_t> default_payload(std::size_t size) {
    std::vector<std::uint8_t> payload(size);
    // Below 8 bytes there is no room for the stamp: size 3 gives 0x10, 0x11, 0x12.
    if (size < 8) {
        for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(0x10 + i);
        return payload;
    }
    // A clock before 1970 stamps zero.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    auto stamp = static_cast<std::uint32_t>(std::max<std::int64_t>(secs.count(), 0));
    // The stamp fills bytes 0–3 big-endian, and bytes 4–7 keep the vector's zero fill; byte 8 then
    // holds (8 + 8) % 256 = 16, and byte 255 holds 7.
    platform::put_be32(payload, 0, stamp);
    for (std::size_t i = 8; i < size; ++i) payload[i] = static_cast<std::uint8_t>((i + 8) % 256);
    return payload;
}

IcmpEchoRequest IcmpEchoRequest::make(std::uint16_t sequence, std::uint16_t identifier, std::size_t payload_size) {
    return IcmpEchoRequest{default_payload(payload_size), sequence, identifier};
}

std::vector<std::uint8_t> build_packet(const IcmpEchoRequest& request, const PingConfig& config) {
    return build_echo(platform::icmp::ECHO_REQUEST, request, config);
}

// On a raw ICMPv6 socket the kernel replaces this checksum with one that covers
// the pseudo-header.
std::vector<std::uint8_t> build_packet_V6(const IcmpEchoRequest& request, const PingConfig& config) {
    return build_echo(platform::icmpv6::ECHO_REQUEST, request, config);
}

}  // namespace probekit::ping

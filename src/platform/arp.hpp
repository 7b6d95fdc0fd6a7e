// ARP over Ethernet: the 42-byte frame (Ethernet header and IPv4 ARP body) that
// the tools build, and the view that reads one received.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/ipaddr.hpp"
#include "platform/netif.hpp"

namespace probekit::platform {

inline constexpr std::size_t ETHERNET_HEADER_LEN = 14;
inline constexpr std::size_t ARP_BODY_LEN = 28;
inline constexpr std::size_t ARP_FRAME_LEN = ETHERNET_HEADER_LEN + ARP_BODY_LEN;
inline constexpr std::uint16_t ETHERTYPE_ARP = 0x0806;
inline constexpr std::uint16_t ETHERTYPE_IPV4 = 0x0800;
inline constexpr std::uint16_t ARP_HARDWARE_ETHERNET = 1;
inline constexpr std::uint16_t ARP_OP_REQUEST = 1;
inline constexpr std::uint16_t ARP_OP_REPLY = 2;
inline constexpr HardwareAddr BROADCAST_MAC = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

using ArpFrame = std::array<std::uint8_t, ARP_FRAME_LEN>;

// The fields a sender chooses; hardware type, protocol type and the two
// length fields are always Ethernet and IPv4.
struct ArpFrameFields {
    HardwareAddr destination{};  // Ethernet destination
    HardwareAddr source{};       // Ethernet source
    std::uint16_t operation = ARP_OP_REQUEST;
    HardwareAddr sender_hw{};
    Ipv4Addr sender_ip;
    HardwareAddr target_hw{};
    Ipv4Addr target_ip;
};

// Exactly 42 bytes: no padding to the Ethernet minimum, no frame check sequence.
ArpFrame build_arp_frame(const ArpFrameFields& fields);

// A received Ethernet frame that carries ARP and is long enough for an IPv4
// ARP body. The body's type and length fields are not checked: a reader that
// cares asks is_ipv4_over_ethernet().
struct ArpView {
    std::span<const std::uint8_t> bytes;  // from the Ethernet destination on

    // Nothing for a frame shorter than the Ethernet header, of another
    // EtherType, or too short for the 28-byte body.
    static std::optional<ArpView> parse(std::span<const std::uint8_t> frame);

    HardwareAddr ethernet_destination() const;
    std::uint16_t hardware_type() const;
    std::uint16_t protocol_type() const;
    std::uint8_t hardware_length() const { return bytes[18]; }
    std::uint8_t protocol_length() const { return bytes[19]; }
    // Hardware type 1, protocol 0x0800, lengths 6 and 4: only then do the
    // address fields below sit where they are read.
    bool is_ipv4_over_ethernet() const;
    std::uint16_t operation() const;
    HardwareAddr sender_hw() const;
    Ipv4Addr sender_ip() const;
    HardwareAddr target_hw() const;
    Ipv4Addr target_ip() const;
};

}  // namespace probekit::platform

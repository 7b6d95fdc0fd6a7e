/*
 * Writes and reads the 42-byte Ethernet ARP frame at fixed offsets. build_arp_frame lays the
 * chosen fields into a zeroed array in wire order, and ArpView's readers pick them back out of a
 * received frame. Multi-byte numbers go through the big-endian helpers, while MACs and IPv4
 * addresses are copied byte for byte.
 */
#include "platform/arp.hpp"

#include <algorithm>

#include "platform/bytes.hpp"

namespace probekit::platform {

namespace {

void put_mac(std::span<std::uint8_t> out, std::size_t off, const HardwareAddr& mac) {
    std::copy(mac.begin(), mac.end(), out.begin() + static_cast<std::ptrdiff_t>(off));
}

void put_ip(std::span<std::uint8_t> out, std::size_t off, const Ipv4Addr& ip) {
    std::copy(ip.octets.begin(), ip.octets.end(), out.begin() + static_cast<std::ptrdiff_t>(off));
}

HardwareAddr mac_at(std::span<const std::uint8_t> in, std::size_t off) {
    HardwareAddr mac;
    std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(off), mac.size(), mac.begin());
    return mac;
}

Ipv4Addr ip_at(std::span<const std::uint8_t> in, std::size_t off) { return Ipv4Addr::from_u32(be32(in, off)); }

}  // namespace

// Offsets: Ethernet destination at 0, source at 6, EtherType at 12; the ARP body starts at 14 with
// hardware type, then protocol type at 16, lengths 6 and 4 at 18 and 19, operation at 20, sender
// MAC at 22, sender IP at 28, target MAC at 32 and target IP at 38, ending exactly at 42.
ArpFrame build_arp_frame(const ArpFrameFields& f) {
    ArpFrame frame{};
    std::span<std::uint8_t> out(frame);
    put_mac(out, 0, f.destination);
    put_mac(out, 6, f.source);
    put_be16(out, 12, ETHERTYPE_ARP);
    put_be16(out, 14, ARP_HARDWARE_ETHERNET);
    put_be16(out, 16, ETHERTYPE_IPV4);
    frame[18] = 6;
    frame[19] = 4;
    put_be16(out, 20, f.operation);
    put_mac(out, 22, f.sender_hw);
    put_ip(out, 28, f.sender_ip);
    put_mac(out, 32, f.target_hw);
    put_ip(out, 38, f.target_ip);
    return frame;
}

// The EtherType is checked before the full length, so any frame under 14 bytes, or of another
// type, yields nothing. The readers below index without bounds tests because of the 42-byte check.
std::optional<ArpView> ArpView::parse(std::span<const std::uint8_t> frame) {
    if (frame.size() < ETHERNET_HEADER_LEN) return std::nullopt;
    if (be16(frame, 12) != ETHERTYPE_ARP) return std::nullopt;
    if (frame.size() < ARP_FRAME_LEN) return std::nullopt;
    return ArpView{frame};
}

HardwareAddr ArpView::ethernet_destination() const { return mac_at(bytes, 0); }
std::uint16_t ArpView::hardware_type() const { return be16(bytes, 14); }
std::uint16_t ArpView::protocol_type() const { return be16(bytes, 16); }

bool ArpView::is_ipv4_over_ethernet() const {
    return hardware_type() == ARP_HARDWARE_ETHERNET && protocol_type() == ETHERTYPE_IPV4 && hardware_length() == 6 &&
           protocol_length() == 4;
}

std::uint16_t ArpView::operation() const { return be16(bytes, 20); }
HardwareAddr ArpView::sender_hw() const { return mac_at(bytes, 22); }
Ipv4Addr ArpView::sender_ip() const { return ip_at(bytes, 28); }
HardwareAddr ArpView::target_hw() const { return mac_at(bytes, 32); }
Ipv4Addr ArpView::target_ip() const { return ip_at(bytes, 38); }

}  // namespace probekit::platform

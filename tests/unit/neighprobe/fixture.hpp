// Interfaces, addresses and frame pieces shared by pkneigh's unit tests.
#pragma once

#include <net/if.h>

#include <optional>
#include <string>
#include <vector>

#include "neighprobe/config.hpp"
#include "platform/ipaddr.hpp"
#include "platform/netif.hpp"
#include "test_support.hpp"

namespace neigh_test {

using probekit::neighprobe::NeighProbeConfig;

using probekit::platform::HardwareAddr;
using probekit::platform::IpAddr;
using probekit::platform::IpNetwork;
using probekit::platform::Ipv4Addr;
using probekit::platform::Ipv6Addr;
using probekit::platform::NetInterface;

// The parse result is dereferenced without a check, so only well-formed literal addresses may be
// passed.
inline Ipv4Addr ip(const char* text) { return *Ipv4Addr::parse(text); }

inline IpNetwork net4(const char* address, std::uint8_t prefix) { return {IpAddr(ip(address)), prefix}; }

// `kOwn` is the prober's own hardware address and `kPeer` is the target's. `kOwnBytes` and
// `kPeerBytes` below repeat the same six bytes, for assembling expected frames.
inline constexpr HardwareAddr kOwn = {0x52, 0x54, 0x00, 0x12, 0x34, 0xab};
inline constexpr HardwareAddr kPeer = {0x02, 0x00, 0x00, 0x00, 0x00, 0x07};
inline constexpr std::uint32_t kUp = IFF_UP;

// Every interface made here gets index 3. Tests tell interfaces apart only by name, flags, MAC and
// networks.
inline NetInterface make_iface(std::string name, std::uint32_t flags, std::optional<HardwareAddr> mac,
                          std::vector<IpNetwork> networks) {
    NetInterface n;
    n.name = std::move(name);
    n.index = 3;
    n.flags = flags;
    n.mac = mac;
    n.networks = std::move(networks);
    return n;
}

// Only `kLo` carries the loopback flag. `kDocker` and `kEnp` are up and use `kOwn`, each on its
// own network.
inline const NetInterface kLo = make_iface("lo", IFF_UP | IFF_LOOPBACK, HardwareAddr{}, {net4("127.0.0.1", 8)});
inline const NetInterface kDocker = make_iface("docker0", kUp, kOwn, {net4("172.17.0.1", 16)});
inline const NetInterface kEnp = make_iface("enp3s0", kUp, kOwn, {net4("192.168.1.10", 24)});

// On a refused parse, the `EXPECT` records a test failure and a default config is returned, so the
// calling test can run to its end.
inline NeighProbeConfig parsed(std::vector<std::string> args) {
    args.insert(args.begin(), "pkneigh");
    auto c = NeighProbeConfig::try_from_args(args);
    EXPECT_TRUE(c.has_value());
    if (!c) return {};
    return *c;
}

inline const std::vector<std::uint8_t> kBroadcast = {255, 255, 255, 255, 255, 255};
inline const std::vector<std::uint8_t> kOwnBytes = {0x52, 0x54, 0x00, 0x12, 0x34, 0xab};
inline const std::vector<std::uint8_t> kPeerBytes = {0x02, 0x00, 0x00, 0x00, 0x00, 0x07};
inline const std::vector<std::uint8_t> kHead = {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 0x06, 0x04};
inline const std::vector<std::uint8_t> kRequest = {0x00, 0x01};
inline const std::vector<std::uint8_t> kReply = {0x00, 0x02};

// The pieces are joined in the order given, which lets an expected frame be written as a list of
// its parts.
inline std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    return probekit::test_support::concat(parts);
}

}  // namespace neigh_test

// The IPv4 trace: UDP probes from a fresh socket per attempt, answers read
// from a raw ICMP socket.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>

#include "hopscan/config.hpp"
#include "hopscan/run_state.hpp"
#include "platform/error.hpp"
#include "platform/ipaddr.hpp"

namespace probekit::hopscan {

// What the trace reads from one datagram of the ICMP receiver.
struct Icmp4Answer {
    std::uint8_t type = 0;
    std::uint8_t code = 0;
    std::uint8_t ttl = 0;  // of the answer's own IP header
    platform::Ipv4Addr source;
    std::span<const std::uint8_t> message;  // the ICMP message, cut at the total length
};

// An ICMP message (at least its 4-byte header) inside an IPv4 datagram as a
// raw socket delivers it; nothing for other protocols, short datagrams or a
// header length that leaves no room for the message.
std::optional<Icmp4Answer> parse_icmp4_answer(std::span<const std::uint8_t> datagram);

platform::Result<TraceEnd> hopscan_run_udp_ipv4(const HopscanConfig& config, const platform::Ipv4Addr& destination,
                                                std::FILE* out = stdout);

}  // namespace probekit::hopscan

// What pkecho prints: the pattern and title lines, reply lines, the route
// block, ICMPv6 error lines and the statistics block. Each printer takes the
// stream it writes to first (standard output in the tool).
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "ping/answer.hpp"
#include "ping/config.hpp"
#include "ping/run_state.hpp"
#include "platform/ipaddr.hpp"
#include "platform/netif.hpp"

namespace probekit::ping {


// Wall-clock seconds as the -D prefix shows them: the shortest decimal that
// reads back to the same double, never in exponent form, always with a
// digit after the point ("1700000000.0", "1700000000.123456").
std::string shortest_seconds_text(double seconds);

// The interface a link-local address is shown with: the one that carries
// it, else the first with a link-local address, else "lo".
std::string get_interface_for_link_local(const platform::Ipv6Addr& address);
// The same choice over a given interface list.
std::string interface_for_link_local(const platform::Ipv6Addr& address, std::span<const platform::NetInterface> list);

// "ai->ai_family: {family}, ai->ai_canonname: '{canonical}'" (-v).
void print_family_line(std::FILE* out, std::string_view family, std::string_view canonical);
void print_pattern(std::FILE* out, const PingConfig& config);  // "PATTERN: 0x..."
void print_titile(std::FILE* out, const platform::IpAddr& target, const PingConfig& config, const PingRunState& run);
// Names found for the source go into the run's memo.
void print_response_cached_with_ident(std::FILE* out, const platform::IpAddr& source, std::uint16_t sequence,
                                      std::uint8_t hops, const PingConfig& config, PingRunState& run,
                                      std::uint16_t ident, double rtt);
// The route block of a reply's IPv4 options; keeps the route key in
// run.last_rr_raw and hop names in the memo.
void parse_record_route_option(std::FILE* out, std::span<const std::uint8_t> options, const PingConfig& config,
                               PingRunState& run);

// Reason of an ICMPv6 destination-unreachable message by its code.
std::string_view unreachable_reason(std::uint8_t code);
// "From {sender} icmp_seq={seq} ..." and a newline, for an ICMPv6 error about one of our requests.
std::string icmpv6_error_line(const IcmpErrorReport& report);

// The statistics block as text (leading and trailing empty line included).
std::string summary_text(const PingStats& stats, std::string_view name, Clock::time_point now);
void print_summary(std::FILE* out, const PingStats& stats, std::string_view name, Clock::time_point now = Clock::now());

}  // namespace probekit::ping

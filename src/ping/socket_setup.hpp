// Set-up of the raw echo socket, once for both families: the steps, their
// order and their texts come from the family's SocketPolicy.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "ping/ping_common.hpp"
#include "ping/config.hpp"
#include "platform/error.hpp"
#include "platform/ipaddr.hpp"
#include "platform/socket.hpp"

namespace probekit::ping {


// One socket option (or check) that the configuration may ask for.
enum class SocketStep {
    HopLimit,       // IP_TTL or IPV6_UNICAST_HOPS = ttl
    SendBuffer,     // -S
    Interface,      // -I, recorded in the run state
    StrictSource,   // -B, recorded in the run state
    Mark,           // -m
    TrafficClass,   // -Q
    MulticastLoop,  // -L
    ReceiveTimeout, // -W, never zero
    FloodNote,      // -f: a debug record only
    Broadcast,      // -b
    Debug,          // -d
    PmtuDiscovery,  // -M
    RecordRoute,    // -R
    Timestamp,      // -T
    FlowLabel,      // -F: the label itself goes with each send
    DoneNote,       // the info record that the socket is ready
    Connect,        // -C
};

struct Option {
    int level = 0;
    int name = 0;
};

// -M word and its socket option value.
struct PmtuMode {
    std::string_view word;
    int value = 0;
};

// Everything in which the IPv4 and IPv6 socket set-ups differ.
struct SocketPolicy {
    std::string_view log_target;
    int domain = 0;
    int protocol = 0;
    // Context of a failed open; none: the system error alone.
    std::optional<std::string_view> open_context;
    // Every failed open counts as the refused socket, not only a refusal for
    // lack of privilege.
    bool every_open_failure_refused = false;
    std::span<const SocketStep> steps;  // in the order they are applied

    Option hop_limit;
    std::optional<std::string_view> hop_limit_record;   // debug, "{}" = ttl
    std::optional<std::string_view> hop_limit_context;  // none: the system error alone
    Option traffic_class;
    Option multicast_loop;
    Option pmtu_discovery;
    std::span<const PmtuMode> pmtu_modes;  // a word not listed sets nothing
    bool strict_source_ipv6 = false;       // -B must be an address of this family
    std::string_view strict_source_invalid;
    // IPv4: the option is set, with this context on failure. IPv6: the
    // option setter's own refusal, unchanged.
    std::optional<std::string_view> record_route_context;
    bool record_route_ipv6 = false;
    // -T refused with this text; none: the option is set.
    std::optional<std::string_view> timestamp_refusal;
};

// Opens the socket and applies the policy's steps in order; the socket is
// closed on any failure. peer is the target the Connect step connects to.
std::expected<platform::Socket, EngineFailure> set_up_socket(const SocketPolicy& policy, const PingConfig& config,
                                                          PingRunState& run, const platform::IpAddr& peer);

// -C: connects to the target, port 0.
platform::Result<void> connect_to_target(std::string_view log_target, platform::Socket& socket,
                                         const platform::IpAddr& target);

}  // namespace probekit::ping

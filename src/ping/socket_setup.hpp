// The raw echo socket of both families: its set-up (the steps, their order
// and their texts come from the family's SocketPolicy), the option setters
// and the receive limit of a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <optional>
#include <span>
#include <string_view>

#include "ping/config.hpp"
#include "ping/run_state.hpp"
#include "platform/error.hpp"
#include "platform/ipaddr.hpp"
#include "platform/netif.hpp"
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

// -M mode and its socket option value.
struct PmtuMode {
    PmtuDisc mode = PmtuDisc::Want;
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
    std::span<const PmtuMode> pmtu_modes;  // a mode not listed sets nothing
    bool strict_source_ipv6 = false;       // -B must be an address of this family
    std::string_view strict_source_invalid;
    // IPv4: the option is set, with this context on failure. IPv6: the
    // option setter's own refusal, unchanged.
    std::optional<std::string_view> record_route_context;
    bool record_route_ipv6 = false;
    // -T refused with this text; none: the option is set.
    std::optional<std::string_view> timestamp_refusal;
};

// The outermost message of a socket refused for lack of privilege (the IPv4
// open: any failure); the error it came from stays beneath it.
inline constexpr std::string_view REFUSED_SOCKET = "socket: Operation not permitted";

// Opens the socket and applies the policy's steps in order; the socket is
// closed on any failure. peer is the target the Connect step connects to.
platform::Result<platform::Socket> set_up_socket(const SocketPolicy& policy, const PingConfig& config,
                                                 PingRunState& run, const platform::IpAddr& peer);

// -C: connects to the target, port 0.
platform::Result<void> connect_to_target(std::string_view log_target, platform::Socket& socket,
                                         const platform::IpAddr& target);

platform::Result<void> set_socket_option(platform::Socket& socket, int level, int name, int value);
platform::Result<void> set_record_route_option(platform::Socket& socket, bool ipv6);
platform::Result<void> set_timestamp_option(platform::Socket& socket, TimestampType kind);
// -I: an address is bound to, a name is the device; the address and the
// interface name (empty for an address) to record in the run state. With
// ipv6_target the address for a name is the IPv6 source the run sends from
// (interface_source).
platform::Result<std::pair<platform::IpAddr, std::string>> bind_to_interface_or_ip(
    platform::Socket& socket, const std::string& text,
    const std::optional<platform::IpAddr>& ipv6_target = std::nullopt);

// The address -I with an interface name stands for: for an IPv6 run the
// source the kernel gives datagrams to the target through the interface
// (routed), else the interface's first IPv6 address; otherwise the
// interface's first address of either family. None: no such address.
std::optional<platform::IpAddr> interface_source(std::span<const platform::IpNetwork> networks,
                                                 const std::optional<platform::IpAddr>& routed, bool ipv6);

// The receive limit to give the socket for a -W value: every wait stays
// finite, so a zero becomes the smallest positive limit.
std::chrono::nanoseconds effective_receive_timeout(std::chrono::nanoseconds configured);

// Keeps a socket's receive limit at what is left of a wait, so that however
// many datagrams of others arrive, the wait ends at its deadline. The limit is
// set only when it differs from what is left by more than a little slack:
// in the usual cycle nothing stands between a send and its reply's read but
// the read itself.
class ReadLimit {
public:
    explicit ReadLimit(platform::Socket& socket) : socket_(socket) {}

    // Before each read of a wait that ends at deadline; fails with EAGAIN,
    // as an expired read does, once the deadline has passed.
    platform::Result<void> arm(Clock::time_point deadline);
    // After a read of that wait failed: whether the wait goes on. A stop and
    // continue (Ctrl-Z, fg) ends a read that has a time limit with EINTR even
    // where no handler runs, as Ctrl-C's handler does; only a cleared RUNNING
    // ends the wait. The watcher clears it a moment after the signal, so once
    // interrupted the wait goes on in short reads, each looking at it again.
    bool resumes(const platform::Error& failure, Clock::time_point deadline);
    // One read of the wait (read() returns a Result): armed, and read again
    // for what is left after an interruption that does not end the wait.
    template <class Read>
    auto read(Clock::time_point deadline, Read read) -> decltype(read()) {
        for (;;) {
            if (auto armed = arm(deadline); !armed) return std::unexpected(std::move(armed.error()));
            auto got = read();
            if (got || !resumes(got.error(), deadline)) return got;
        }
    }
    platform::Socket& socket() { return socket_; }

private:
    platform::Socket& socket_;
    std::optional<std::chrono::nanoseconds> current_;
    Clock::time_point deadline_{};  // of the wait the reads belong to
    bool interrupted_ = false;      // that wait was interrupted and goes on
};

// Whether a wait goes on after a read failed with os_error (none: not a
// system error): an interrupted read, or a short read of a wait interrupted
// before (interrupted_before) that ran out ahead of the deadline, while
// RUNNING is set.
bool wait_goes_on(std::optional<int> os_error, bool interrupted_before, bool before_deadline, bool running);

}  // namespace probekit::ping

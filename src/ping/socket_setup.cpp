/*
 * Opens the raw ICMP socket of one address family and prepares it before any echo is sent.
 * set_up_socket opens the socket as its SocketPolicy says, then walks the policy's step list in
 * order, handing each step to SetUp::apply. apply reads the PingConfig, sets options, binds or
 * connects, and the first failing step ends the whole set-up. Interface and strict-source binds
 * record the bound address in PingRunState. During reads, ReadLimit and wait_goes_on shorten the
 * socket's receive limit toward a reply deadline and decide whether a failed read is tried again.
 */
#include "ping/socket_setup.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

#include "common/logging.hpp"
#include "common/signal.hpp"
#include "platform/netif.hpp"
#include "platform/packet.hpp"
#include "platform/route_source.hpp"
#include "platform/timestamp_option.hpp"

namespace probekit::ping {

namespace {

using platform::Error;
using platform::IpAddr;
using platform::Result;
using platform::Socket;
using platform::SocketAddr;

// Only the kernel's headers name it.
constexpr int IPV6_FLOWINFO_SEND_OPT = 33;

// Only a permission refusal counts here; every other error keeps its own meaning.
bool refused_for_privilege(const Error& error) {
    return error.permission_denied();
}

// The refused raw socket, whatever the error under it.
Error refused_socket(Error error) { return std::move(error).context(std::string(REFUSED_SOCKET)); }

// A step's failure under its context text.
std::unexpected<Error> failed(Error error, std::string_view context) {
    return std::unexpected(std::move(error).context(std::string(context)));
}

// A step's failure as the bare system error; a refusal for lack of privilege
// is the refused socket.
std::unexpected<Error> failed_bare(Error error) {
    // A privilege refusal at a bare step thus reads the same as a refused open, under
    // REFUSED_SOCKET.
    if (refused_for_privilege(error)) return std::unexpected(refused_socket(std::move(error)));
    return std::unexpected(std::move(error));
}

// The per-run state of one set-up; each step is one member call.
class SetUp {
public:
    // Holds references only: the policy, config, run state and socket must outlive it, and
    // set_up_socket keeps it within its own scope.
    SetUp(const SocketPolicy& policy, const PingConfig& config, PingRunState& run, Socket& socket)
        : LOG_TARGET(policy.log_target), policy_(policy), config_(config), run_(run), socket_(socket) {}

    Result<void> apply(SocketStep step, const IpAddr& peer);

private:
    // Each plain integer option goes through here, so its failure carries the step's context text.
    Result<void> set(Option option, int value, std::string_view context) {
        if (auto r = set_socket_option(socket_, option.level, option.name, value); !r)
            return failed(std::move(r.error()), context);
        return {};
    }

    // The log macros use this name for the record's target: the family's module.
    const std::string_view LOG_TARGET;
    const SocketPolicy& policy_;
    const PingConfig& config_;
    PingRunState& run_;
    Socket& socket_;
};

// Each step returns empty when the config leaves it off, so a policy may list steps that a run
// does not use; the order of the steps comes from the policy alone.
Result<void> SetUp::apply(SocketStep step, const IpAddr& peer) {
    const PingConfig& c = config_;
    switch (step) {
        case SocketStep::HopLimit: {
            // hop_limit_record is a format string chosen at run time, filled with the TTL.
            if (policy_.hop_limit_record) LOG_DEBUG(fmt::runtime(*policy_.hop_limit_record), c.ttl);
            auto r = set_socket_option(socket_, policy_.hop_limit.level, policy_.hop_limit.name,
                                                    static_cast<int>(c.ttl));
            if (r) return {};
            // A family that names a context gets it; otherwise a privilege refusal reads as the
            // refused socket.
            if (policy_.hop_limit_context) return failed(std::move(r.error()), *policy_.hop_limit_context);
            return failed_bare(std::move(r.error()));
        }
        case SocketStep::SendBuffer: {
            // Zero leaves the kernel's default buffer untouched.
            if (c.send_buffer_size == 0) return {};
            LOG_DEBUG("Setting send buffer size to {}", c.send_buffer_size);
            // The kernel caps the value anyway; a size beyond int must not wrap negative.
            const int size = static_cast<int>(std::min<std::size_t>(c.send_buffer_size, INT_MAX));
            return set({SOL_SOCKET, SO_SNDBUF}, size, "Failed to set send buffer size");
        }
        case SocketStep::Interface: {
            if (c.interface.empty()) return {};
            LOG_DEBUG("Binding to interface: {}", c.interface);
            // Only IPv6 passes the peer on, so the bind can prefer the source address of the route
            // toward it.
            const auto ipv6_target = policy_.domain == AF_INET6 ? std::optional(peer) : std::nullopt;
            auto bound = bind_to_interface_or_ip(socket_, c.interface, ipv6_target);
            if (!bound) return failed(std::move(bound.error()), "Failed to bind to interface");
            // The pair is the bound address and the device name; an address given directly comes
            // back with an empty name.
            run_.setInterfaceInfo(bound->first.to_string(), bound->second);
            return {};
        }
        case SocketStep::StrictSource: {
            if (c.strictsource.empty()) return {};
            LOG_DEBUG("Setting strict source");
            auto source = IpAddr::parse(c.strictsource);
            // Text that is not an address, or an address of the other family, is refused with the
            // policy's message before any bind.
            if (!source || source->is_v6() != policy_.strict_source_ipv6)
                return platform::fail(std::string(policy_.strict_source_invalid));
            if (auto r = socket_.bind(SocketAddr::from_ip(*source)); !r)
                return failed(std::move(r.error()), "Failed to bind to strict source");
            // A strict source names no device, hence the empty interface name.
            run_.setInterfaceInfo(source->to_string(), "");
            return {};
        }
        case SocketStep::Mark:
            // An unset mark and a mark of 0 both leave the socket as it is.
            if (!c.mark || *c.mark == 0) return {};
            LOG_INFO("Setting mark");
            return set({SOL_SOCKET, SO_MARK}, static_cast<int>(*c.mark), "Failed to set mark");
        case SocketStep::TrafficClass:
            if (!c.tclass || *c.tclass == 0) return {};
            LOG_INFO("Setting tclass");
            return set(policy_.traffic_class, static_cast<int>(*c.tclass), "Failed to set tclass");
        case SocketStep::MulticastLoop:
            // The option is written only when loop_multicast_back is set, and then with 0, which
            // turns multicast loopback off.
            if (!c.loop_multicast_back) return {};
            return set(policy_.multicast_loop, 0, "Failed to disable multicast loop");
        case SocketStep::ReceiveTimeout:
            // Zero would mean "no limit" to the kernel, and an interrupted read
            // is restarted: every wait that relies on this limit must end.
            if (auto r = socket_.set_receive_timeout(effective_receive_timeout(c.timeout)); !r)
                return failed(std::move(r.error()), "Failed to set timeout");
            return {};
        case SocketStep::FloodNote:
            if (c.flood) LOG_DEBUG("Setting flood");
            return {};
        case SocketStep::Broadcast:
            if (!c.broadcast) return {};
            return set({SOL_SOCKET, SO_BROADCAST}, 1, "Failed to enable broadcast");
        case SocketStep::Debug:
            if (!c.debug) return {};
            LOG_INFO("Enabling debug mode");
            return set({SOL_SOCKET, SO_DEBUG}, 1, "Failed to enable debug mode");
        case SocketStep::PmtuDiscovery: {
            if (!c.pmtudisc_arg) return {};
            LOG_INFO("Setting PMTU discovery");
            // The mode is looked up by its text in the policy's table; an unknown mode sets
            // nothing and is no failure.
            auto mode = std::ranges::find(policy_.pmtu_modes, *c.pmtudisc_arg, &PmtuMode::mode);
            if (mode == policy_.pmtu_modes.end()) return {};
            return set(policy_.pmtu_discovery, mode->value, "Failed to set PMTU discovery");
        }
        case SocketStep::RecordRoute: {
            if (!c.record_route) return {};
            LOG_INFO("Setting record route");
            auto r = set_record_route_option(socket_, policy_.record_route_ipv6);
            if (r) return {};
            if (policy_.record_route_context) return failed(std::move(r.error()), *policy_.record_route_context);
            return failed_bare(std::move(r.error()));
        }
        case SocketStep::Timestamp: {
            if (!c.timestamp_arg) return {};
            // A policy that carries a timestamp refusal fails any requested timestamp before the
            // socket is touched.
            if (policy_.timestamp_refusal) return platform::fail(std::string(*policy_.timestamp_refusal));
            LOG_INFO("Setting timestamp");
            if (auto r = set_timestamp_option(socket_, *c.timestamp_arg); !r) return failed_bare(std::move(r.error()));
            return {};
        }
        case SocketStep::FlowLabel: {
            if (!c.flowlabel || *c.flowlabel == 0) return {};
            LOG_INFO("Setting flowlabel IPv6");
            // Turns on the sending of flow information with the value 1; this step sets no label
            // value itself.
            if (auto r = set_socket_option(socket_, IPPROTO_IPV6, IPV6_FLOWINFO_SEND_OPT, 1); !r)
                return failed_bare(std::move(r.error()));
            return {};
        }
        case SocketStep::DoneNote:
            LOG_INFO("create_icmp_socket success ...");
            return {};
        case SocketStep::Connect:
            if (!c.connect_sk) return {};
            // By the usual socket rules, a connected socket then sends to and receives from this
            // peer only.
            return connect_to_target(policy_.log_target, socket_, peer);
    }
    // Reached only for a step value outside the enumerators.
    return {};
}

}  // namespace

Result<Socket> set_up_socket(const SocketPolicy& policy, const PingConfig& config, PingRunState& run,
                             const IpAddr& peer) {
    const std::string_view LOG_TARGET = policy.log_target;
    LOG_INFO("create_icmp_socket ...");
    auto opened = Socket::open(policy.domain, SOCK_RAW, policy.protocol);
    if (!opened) {
        // Some families count every open failure as a refusal, others only a permission error; the
        // open context is attached first, and the refusal wrap goes on top of it.
        const bool refused = policy.every_open_failure_refused || refused_for_privilege(opened.error());
        Error error = std::move(opened.error());
        if (policy.open_context) error = std::move(error).context(std::string(*policy.open_context));
        if (refused) error = refused_socket(std::move(error));
        return platform::fail(std::move(error));
    }
    Socket socket = std::move(*opened);
    SetUp set_up(policy, config, run, socket);
    // Steps run in the policy's order, and the first failure returns its error instead of the
    // socket.
    for (SocketStep step : policy.steps)
        if (auto r = set_up.apply(step, peer); !r) return platform::fail(std::move(r.error()));
    return socket;
}

Result<void> connect_to_target(std::string_view log_target, Socket& socket, const IpAddr& target) {
    const std::string_view LOG_TARGET = log_target;
    LOG_INFO("Connecting to target: {}", target.to_string());
    if (auto r = socket.connect(SocketAddr::from_ip(target)); !r)
        return platform::fail_context(std::move(r.error()), "Failed to connect to target");
    return {};
}

Result<void> set_socket_option(Socket& socket, int level, int name, int value) {
    return socket.set_int(level, name, value);
}

Result<void> set_record_route_option(Socket& socket, bool ipv6) {
    // IPv6 is refused outright, with the message as the whole error.
    if (ipv6) return platform::fail("IPv6 record route is deprecated");
    auto option = platform::record_route_option();
    return socket.set_bytes(IPPROTO_IP, IP_OPTIONS, option);
}

Result<void> set_timestamp_option(Socket& socket, TimestampType kind) {
    // The address-carrying kinds fill 8-byte entries: four of them after the
    // 4-byte head make 36; a length of 40 leaves a stub that routers reject.
    std::uint8_t flag = 0;
    std::uint8_t length = 0;
    switch (kind) {
        // Timestamp-only entries are 4 bytes each, so 40 is the 4-byte head plus 9 entries.
        case TimestampType::Tsonly: flag = 0, length = 40; break;
        case TimestampType::Tsandaddr: flag = 1, length = 36; break;
        case TimestampType::Tsprespec: flag = 3, length = 36; break;
    }
    auto option = platform::timestamp_option(flag, length);
    return socket.set_bytes(IPPROTO_IP, IP_OPTIONS, option);
}

Result<std::pair<IpAddr, std::string>> bind_to_interface_or_ip(Socket& socket, const std::string& text,
                                                               const std::optional<IpAddr>& ipv6_target) {
    // Text that parses as an address is bound directly, with port 0, and no device is involved.
    if (auto ip = IpAddr::parse(text)) {
        if (auto r = socket.bind(platform::SocketAddr::from_ip(*ip, 0, 0, 0)); !r) return platform::fail(r.error());
        return std::pair{*ip, std::string{}};
    }
    // Otherwise the text is a device name: the socket is bound to that device, and an address on
    // it is then found to report.
    if (auto r = socket.bind_to_device(text); !r) return platform::fail(r.error());
    std::optional<IpAddr> routed;
    if (ipv6_target) {
        // No route through the interface is no failure here: the sends say so.
        if (auto source = platform::route_source(*ipv6_target, text)) routed = *source;
    }
    // The first interface of that name that yields an address wins; when none does, the failure
    // below is returned.
    auto list = platform::interfaces();
    if (!list) return platform::fail(list.error());
    for (const auto& nif : *list) {
        if (nif.name != text) continue;
        if (auto source = interface_source(nif.networks, routed, ipv6_target.has_value()))
            return std::pair{*source, text};
    }
    return platform::fail("Failed to get IP from interface");
}

std::optional<IpAddr> interface_source(std::span<const platform::IpNetwork> networks,
                                       const std::optional<IpAddr>& routed, bool ipv6) {
    // For IPv6 the routed source wins when it is IPv6, else the first IPv6 network address;
    // without ipv6 the first listed address is taken.
    if (ipv6 && routed && routed->is_v6()) return routed;
    for (const auto& network : networks)
        if (!ipv6 || network.address.is_v6()) return network.address;
    return std::nullopt;
}

std::chrono::nanoseconds effective_receive_timeout(std::chrono::nanoseconds configured) {
    // SO_RCVTIMEO counts microseconds, and zero there means "wait for ever".
    if (configured <= std::chrono::nanoseconds::zero()) return std::chrono::microseconds(1);
    return configured;
}

// Arms the socket's receive limit with the time left until the deadline. A new deadline clears the
// interrupted mark; after an interruption, waits are cut to 50 ms slices so that a cleared RUNNING
// is seen soon.
Result<void> ReadLimit::arm(Clock::time_point deadline) {
    // Below the kernel's own timer granularity anyway.
    constexpr auto SLACK = std::chrono::milliseconds(1);
    // How soon an interrupted wait sees a cleared RUNNING.
    constexpr auto RECHECK = std::chrono::milliseconds(50);
    if (deadline != deadline_) {
        deadline_ = deadline;
        interrupted_ = false;
    }
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
    // Once the deadline has passed no read is attempted, and the EAGAIN failure reports it as a
    // time-out.
    if (left <= std::chrono::nanoseconds::zero()) return platform::fail_errno(EAGAIN);
    if (interrupted_) left = std::min<std::chrono::nanoseconds>(left, RECHECK);
    // A read that ends a little early is simply armed again for the rest.
    if (current_ && *current_ - left <= SLACK && left - *current_ <= SLACK) return {};
    // current_ is cleared before the call, so a failed set leaves no stale value that would skip
    // the next one.
    current_.reset();
    if (auto r = socket_.set_receive_timeout(left); !r) return r;
    current_ = left;
    return {};
}

// A failed read is tried again only when wait_goes_on says so; a retry marks the wait interrupted,
// which shortens the later arms.
bool ReadLimit::resumes(const Error& failure, Clock::time_point deadline) {
    if (!wait_goes_on(failure.os_error(), interrupted_, Clock::now() < deadline, common::signal::is_running()))
        return false;
    interrupted_ = true;
    return true;
}

// EINTR always resumes while running. A would-block resumes only after an earlier interruption and
// before the deadline, since the limit then came from a 50 ms slice rather than the deadline
// itself. A failure with no OS error, or a cleared RUNNING, ends the wait.
bool wait_goes_on(std::optional<int> os_error, bool interrupted_before, bool before_deadline, bool running) {
    if (!os_error || !running) return false;
    if (*os_error == EINTR) return true;
    return interrupted_before && before_deadline && Error::is_would_block(*os_error);
}

}  // namespace probekit::ping

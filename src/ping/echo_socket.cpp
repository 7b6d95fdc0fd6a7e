/*
 * Opens a raw socket of the policy's domain and protocol, then configures it by running the
 * policy's list of steps in order, each step being one case of SetUp::apply. The first failing
 * step ends the set-up, and its error is returned instead of the socket. Every step reads the
 * shared PingConfig; the Interface and StrictSource steps also record the bound address in the run
 * state. Each failure carries a flag telling whether it counts as a refusal for lack of privilege.
 * Opening sets that flag by policy or by a permission-denied error, and so do the steps that
 * report the bare system error. connect_to_target is the Connect step's action and can also be
 * called on its own.
 */
#include "ping/echo_socket.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

#include "common/logging.hpp"
#include "ping/ping_common.hpp"

namespace probekit::ping::echo_socket {

namespace {

using platform::Error;
using platform::IpAddr;
using platform::Result;
using platform::Socket;
using platform::SocketAddr;

// Only the kernel's headers name it.
constexpr int IPV6_FLOWINFO_SEND_OPT = 33;

// The one privilege test, shared by failed_bare and by the open path of set_up_socket.
bool refused_for_privilege(const Error& error) {
    return error.permission_denied();
}

// A step's failure under its context text.
std::unexpected<EngineFailure> failed(Error error, std::string_view context) {
    // The context text is attached to the error, and the refusal flag is always false: a failure
    // reported under a context is never treated as a refused socket.
    return std::unexpected(EngineFailure{std::move(error).context(std::string(context)), false});
}

// A step's failure as the bare system error; a refusal for lack of privilege
// is the refused socket.
std::unexpected<EngineFailure> failed_bare(Error error) {
    // Read before the move, since the error is moved into the failure on the next line.
    const bool refused = refused_for_privilege(error);
    return std::unexpected(EngineFailure{std::move(error), refused});
}

// The per-run state of one set-up; each step is one member call.
class SetUp {
public:
    // Holds references only, so the policy, config, run and socket must outlive the SetUp;
    // set_up_socket keeps it local to one call.
    SetUp(const SocketPolicy& policy, const PingConfig& config, PingRunState& run, Socket& socket)
        : LOG_TARGET(policy.log_target), policy_(policy), config_(config), run_(run), socket_(socket) {}

    std::expected<void, EngineFailure> apply(SocketStep step, const IpAddr& peer);

private:
    // Shared form of the plain option steps: it sets one integer option and reports a failure
    // under the given context, never flagged as refused.
    std::expected<void, EngineFailure> set(Option option, int value, std::string_view context) {
        if (auto r = ping_common::set_socket_option(socket_, option.level, option.name, value); !r)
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

// Runs one step. A step whose configuration is unset, empty or zero succeeds without touching the
// socket. peer is read only by the Connect step.
std::expected<void, EngineFailure> SetUp::apply(SocketStep step, const IpAddr& peer) {
    const PingConfig& c = config_;
    switch (step) {
        case SocketStep::HopLimit: {
            // The record's text comes from the policy, so it is formatted at run time with the
            // TTL; a policy without it logs nothing.
            if (policy_.hop_limit_record) LOG_DEBUG(fmt::runtime(*policy_.hop_limit_record), c.ttl);
            auto r = ping_common::set_socket_option(socket_, policy_.hop_limit.level, policy_.hop_limit.name,
                                                    static_cast<int>(c.ttl));
            if (r) return {};
            // With a policy context the failure is never marked refused; without one, a
            // permission-denied error marks the socket refused.
            if (policy_.hop_limit_context) return failed(std::move(r.error()), *policy_.hop_limit_context);
            return failed_bare(std::move(r.error()));
        }
        case SocketStep::SendBuffer: {
            // Zero leaves the kernel's default send buffer in place.
            if (c.send_buffer_size == 0) return {};
            LOG_DEBUG("Setting send buffer size to {}", c.send_buffer_size);
            // The kernel caps the value anyway; a size beyond int must not wrap negative.
            const int size = static_cast<int>(std::min<std::size_t>(c.send_buffer_size, INT_MAX));
            return set({SOL_SOCKET, SO_SNDBUF}, size, "Failed to set send buffer size");
        }
        case SocketStep::Interface: {
            if (c.interface.empty()) return {};
            LOG_DEBUG("Binding to interface: {}", c.interface);
            // On success the pair's first member, as text, and its second member are handed to the
            // run state.
            auto bound = ping_common::bind_to_interface_or_ip(socket_, c.interface);
            if (!bound) return failed(std::move(bound.error()), "Failed to bind to interface");
            run_.setInterfaceInfo(bound->first.to_string(), bound->second);
            return {};
        }
        case SocketStep::StrictSource: {
            if (c.strictsource.empty()) return {};
            LOG_DEBUG("Setting strict source");
            auto source = IpAddr::parse(c.strictsource);
            // A parse failure and an address of the wrong family both yield the policy's fixed
            // text, with no system error and no refusal; under the IPv4 policy any IPv6 text is
            // rejected.
            if (!source || source->is_v6() != policy_.strict_source_ipv6)
                return std::unexpected(EngineFailure{Error(std::string(policy_.strict_source_invalid)), false});
            if (auto r = socket_.bind(SocketAddr::from_ip(*source)); !r)
                return failed(std::move(r.error()), "Failed to bind to strict source");
            // Recorded with an empty interface name, as only the address is known here.
            run_.setInterfaceInfo(source->to_string(), "");
            return {};
        }
        case SocketStep::Mark:
            // An unset mark and a mark of zero are treated alike: no option is written.
            if (!c.mark || *c.mark == 0) return {};
            LOG_INFO("Setting mark");
            return set({SOL_SOCKET, SO_MARK}, static_cast<int>(*c.mark), "Failed to set mark");
        case SocketStep::TrafficClass:
            if (!c.tclass || *c.tclass == 0) return {};
            LOG_INFO("Setting tclass");
            return set(policy_.traffic_class, static_cast<int>(*c.tclass), "Failed to set tclass");
        case SocketStep::MulticastLoop:
            // The option is written only when loop_multicast_back is set, and then always with the
            // value 0.
            if (!c.loop_multicast_back) return {};
            return set(policy_.multicast_loop, 0, "Failed to disable multicast loop");
        case SocketStep::ReceiveTimeout:
            // Zero would mean "no limit" to the kernel, and an interrupted read
            // is restarted: every wait that relies on this limit must end.
            if (auto r = socket_.set_receive_timeout(ping_common::effective_receive_timeout(c.timeout)); !r)
                return failed(std::move(r.error()), "Failed to set timeout");
            return {};
        case SocketStep::FloodNote:
            // Only a debug record; this step never changes the socket.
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
            if (c.pmtudisc.empty()) return {};
            LOG_INFO("Setting PMTU discovery");
            // The configured text is matched against each mode's word. A text that matches no mode
            // leaves the option untouched and the step succeeds.
            auto mode = std::ranges::find(policy_.pmtu_modes, std::string_view(c.pmtudisc), &PmtuMode::word);
            if (mode == policy_.pmtu_modes.end()) return {};
            return set(policy_.pmtu_discovery, mode->value, "Failed to set PMTU discovery");
        }
        case SocketStep::RecordRoute: {
            if (!c.record_route) return {};
            LOG_INFO("Setting record route");
            // The policy's IPv6 flag selects which family's option the helper sets.
            auto r = ping_common::set_record_route_option(socket_, policy_.record_route_ipv6);
            if (r) return {};
            if (policy_.record_route_context) return failed(std::move(r.error()), *policy_.record_route_context);
            return failed_bare(std::move(r.error()));
        }
        case SocketStep::Timestamp: {
            if (c.timestamp.empty()) return {};
            // A policy with a refusal text turns any requested timestamp into that failure before
            // the socket is touched.
            if (policy_.timestamp_refusal)
                return std::unexpected(EngineFailure{Error(std::string(*policy_.timestamp_refusal)), false});
            LOG_INFO("Setting timestamp");
            // Reported bare, so only a permission-denied error marks the socket refused.
            if (auto r = ping_common::set_timestamp_option(socket_, c.timestamp); !r) return failed_bare(std::move(r.error()));
            return {};
        }
        case SocketStep::FlowLabel: {
            // Only switches on sending flow information; the label value itself is not set in this
            // step.
            if (!c.flowlabel || *c.flowlabel == 0) return {};
            LOG_INFO("Setting flowlabel IPv6");
            if (auto r = ping_common::set_socket_option(socket_, IPPROTO_IPV6, IPV6_FLOWINFO_SEND_OPT, 1); !r)
                return failed_bare(std::move(r.error()));
            return {};
        }
        case SocketStep::DoneNote:
            LOG_INFO("create_icmp_socket success ...");
            return {};
        case SocketStep::Connect:
            if (!c.connect_sk) return {};
            // The connect error is kept whole, connect context included, and is never marked
            // refused.
            if (auto r = connect_to_target(policy_.log_target, socket_, peer); !r)
                return std::unexpected(EngineFailure{std::move(r.error()), false});
            return {};
    }
    // Reached only for a value outside the enumeration, and then it succeeds without doing
    // anything.
    return {};
}

}  // namespace

// On success the configured socket is moved out to the caller.
std::expected<Socket, EngineFailure> set_up_socket(const SocketPolicy& policy, const PingConfig& config,
                                                PingRunState& run, const IpAddr& peer) {
    const std::string_view LOG_TARGET = policy.log_target;
    LOG_INFO("create_icmp_socket ...");
    auto opened = Socket::open(policy.domain, SOCK_RAW, policy.protocol);
    if (!opened) {
        // Computed before the error is moved. A policy may count every open failure as refused, as
        // the IPv4 policy does.
        const bool refused = policy.every_open_failure_refused || refused_for_privilege(opened.error());
        Error error = std::move(opened.error());
        // The open context is optional; when the policy has one, its text is attached to the
        // error.
        if (policy.open_context) error = std::move(error).context(std::string(*policy.open_context));
        return std::unexpected(EngineFailure{std::move(error), refused});
    }
    Socket socket = std::move(*opened);
    SetUp set_up(policy, config, run, socket);
    // Steps run in the policy's order. The first failure returns at once, and the remaining steps
    // are skipped.
    for (SocketStep step : policy.steps)
        if (auto r = set_up.apply(step, peer); !r) return std::unexpected(std::move(r.error()));
    return socket;
}

// Logs under the caller's log target and adds the connect context to a failed connect.
Result<void> connect_to_target(std::string_view log_target, Socket& socket, const IpAddr& target) {
    const std::string_view LOG_TARGET = log_target;
    LOG_INFO("Connecting to target: {}", target.to_string());
    if (auto r = socket.connect(SocketAddr::from_ip(target)); !r)
        return platform::fail_context(std::move(r.error()), "Failed to connect to target");
    return {};
}

}  // namespace probekit::ping::echo_socket

/*
 * Runs the IPv6 trace: one blocking UDP socket, opened with the error-queue options, sends every
 * probe, with its hop limit changed before each send, and ICMPv6 errors and local send errors are
 * read back from that socket's error queue. Ipv6Channel gives the shared hop loop its sends, the
 * oversized path-MTU probe, the waits and the raw queue reads. decode_errqueue turns each read
 * into a Report, moving the kernel's wall-clock arrival stamp onto the steady clock. IPV6_POLICY
 * tells run_hops how this family differs, and hopscan_run_udp_ipv6 wires socket, channel and
 * policy together.
 */
#include "hopscan/trace6.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "common/logging.hpp"
#include "platform/receive_stamp.hpp"
#include "platform/sockopt.hpp"

namespace probekit::hopscan {

namespace {

constexpr std::string_view LOG_TARGET = "probekit::hopscan";

using namespace std::chrono_literals;
using platform::Result;
using platform::Socket;
using platform::SocketAddr;

// Size of the path-MTU probe: above the 65535-byte payload an IPv6 datagram can carry without a
// jumbogram option, so the kernel refuses it locally.
constexpr std::size_t kPathProbe = 128000;

// The arrival of a report on the monotonic clock: its kernel stamp is on the
// real-time clock, so the age of the stamp at the read is taken from the read.
Instant arrival_of(const ErrorQueueMessage& m, const Incoming& in) {
    // Without a kernel stamp the read time stands in, and the round trip then includes any pause
    // before the read.
    if (!m.arrived) return in.read_at;
    const std::chrono::system_clock::time_point read_at_wall(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(in.read_at_wall));
    // The stamp's age at the read is subtracted from the steady read time: a stamp 3 ms older than
    // the wall-clock read gives read_at minus 3 ms.
    return platform::steady_instant(*m.arrived, read_at_wall, in.read_at);
}

// A failing option is only logged, and the socket is used without it; without IPV6_RECVERR no
// reports would reach the error queue that receive reads.
void set_options(Socket& sock) {
    // A probe above the path MTU the kernel knows leaves in fragments; only
    // a datagram past what IPv6 can carry (the path-MTU probe) is refused
    // with a local too-big report.
    if (auto r = sock.set_int(IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_WANT); r)
        LOG_DEBUG("Set IPV6_MTU_DISCOVER to want");
    else
        LOG_DEBUG("Failed to set IPV6_MTU_DISCOVER: {}", r.error().message());
    if (auto r = sock.set_int(IPPROTO_IPV6, IPV6_RECVERR, 1); r)
        LOG_DEBUG("Successfully set IPV6_RECVERR");
    else
        LOG_DEBUG("Failed to set IPV6_RECVERR: {}", r.error().message());
    if (auto r = sock.set_int(IPPROTO_IPV6, IPV6_HOPLIMIT, 1); r)
        LOG_DEBUG("Successfully set IPV6_HOPLIMIT");
    else
        LOG_DEBUG("Failed to set IPV6_HOPLIMIT: {}", r.error().message());
    // Reports then carry the time they arrived, so a round trip does not
    // hold the pause before the read.
    if (auto r = platform::enable_receive_stamps(sock); !r)
        LOG_DEBUG("Failed to set SO_TIMESTAMPNS: {}", r.error().message());
}

Result<Socket> open_probe_socket() {
    auto sock = Socket::open(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    if (!sock) return platform::fail_context(sock.error(), "Failed to create IPv6 UDP socket");
    // Port 0 lets the kernel choose the source port, and every probe then leaves from it.
    if (auto r = sock->bind(SocketAddr::from_ip(platform::Ipv6Addr{}, 0)); !r)
        return platform::fail_context(r.error(), "Failed to bind IPv6 UDP socket");
    // Blocking, with a 100 ms send timeout, so a stalled send fails instead of holding the hop
    // loop.
    if (auto r = platform::set_nonblocking(*sock, false); !r)
        return platform::fail_context(r.error(), "Failed to set blocking mode");
    if (auto r = sock->set_receive_timeout(1s); !r)
        return platform::fail_context(r.error(), "Failed to set receive timeout");
    if (auto r = platform::set_send_timeout(*sock, 100ms); !r)
        return platform::fail_context(r.error(), "Failed to set send timeout");
    set_options(*sock);
    LOG_DEBUG("Created IPv6 UDP socket with error queue support");
    return sock;
}

class Ipv6Channel final : public HopChannel {
public:
    Ipv6Channel(Socket socket, const Destination& destination) : socket_(std::move(socket)), destination_(destination) {}

    Instant now() override { return Clock::now(); }
    void pause(std::chrono::nanoseconds span) override { std::this_thread::sleep_for(span); }

    Result<SentProbe> send(const ProbeSend& probe) override {
        // A failure is only logged, and the probe then leaves with the hop limit of the previous
        // send.
        set_hop_limit(probe.ttl, "Failed to set hop limit");
        // Taken before the send: on veth the report can be queued before the
        // send call returns.
        const Instant at = Clock::now();
        if (auto sent = socket_.send_to(probe.payload, address(probe.port)); !sent) {
            LOG_DEBUG("Failed to send UDP packet: {}", sent.error().message());
            return platform::fail(sent.error());
        }
        LOG_DEBUG("UDP packet sent to [{}{}]:{} with hop limit {} (port {}, slot {})",
                  destination_.address.to_string(),
                  destination_.scope_id ? "%" + std::to_string(destination_.scope_id) : std::string(), probe.port,
                  probe.ttl, probe.port, probe.slot);
        // No source port or address is recorded: all probes share one socket, so nothing per probe
        // tells them apart.
        return SentProbe{at, std::nullopt, std::nullopt};
    }

    Result<void> send_oversized(std::uint16_t port) override {
        set_hop_limit(1, "Failed to set hop limit for PMTU discovery");
        // Hop limit 1 is set first, so the datagram could go no further than the first hop; the
        // payload is all zero bytes.
        const std::vector<std::uint8_t> big(kPathProbe, 0);
        auto sent = socket_.send_to(big, address(port));
        if (!sent) return platform::fail(sent.error());
        return {};
    }

    Result<std::optional<Incoming>> receive() override {
        auto read = platform::receive_error_queue_bytes(socket_);
        if (!read) return platform::fail(read.error());
        // An empty queue yields an empty optional rather than an error.
        if (!*read) return std::optional<Incoming>{};
        // The wall clock first, as platform::steady_instant reads them: a
        // converted stamp then never falls before the report truly came.
        const auto wall = std::chrono::system_clock::now().time_since_epoch();
        // Both read times are kept: arrival_of needs the wall one to convert the kernel stamp and
        // the steady one as its base.
        Incoming in{std::move((*read)->name), std::move((*read)->control), Clock::now(), wall};
        return std::optional<Incoming>(std::move(in));
    }

    Result<bool> wait(std::chrono::milliseconds limit) override { return platform::wait_error(socket_, limit); }

private:
    void set_hop_limit(std::uint8_t limit, std::string_view what) {
        if (auto r = socket_.set_int(IPPROTO_IPV6, IPV6_UNICAST_HOPS, limit); !r)
            LOG_DEBUG("{}: {}", what, r.error().message());
    }

    SocketAddr address(std::uint16_t port) const {
        return SocketAddr::from_ip(destination_.address, port, 0, destination_.scope_id);
    }

    Socket socket_;
    // Held by reference: the channel must not outlive the Destination it was built with, as in
    // hopscan_run_udp_ipv6.
    const Destination& destination_;
};

void log_dropped(const Report& r) {
    LOG_DEBUG("Dropped report not about a probe of this run: errno={}, origin={}, type={}, code={}, port={}", r.err_no,
              r.origin, r.icmp_type, r.icmp_code, r.quoted_port);
}

// Words the debug line by the hop-loop step that read the report; Clearing leaves out origin, type
// and code.
void log_report(Step step, const Report& r, std::uint8_t hop, double rtt_ms) {
    switch (step) {
        case Step::Clearing:
            LOG_DEBUG("Clearing delayed response: errno={}, port={}, actual_ttl={}, rtt={:.3f}ms", r.err_no,
                      r.quoted_port, hop, rtt_ms);
            break;
        case Step::Immediate:
            LOG_DEBUG("Immediate error after send: errno={}, origin={}, type={}, code={}, port={}, actual_ttl={}, "
                      "rtt={:.3f}ms",
                      r.err_no, r.origin, r.icmp_type, r.icmp_code, r.quoted_port, hop, rtt_ms);
            break;
        case Step::Wait:
            LOG_DEBUG("Received error: errno={}, origin={}, type={}, code={}, port={}, actual_ttl={}, rtt={:.3f}ms",
                      r.err_no, r.origin, r.icmp_type, r.icmp_code, r.quoted_port, hop, rtt_ms);
            break;
    }
}

}  // namespace

std::optional<Report> decode_errqueue(const Incoming& in) {
    const auto m = platform::parse_error_queue_message(in.bytes, in.control);
    if (!m) return std::nullopt;
    // When errqueue_report finds no report for a probe, unrelated_report decides whether the
    // message still yields one of kind Unrelated.
    if (auto report = errqueue_report(*m, arrival_of(*m, in))) return report;
    return unrelated_report(*m);
}

// Compared with IPV4_POLICY: a 5 s reply wait and 20 ms poll, a path-MTU probe, a cleared and
// drained queue, and no asymmetry note or return estimate.
const HopPolicy IPV6_POLICY = {
    .headers = IPV6_HEADERS,
    .reply_wait = 5s,
    .poll = 20ms,
    .path_probe = true,
    .clears_queue = true,
    .drains_queue = true,
    .pauses_after_quiet_poll = false,
    .asymmetry_note = false,
    .reached_names_destination = true,
    .estimates_return = false,
    .read_failure = "Error receiving from error queue: {}",
    .timeout_record = "Timeout waiting for error queue response",
    .decode = decode_errqueue,
    .log_dropped = log_dropped,
    .log_report = log_report,
};

// Returns the parsed message, where Ipv6Channel::receive returns the raw bytes for
// decode_errqueue.
Result<std::optional<ErrorQueueMessage>> receive_error_message_with_port(const Socket& socket) {
    return platform::receive_error_queue(socket);
}

Result<common::signal::RunEnd> hopscan_run_udp_ipv6(const HopscanConfig& config, const Destination& destination,
                                                   std::FILE* out) {
    auto sock = open_probe_socket();
    if (!sock) return platform::fail(sock.error());
    Ipv6Channel channel(std::move(*sock), destination);
    return run_hops(IPV6_POLICY, channel, config, destination, out);
}

}  // namespace probekit::hopscan

#include "hopscan/trace4.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <deque>
#include <thread>
#include <vector>

#include "common/logging.hpp"
#include "platform/checksum.hpp"
#include "platform/socket.hpp"
#include "platform/sockopt.hpp"

namespace probekit::hopscan {

namespace {

constexpr std::string_view LOG_TARGET = "probekit::hopscan";

using namespace std::chrono_literals;
using common::logging::list_form;
using platform::Result;
using platform::Socket;
using platform::SocketAddr;

constexpr auto kPause = 1ms;
constexpr std::size_t kReceiveBuffer = 4096;

struct OpenProbe {
    SentProbe sent;
    Socket socket;
};

// One probe from a socket of its own, so that each attempt leaves with the
// TTL just set and nothing queued from an earlier one. Its source port and
// the source address the kernel chose tell its answers from those about
// other programs' or other hosts' datagrams.
Result<OpenProbe> send_probe(Socket sock, const SocketAddr& target, std::uint8_t ttl,
                             std::span<const std::uint8_t> payload) {
    if (auto r = sock.bind(SocketAddr::from_ip(platform::Ipv4Addr{}, 0)); !r)
        return platform::fail_context(r.error(), "Failed to bind UDP socket");
    if (auto r = platform::set_nonblocking(sock, true); !r)
        return platform::fail_context(r.error(), "Failed to set non-blocking mode");
    if (auto r = sock.set_int(IPPROTO_IP, IP_TTL, ttl); !r) return platform::fail_context(r.error(), "Failed to set TTL");
    if (auto r = platform::set_send_timeout(sock, 100ms); !r)
        return platform::fail_context(r.error(), "Failed to set send timeout");
    // The route lookup the send would make: it fails the same way, and it
    // fixes the source address the kernel puts on the probe.
    if (auto r = sock.connect(target); !r) return platform::fail(r.error());
    auto local = platform::local_endpoint(sock);
    if (!local) return platform::fail_context(local.error(), "Failed to read the bound address");
    // Taken before the send: on veth the answer can be queued before the
    // send call returns.
    Instant at = Clock::now();
    auto sent = sock.send_to(payload, target);
    if (!sent && sent.error().would_block()) {
        std::this_thread::sleep_for(kPause);
        at = Clock::now();
        sent = sock.send_to(payload, target);
    }
    if (!sent) return platform::fail(sent.error());
    return OpenProbe{SentProbe{at, local->port, local->ip}, std::move(sock)};
}

class Ipv4Channel final : public HopChannel {
public:
    Ipv4Channel(Socket receiver, const platform::Ipv4Addr& destination)
        : receiver_(std::move(receiver)), destination_(destination), buffer_(kReceiveBuffer) {}

    Instant now() override { return Clock::now(); }
    void pause(std::chrono::nanoseconds span) override { std::this_thread::sleep_for(span); }

    Result<SentProbe> send(const ProbeSend& probe) override {
        LOG_INFO("send probe to {} with ttl {}", destination_.to_string(), probe.ttl);
        auto sock = open_socket();
        if (!sock) return platform::fail_context(sock.error(), "Failed to create UDP socket");
        auto sent =
            send_probe(std::move(*sock), SocketAddr::from_ip(destination_, probe.port), probe.ttl, probe.payload);
        if (!sent) return platform::fail(std::move(sent.error()));
        LOG_DEBUG("udp socket packet sent successfully");
        // The source port stays ours while the probe can still be answered:
        // a closed socket's port may go to another program's datagram, whose
        // answers would then quote it.
        if (live_.size() == HISTORY_SLOTS) live_.pop_front();
        live_.push_back(std::move(sent->socket));
        return sent->sent;
    }

    Result<void> send_oversized(std::uint16_t) override { return platform::fail("No path probe over IPv4"); }

    Result<std::optional<Incoming>> receive() override {
        auto n = receiver_.recv_from(buffer_);
        if (!n) {
            if (n.error().would_block()) return std::optional<Incoming>{};
            return platform::fail(n.error());
        }
        Incoming in;
        in.read_at = Clock::now();
        in.bytes.assign(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(*n));
        return std::optional<Incoming>(std::move(in));
    }

    Result<bool> wait(std::chrono::milliseconds limit) override { return platform::wait_readable(receiver_, limit); }

private:
    // Short of descriptors, the oldest probe kept gives its socket up: its
    // port may then go to another datagram, but a probe that cannot leave
    // would show its hop as silent.
    Result<Socket> open_socket() {
        for (;;) {
            auto sock = Socket::open(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
            if (sock || live_.empty() || !out_of_descriptors(sock.error())) return sock;
            live_.pop_front();
        }
    }

    static bool out_of_descriptors(const platform::Error& e) {
        return e.os_error() == EMFILE || e.os_error() == ENFILE;
    }

    Socket receiver_;
    platform::Ipv4Addr destination_;
    std::vector<std::uint8_t> buffer_;
    std::deque<Socket> live_;  // the sockets of the probes the send history holds
};

void log_dropped(const Report& r) {
    LOG_DEBUG("Not about a probe of this run: type {} code {} from {}", r.icmp_type, r.icmp_code,
              r.from ? r.from->to_string() : std::string());
}

}  // namespace

std::optional<Report> decode_icmp4(const Incoming& in) {
    const std::span<const std::uint8_t> datagram(in.bytes);
    LOG_DEBUG("Received ipv4 packet: {}", list_form(datagram));
    const auto icmp = parse_icmp4_answer(datagram);
    if (!icmp) return std::nullopt;
    LOG_DEBUG("Received icmp packet: {}", list_form(icmp->message));
    // The kernel hands a raw socket its copy before it checks the checksum.
    if (!platform::icmp_checksum_holds(icmp->message)) {
        LOG_DEBUG("Dropped ICMP message with a bad checksum from {}", icmp->source.to_string());
        return std::nullopt;
    }
    auto report = icmp4_report(*icmp, in.read_at);
    if (!report) LOG_DEBUG("Received other ICMP type: {}", icmp->type);
    return report;
}

const HopPolicy IPV4_POLICY = {
    .headers = IPV4_HEADERS,
    .reply_wait = 1s,
    .poll = 10ms,
    .path_probe = false,
    .clears_queue = false,
    .drains_queue = false,
    .pauses_after_quiet_poll = true,
    .asymmetry_note = true,
    .reached_names_destination = false,
    .estimates_return = true,
    .read_failure = "Timeout or error receiving packet: {}",
    .timeout_record = std::nullopt,
    .decode = decode_icmp4,
    .log_dropped = log_dropped,
    .log_report = nullptr,
};

Result<common::signal::RunEnd> hopscan_run_udp_ipv4(const HopscanConfig& config, const Destination& destination,
                                                   std::FILE* out) {
    auto receiver = Socket::open(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (!receiver) return platform::fail_context(receiver.error(), "Failed to open ICMP receiver");
    // Reads never block: the loop waits for the receiver itself.
    if (auto r = platform::set_nonblocking(*receiver, true); !r)
        return platform::fail_context(r.error(), "Failed to set non-blocking mode");
    Ipv4Channel channel(std::move(*receiver), destination.address.v4());
    return run_hops(IPV4_POLICY, channel, config, destination, out);
}

}  // namespace probekit::hopscan

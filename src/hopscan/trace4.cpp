#include "hopscan/trace4.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include "common/logging.hpp"
#include "common/signal.hpp"
#include "hopscan/output.hpp"
#include "hopscan/run_state.hpp"
#include "platform/packet.hpp"
#include "platform/socket.hpp"
#include "platform/sockopt.hpp"

namespace probekit::hopscan {

namespace {

constexpr std::string_view LOG_TARGET = "probekit::hopscan";

using namespace std::chrono_literals;
using platform::Error;
using platform::Result;
using platform::Socket;
using platform::SocketAddr;
using common::logging::list_form;

constexpr int kAttempts = 3;
constexpr auto kWindow = 1s;
constexpr auto kRead = 10ms;
constexpr auto kPause = 1ms;

// One probe from a socket of its own, so that each attempt leaves with the
// TTL just set and nothing queued from an earlier one.
Result<void> send_probe(const SocketAddr& target, std::uint8_t ttl, std::span<const std::uint8_t> payload) {
    auto sock = Socket::open(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (!sock) return platform::fail_context(sock.error(), "Failed to create UDP socket");
    if (auto r = sock->bind(SocketAddr::from_ip(platform::Ipv4Addr{}, 0)); !r)
        return platform::fail_context(r.error(), "Failed to bind UDP socket");
    if (auto r = platform::set_nonblocking(*sock, true); !r)
        return platform::fail_context(r.error(), "Failed to set non-blocking mode");
    if (auto r = sock->set_int(IPPROTO_IP, IP_TTL, ttl); !r) return platform::fail_context(r.error(), "Failed to set TTL");
    if (auto r = platform::set_send_timeout(*sock, 100ms); !r)
        return platform::fail_context(r.error(), "Failed to set send timeout");
    auto sent = sock->send_to(payload, target);
    if (!sent && sent.error().os_error() && (*sent.error().os_error() == EAGAIN || *sent.error().os_error() == EWOULDBLOCK)) {
        std::this_thread::sleep_for(kPause);
        sent = sock->send_to(payload, target);
    }
    if (!sent) return platform::fail(sent.error());
    return {};
}

enum class WindowEnd { Silent, NextHop, TraceOver };

}  // namespace

std::optional<Icmp4Answer> parse_icmp4_answer(std::span<const std::uint8_t> datagram) {
    auto ip = platform::Ipv4Header::parse(datagram);
    if (!ip || ip->protocol() != IPPROTO_ICMP) return std::nullopt;
    auto icmp = platform::IcmpMessage::parse(ip->payload());
    if (!icmp) return std::nullopt;
    return Icmp4Answer{icmp->type(), icmp->code(), ip->ttl(), ip->source(), icmp->bytes};
}

Result<void> hopscan_run_udp_ipv4(const HopscanConfig& config, const platform::Ipv4Addr& destination, std::FILE* out) {
    auto receiver = Socket::open(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (!receiver) return platform::fail_context(receiver.error(), "Failed to open ICMP receiver");

    RunState state;
    state.base_port = config.port.value_or(DEFAULT_PORT);
    state.destination = destination;
    const std::uint8_t hops = config.hops.value_or(DEFAULT_HOPS);
    const std::vector<std::uint8_t> payload = probe_payload(config.length, IPV4_HEADERS);
    std::vector<std::uint8_t> buffer(4096);

    // Every handled datagram in the window answers the current probe: the
    // quoted headers are not compared.
    auto window = [&](Instant sent_at, std::uint8_t ttl) -> WindowEnd {
        const Instant start = Clock::now();
        while (Clock::now() - start < kWindow) {
            if (!common::signal::RUNNING().load()) {
                print_interrupt(out);
                std::fflush(out);
                std::exit(1);
            }
            auto ready = platform::wait_readable(*receiver, kRead);
            if (!ready) {
                LOG_DEBUG("Timeout or error receiving packet: {}", ready.error().message());
                std::this_thread::sleep_for(kPause);
                continue;
            }
            if (!*ready) {
                std::this_thread::sleep_for(kPause);
                continue;
            }
            SocketAddr from;
            auto n = receiver->recv_from(buffer, &from);
            if (!n) {
                LOG_DEBUG("Timeout or error receiving packet: {}", n.error().message());
                std::this_thread::sleep_for(kPause);
                continue;
            }
            const auto datagram = std::span<const std::uint8_t>(buffer).first(*n);
            LOG_DEBUG("Received ipv4 packet: {}", list_form(datagram));
            const auto answer = parse_icmp4_answer(datagram);
            if (!answer) continue;
            const Instant now = Clock::now();
            const double rtt = millis_between(sent_at, now);
            LOG_DEBUG("Received icmp packet: {}", list_form(answer->message));
            const platform::IpAddr source = from.ip().value_or(platform::IpAddr(answer->source));
            if (answer->type == platform::icmp::DEST_UNREACHABLE) {
                print_probe_result_safe(out, config.print_both_ip, config.no_dns, state, source);
                if (answer->code == 3) {
                    print_reached(out, rtt);
                    state.reached = 1;
                    state.hops_to = ttl;
                    state.hops_back = return_estimate(answer->ttl);
                } else {
                    print_unreachable(out, rtt);
                }
                print_resume(out, config.length, state);
                return WindowEnd::TraceOver;
            }
            if (answer->type == platform::icmp::TIME_EXCEEDED) {
                const std::uint8_t back = return_estimate(answer->ttl);
                print_probe_result_safe(out, config.print_both_ip, config.no_dns, state, source);
                print_open_round_trip(out, rtt);
                if (ttl >= 12 && back != ttl) print_asymmetry(out, back);
                std::fputs("\n", out);
                return WindowEnd::NextHop;
            }
            LOG_DEBUG("Received other ICMP type: {}", answer->type);
        }
        return WindowEnd::Silent;
    };

    for (unsigned t = 1; t <= hops; ++t) {
        const auto ttl = static_cast<std::uint8_t>(t);
        state.current_ttl = ttl;
        bool answered = false;
        for (int attempt = 1; attempt <= kAttempts && !answered; ++attempt) {
            LOG_INFO("send probe to {} with ttl {}", destination.to_string(), ttl);
            const auto target = SocketAddr::from_ip(destination, state.probe_port());
            if (auto sent = send_probe(target, ttl, payload); !sent) {
                LOG_DEBUG("Failed to send UDP probe (attempt {}): {}", attempt, sent.error().message());
                continue;
            }
            const Instant sent_at = Clock::now();
            state.last_send = sent_at;
            LOG_DEBUG("udp socket packet sent successfully");
            state.advance_slot();
            switch (window(sent_at, ttl)) {
                case WindowEnd::TraceOver: return {};
                case WindowEnd::NextHop: answered = true; break;
                case WindowEnd::Silent:
                    LOG_DEBUG("No response received (attempt {}): No response received within timeout", attempt);
                    break;
            }
        }
        if (!answered) print_no_reply(out, ttl);
    }
    print_too_many_hops(out);
    return {};
}

}  // namespace probekit::hopscan

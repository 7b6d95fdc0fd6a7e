#include "hopscan/trace4.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "common/logging.hpp"
#include "common/signal.hpp"
#include "hopscan/answer.hpp"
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

struct SentProbe {
    Instant at;
    std::uint16_t source_port = 0;
};

// One probe from a socket of its own, so that each attempt leaves with the
// TTL just set and nothing queued from an earlier one. Its source port tells
// its answers from those to other programs' probes.
Result<SentProbe> send_probe(const SocketAddr& target, std::uint8_t ttl, std::span<const std::uint8_t> payload) {
    auto sock = Socket::open(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (!sock) return platform::fail_context(sock.error(), "Failed to create UDP socket");
    if (auto r = sock->bind(SocketAddr::from_ip(platform::Ipv4Addr{}, 0)); !r)
        return platform::fail_context(r.error(), "Failed to bind UDP socket");
    auto port = platform::local_port(*sock);
    if (!port) return platform::fail_context(port.error(), "Failed to read the bound port");
    if (auto r = platform::set_nonblocking(*sock, true); !r)
        return platform::fail_context(r.error(), "Failed to set non-blocking mode");
    if (auto r = sock->set_int(IPPROTO_IP, IP_TTL, ttl); !r) return platform::fail_context(r.error(), "Failed to set TTL");
    if (auto r = platform::set_send_timeout(*sock, 100ms); !r)
        return platform::fail_context(r.error(), "Failed to set send timeout");
    // Taken before the send: on veth the answer can be queued before the
    // send call returns.
    Instant at = Clock::now();
    auto sent = sock->send_to(payload, target);
    if (!sent && sent.error().would_block()) {
        std::this_thread::sleep_for(kPause);
        at = Clock::now();
        sent = sock->send_to(payload, target);
    }
    if (!sent) return platform::fail(sent.error());
    return SentProbe{at, *port};
}

enum class WindowEnd { Silent, NextHop, TraceOver, Interrupted };

}  // namespace

std::optional<Icmp4Answer> parse_icmp4_answer(std::span<const std::uint8_t> datagram) {
    auto ip = platform::Ipv4Header::parse(datagram);
    if (!ip || ip->protocol() != IPPROTO_ICMP) return std::nullopt;
    auto icmp = platform::IcmpMessage::parse(ip->payload());
    if (!icmp) return std::nullopt;
    return Icmp4Answer{icmp->type(), icmp->code(), ip->ttl(), ip->source(), icmp->bytes};
}

Result<TraceEnd> hopscan_run_udp_ipv4(const HopscanConfig& config, const platform::Ipv4Addr& destination,
                                     std::FILE* out) {
    auto receiver = Socket::open(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (!receiver) return platform::fail_context(receiver.error(), "Failed to open ICMP receiver");

    RunState state;
    state.base_port = config.port.value_or(DEFAULT_PORT);
    state.destination = destination;
    const std::uint8_t hops = config.hops.value_or(DEFAULT_HOPS);
    const std::vector<std::uint8_t> payload = probe_payload(config.length, IPV4_HEADERS);
    std::vector<std::uint8_t> buffer(4096);

    // The raw receiver sees every ICMP message of the host: only a report
    // that quotes a probe of this run in flight for this hop counts.
    auto window = [&](std::uint8_t ttl) -> WindowEnd {
        const Instant start = Clock::now();
        while (Clock::now() - start < kWindow) {
            if (!common::signal::RUNNING().load()) {
                print_interrupt(out);
                return WindowEnd::Interrupted;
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
            auto n = receiver->recv_from(buffer);
            if (!n) {
                LOG_DEBUG("Timeout or error receiving packet: {}", n.error().message());
                std::this_thread::sleep_for(kPause);
                continue;
            }
            const Instant now = Clock::now();
            const auto datagram = std::span<const std::uint8_t>(buffer).first(*n);
            LOG_DEBUG("Received ipv4 packet: {}", list_form(datagram));
            const auto icmp = parse_icmp4_answer(datagram);
            if (!icmp) continue;
            LOG_DEBUG("Received icmp packet: {}", list_form(icmp->message));
            const auto report = icmp4_report(datagram, now);
            if (!report) {
                LOG_DEBUG("Received other ICMP type: {}", icmp->type);
                continue;
            }
            const Answer answer = classify(*report, state);
            if (answer.verdict == Verdict::NotOurs) {
                LOG_DEBUG("Not about a probe of this run: type {} code {} from {}", icmp->type, icmp->code,
                          icmp->source.to_string());
                continue;
            }
            state.history[answer.slot] = SendRecord{};
            // Its hop has had its line (or its no-reply line) already.
            if (answer.hop != ttl) {
                LOG_DEBUG("Late answer for hop {} ignored", answer.hop);
                continue;
            }
            const platform::IpAddr source = answer.from.value_or(platform::IpAddr(icmp->source));
            switch (answer.verdict) {
                case Verdict::Reached:
                    print_probe_result_safe(out, config.print_both_ip, config.no_dns, state, source);
                    print_reached(out, answer.rtt_ms);
                    state.reached = 1;
                    state.hops_to = ttl;
                    state.hops_back = answer.back;
                    print_resume(out, config.length, state);
                    return WindowEnd::TraceOver;
                case Verdict::Unreachable:
                    print_probe_result_safe(out, config.print_both_ip, config.no_dns, state, source);
                    print_unreachable(out, answer.rtt_ms);
                    print_resume(out, config.length, state);
                    return WindowEnd::TraceOver;
                case Verdict::TimeExceeded:
                    print_probe_result_safe(out, config.print_both_ip, config.no_dns, state, source);
                    print_open_round_trip(out, answer.rtt_ms);
                    if (ttl >= 12 && answer.back != ttl) print_asymmetry(out, answer.back);
                    std::fputs("\n", out);
                    return WindowEnd::NextHop;
                default: break;
            }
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
            auto sent = send_probe(target, ttl, payload);
            if (!sent) {
                // The slot's port is sent to again; an older probe there is lost.
                state.history[state.next_slot] = SendRecord{};
                LOG_DEBUG("Failed to send UDP probe (attempt {}): {}", attempt, sent.error().message());
                continue;
            }
            state.record_send(sent->at, ttl, sent->source_port);
            state.last_send = sent->at;
            LOG_DEBUG("udp socket packet sent successfully");
            state.advance_slot();
            switch (window(ttl)) {
                case WindowEnd::TraceOver: return TraceEnd::Finished;
                case WindowEnd::Interrupted: return TraceEnd::Interrupted;
                case WindowEnd::NextHop: answered = true; break;
                case WindowEnd::Silent:
                    LOG_DEBUG("No response received (attempt {}): No response received within timeout", attempt);
                    break;
            }
        }
        if (!answered) print_no_reply(out, ttl);
    }
    print_too_many_hops(out);
    return TraceEnd::Finished;
}

}  // namespace probekit::hopscan

#include "hopscan/trace6.hpp"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include "common/logging.hpp"
#include "common/signal.hpp"
#include "hopscan/output.hpp"
#include "hopscan/run_state.hpp"
#include "platform/sockopt.hpp"

namespace probekit::hopscan {

namespace {

constexpr std::string_view LOG_TARGET = "probekit::hopscan";

using namespace std::chrono_literals;
using platform::Result;
using platform::Socket;
using platform::SocketAddr;
namespace origin = platform::errqueue;

constexpr int kAttempts = 3;
constexpr auto kReplyWait = 5s;
constexpr auto kPause = 1ms;
constexpr auto kPoll = 20ms;
constexpr std::size_t kPmtuProbe = 128000;

enum class End { None, Reached, Unreachable };

// What one pass over the queue found for the hop being probed.
struct Pass {
    bool answered = false;
    End end = End::None;
};

Result<Socket> open_probe_socket() {
    auto sock = Socket::open(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    if (!sock) return platform::fail_context(sock.error(), "Failed to create IPv6 UDP socket");
    if (auto r = sock->bind(SocketAddr::from_ip(platform::Ipv6Addr{}, 0)); !r)
        return platform::fail_context(r.error(), "Failed to bind IPv6 UDP socket");
    if (auto r = platform::set_nonblocking(*sock, false); !r)
        return platform::fail_context(r.error(), "Failed to set blocking mode");
    if (auto r = sock->set_receive_timeout(1s); !r)
        return platform::fail_context(r.error(), "Failed to set receive timeout");
    if (auto r = platform::set_send_timeout(*sock, 100ms); !r)
        return platform::fail_context(r.error(), "Failed to set send timeout");

    if (sock->set_int(IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_DO)) {
        LOG_DEBUG("Set IPV6_MTU_DISCOVER to do");
    } else if (auto r = sock->set_int(IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_WANT); r) {
        LOG_DEBUG("Set IPV6_MTU_DISCOVER to want");
    } else {
        LOG_DEBUG("Failed to set IPV6_MTU_DISCOVER: {}", r.error().message());
    }
    if (auto r = sock->set_int(IPPROTO_IPV6, IPV6_RECVERR, 1); r)
        LOG_DEBUG("Successfully set IPV6_RECVERR");
    else
        LOG_DEBUG("Failed to set IPV6_RECVERR: {}", r.error().message());
    if (auto r = sock->set_int(IPPROTO_IPV6, IPV6_HOPLIMIT, 1); r)
        LOG_DEBUG("Successfully set IPV6_HOPLIMIT");
    else
        LOG_DEBUG("Failed to set IPV6_HOPLIMIT: {}", r.error().message());
    LOG_DEBUG("Created IPv6 UDP socket with error queue support");
    return sock;
}

class Trace {
public:
    Trace(const HopscanConfig& config, const Ipv6Target& target, Socket socket, std::FILE* out)
        : config_(config), target_(target), socket_(std::move(socket)), out_(out),
          payload_(probe_payload(config.length, IPV6_HEADERS)) {
        state_.base_port = config.port.value_or(DEFAULT_PORT);
        state_.destination = target.address;
    }

    void run() {
        pmtu_probe();
        const std::uint8_t hops = config_.hops.value_or(DEFAULT_HOPS);
        for (unsigned t = 1; t <= hops; ++t) {
            if (probe_hop(static_cast<std::uint8_t>(t)) == HopEnd::TraceOver) return;
        }
        print_too_many_hops(out_);
    }

private:
    enum class HopEnd { Next, TraceOver };
    enum class AttemptEnd { Silent, NextHop, TraceOver };

    void set_hop_limit(std::uint8_t limit, std::string_view what) {
        if (auto r = socket_.set_int(IPPROTO_IPV6, IPV6_UNICAST_HOPS, limit); !r)
            LOG_DEBUG("{}: {}", what, r.error().message());
    }

    SocketAddr target_address() const {
        return SocketAddr::from_ip(target_.address, state_.probe_port(), 0, target_.scope_id);
    }

    std::pair<std::uint8_t, double> look_up(const ErrorQueueMessage& m) {
        return find_send_history_by_port(state_, m.port, Clock::now());
    }

    // The interface a link-local address was heard on: the one the kernel
    // names for the offender, else the destination's own.
    std::string zone_for(const ErrorQueueMessage& m) const {
        if (m.offender_scope != 0) {
            std::array<char, IF_NAMESIZE> name{};
            if (::if_indextoname(m.offender_scope, name.data()) != nullptr) return std::string(name.data());
        }
        return target_.zone;
    }

    void hop_line(std::uint8_t hop, const platform::IpAddr& address, std::string_view zone) {
        RunState at;
        at.current_ttl = hop;
        print_probe_result_safe(out_, config_.print_both_ip, config_.no_dns, at, address, zone);
    }

    void reached_line(std::uint8_t hop, double rtt) {
        hop_line(hop, target_.address, target_.zone);
        print_reached(out_, rtt);
    }

    void pmtu_probe() {
        set_hop_limit(1, "Failed to set hop limit for PMTU discovery");
        const Instant now = Clock::now();
        state_.record_send(now, 1);
        state_.last_send = now;
        const std::vector<std::uint8_t> big(kPmtuProbe, 0);
        if (auto sent = socket_.send_to(big, target_address()); sent) {
            LOG_DEBUG("Large packet sent successfully (unexpected)");
            return;
        } else {
            LOG_DEBUG("Large packet send failed as expected: {}", sent.error().message());
        }
        auto read = receive_error_message_with_port(socket_);
        if (!read || !*read) return;
        const ErrorQueueMessage& m = **read;
        const auto [hop, rtt] = look_up(m);
        LOG_DEBUG("PMTU discovery error: errno={}, origin={}, type={}, code={}, info={}, port={}, rtt={:.3f}ms",
                  m.err_no, m.origin, m.icmp_type, m.icmp_code, m.info, m.port, rtt);
        if (m.origin == origin::ORIGIN_LOCAL && m.err_no == EMSGSIZE)
            print_local_error(out_, hop, rtt, local_ending(m.err_no, m.info));
    }

    HopEnd probe_hop(std::uint8_t ttl) {
        state_.current_ttl = ttl;
        for (int attempt = 1; attempt <= kAttempts; ++attempt) {
            switch (attempt_once(ttl, attempt)) {
                case AttemptEnd::TraceOver: return HopEnd::TraceOver;
                case AttemptEnd::NextHop: return HopEnd::Next;
                case AttemptEnd::Silent: break;
            }
        }
        if (!replied_[ttl]) print_no_reply(out_, ttl);
        return HopEnd::Next;
    }

    AttemptEnd attempt_once(std::uint8_t ttl, int attempt) {
        if (clear_queue()) return AttemptEnd::TraceOver;

        set_hop_limit(ttl, "Failed to set hop limit");
        const std::uint16_t port = state_.probe_port();
        const SocketAddr to = target_address();
        if (auto sent = socket_.send_to(payload_, to); !sent) {
            LOG_DEBUG("Failed to send UDP packet: {}", sent.error().message());
            LOG_DEBUG("Failed to send UDP probe (attempt {}): {}", attempt, sent.error().message());
            return AttemptEnd::Silent;
        }
        const Instant sent_at = Clock::now();
        state_.record_send(sent_at, ttl);
        state_.last_send = sent_at;
        LOG_DEBUG("UDP packet sent to [{}{}]:{} with hop limit {} (port {}, slot {})", target_.address.to_string(),
                  target_.scope_id ? "%" + std::to_string(target_.scope_id) : std::string(), port, ttl, port,
                  state_.next_slot);
        state_.advance_slot();

        Pass first;
        if (immediate_read(ttl, first)) return AttemptEnd::TraceOver;
        return reply_wait(ttl, attempt, first);
    }

    // True when a report ended the trace.
    bool clear_queue() {
        for (;;) {
            auto read = receive_error_message_with_port(socket_);
            if (!read || !*read) return false;
            const ErrorQueueMessage& m = **read;
            const auto [hop, rtt] = look_up(m);
            LOG_DEBUG("Clearing delayed response: errno={}, port={}, actual_ttl={}, rtt={:.3f}ms", m.err_no, m.port, hop,
                      rtt);
            replied_[hop] = true;
            switch (m.err_no) {
                case ETIMEDOUT:
                    if (m.offender) {
                        hop_line(hop, *m.offender, zone_for(m));
                        print_round_trip(out_, rtt);
                    }
                    break;
                case ECONNREFUSED:
                    reached_line(hop, rtt);
                    print_resume(out_, config_.length, state_);
                    return true;
                case EHOSTUNREACH:
                    print_local_unreachable(out_, hop, rtt);
                    print_resume(out_, config_.length, state_);
                    return true;
                default: LOG_DEBUG("Other delayed error: {}", m.err_no); break;
            }
        }
    }

    // A report that the kernel queued within the first millisecond. A local
    // one only gets its line; any other has already left the queue, so it is
    // handled as the reply wait would and its outcome counts in the wait's
    // first pass (a router on the same LAN answers that fast). True when the
    // destination answered.
    bool immediate_read(std::uint8_t ttl, Pass& first) {
        std::this_thread::sleep_for(kPause);
        auto read = receive_error_message_with_port(socket_);
        if (!read || !*read) return false;
        const ErrorQueueMessage& m = **read;
        const auto [hop, rtt] = look_up(m);
        LOG_DEBUG("Immediate error after send: errno={}, origin={}, type={}, code={}, port={}, actual_ttl={}, rtt={:.3f}ms",
                  m.err_no, m.origin, m.icmp_type, m.icmp_code, m.port, hop, rtt);
        if (m.origin == origin::ORIGIN_LOCAL) {
            print_local_error(out_, hop, rtt, local_ending(m.err_no, m.info));
            return false;
        }
        if (m.err_no == ECONNREFUSED) {
            reached_line(hop, rtt);
            state_.reached = 1;
            state_.hops_to = hop;
            state_.hops_back = 1;
            print_resume(out_, config_.length, state_);
            return true;
        }
        handle_remote(m, hop, rtt, ttl, first);
        return false;
    }

    // A report from another host, as a pass of the reply wait handles it.
    void handle_remote(const ErrorQueueMessage& m, std::uint8_t hop, double rtt, std::uint8_t ttl, Pass& pass) {
        replied_[hop] = true;
        const bool for_ttl = hop == ttl;
        const bool time_exceeded = m.err_no == EHOSTUNREACH && m.origin == origin::ORIGIN_ICMP6 &&
                                   m.icmp_type == 3 && m.icmp_code == 0;
        if ((m.err_no == ETIMEDOUT || time_exceeded) && m.offender) {
            hop_line(hop, *m.offender, zone_for(m));
            print_round_trip(out_, rtt);
            pass.answered = pass.answered || for_ttl;
        } else if (m.err_no == ECONNREFUSED) {
            reached_line(hop, rtt);
            state_.reached = 1;
            state_.hops_to = hop;
            state_.hops_back = 1;
            print_resume(out_, config_.length, state_);
            pass.answered = pass.answered || for_ttl;
            pass.end = End::Reached;
        } else if (m.err_no == EHOSTUNREACH && !time_exceeded) {
            print_local_unreachable(out_, hop, rtt);
            pass.answered = pass.answered || for_ttl;
            pass.end = End::Unreachable;
        } else if (m.err_no != ETIMEDOUT && m.err_no != EHOSTUNREACH) {
            LOG_DEBUG("Other error: {}", m.err_no);
        }
    }

    AttemptEnd reply_wait(std::uint8_t ttl, int attempt, Pass first) {
        const Instant start = Clock::now();
        bool polled_ready = false;
        for (bool first_pass = true;; first_pass = false) {
            if (Clock::now() - start >= kReplyWait) break;
            if (!common::signal::RUNNING().load()) {
                print_interrupt(out_);
                std::fflush(out_);
                std::exit(1);
            }
            Pass pass = first_pass ? first : Pass{};
            bool read_any = false;
            for (;;) {
                auto read = receive_error_message_with_port(socket_);
                if (!read) {
                    LOG_DEBUG("Error receiving from error queue: {}", read.error().message());
                    break;
                }
                if (!*read) break;
                read_any = true;
                const ErrorQueueMessage& m = **read;
                const auto [hop, rtt] = look_up(m);
                LOG_DEBUG("Received error: errno={}, origin={}, type={}, code={}, port={}, actual_ttl={}, rtt={:.3f}ms",
                          m.err_no, m.origin, m.icmp_type, m.icmp_code, m.port, hop, rtt);
                if (m.origin == origin::ORIGIN_LOCAL) {
                    print_local_error(out_, hop, rtt, local_ending(m.err_no, m.info));
                    replied_[hop] = true;
                    if (m.err_no == ENETUNREACH || m.err_no == EACCES || m.err_no == EHOSTUNREACH) {
                        print_resume(out_, config_.length, state_);
                        return AttemptEnd::TraceOver;
                    }
                    if (hop == ttl) pass.answered = true;
                    continue;
                }
                handle_remote(m, hop, rtt, ttl, pass);
            }
            if (pass.end == End::Reached) return AttemptEnd::TraceOver;
            if (pass.end == End::Unreachable) {
                print_resume(out_, config_.length, state_);
                return AttemptEnd::TraceOver;
            }
            if (pass.answered || replied_[ttl]) return AttemptEnd::NextHop;
            // Rather than waking every millisecond to look, sleep until the
            // kernel queues a report, for at most one read period; a report
            // is then seen as it arrives and a silent wait costs little. A
            // wake-up that led to nothing (a socket error without a queued
            // report) falls back to the plain pause, so it cannot spin.
            if (polled_ready && !read_any) {
                std::this_thread::sleep_for(kPause);
                polled_ready = false;
            } else {
                auto ready = platform::wait_error(socket_, kPoll);
                polled_ready = ready && *ready;
            }
        }
        LOG_DEBUG("Timeout waiting for error queue response");
        LOG_DEBUG("No response received (attempt {}): No response received within timeout", attempt);
        return replied_[ttl] ? AttemptEnd::NextHop : AttemptEnd::Silent;
    }

    const HopscanConfig& config_;
    const Ipv6Target& target_;
    Socket socket_;
    std::FILE* out_;
    std::vector<std::uint8_t> payload_;
    RunState state_;
    std::array<bool, 256> replied_{};
};

}  // namespace

Result<std::optional<ErrorQueueMessage>> receive_error_message_with_port(const Socket& socket) {
    return platform::receive_error_queue(socket);
}

Result<void> hopscan_run_udp_ipv6(const HopscanConfig& config, const Ipv6Target& destination, std::FILE* out) {
    auto sock = open_probe_socket();
    if (!sock) return platform::fail(sock.error());
    Trace trace(config, destination, std::move(*sock), out);
    trace.run();
    return {};
}

}  // namespace probekit::hopscan

#include "hopscan/trace6.hpp"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <thread>
#include <vector>

#include "common/logging.hpp"
#include "common/signal.hpp"
#include "hopscan/answer.hpp"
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

// What the reads of one step found for the hop being probed.
struct Pass {
    bool answered = false;
    bool over = false;  // the trace ends: its last lines are printed
    bool read = false;  // a message came off the queue, ours or not
};

enum class Step { Clearing, Immediate, Wait };

// The arrival of a report on the monotonic clock: its kernel stamp is on the
// real-time clock, so the age of the stamp is taken from now.
Instant arrival_of(const ErrorQueueMessage& m) {
    const Instant now = Clock::now();
    if (!m.arrived) return now;
    const auto age = std::chrono::system_clock::now().time_since_epoch() - *m.arrived;
    if (age <= Clock::duration::zero()) return now;
    return now - std::chrono::duration_cast<Clock::duration>(age);
}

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
    // Reports then carry the time they arrived, so a round trip does not
    // hold the pause before the read.
    if (auto r = sock->set_int(SOL_SOCKET, SO_TIMESTAMPNS, 1); !r)
        LOG_DEBUG("Failed to set SO_TIMESTAMPNS: {}", r.error().message());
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

    TraceEnd run() {
        pmtu_probe();
        const std::uint8_t hops = config_.hops.value_or(DEFAULT_HOPS);
        for (unsigned t = 1; t <= hops; ++t) {
            switch (probe_hop(static_cast<std::uint8_t>(t))) {
                case AttemptEnd::TraceOver: return TraceEnd::Finished;
                case AttemptEnd::Interrupted: return TraceEnd::Interrupted;
                default: break;
            }
        }
        print_too_many_hops(out_);
        return TraceEnd::Finished;
    }

private:
    enum class AttemptEnd { Silent, NextHop, TraceOver, Interrupted };

    void set_hop_limit(std::uint8_t limit, std::string_view what) {
        if (auto r = socket_.set_int(IPPROTO_IPV6, IPV6_UNICAST_HOPS, limit); !r)
            LOG_DEBUG("{}: {}", what, r.error().message());
    }

    SocketAddr target_address() const {
        return SocketAddr::from_ip(target_.address, state_.probe_port(), 0, target_.scope_id);
    }

    Answer classify_message(const ErrorQueueMessage& m) const {
        const auto report = errqueue_report(m, arrival_of(m));
        return report ? classify(*report, state_) : Answer{};
    }

    // The interface a link-local address was heard on: the one the kernel
    // names for the offender, else the destination's own.
    std::string zone_for(std::uint32_t scope) const {
        if (scope != 0) {
            std::array<char, IF_NAMESIZE> name{};
            if (::if_indextoname(scope, name.data()) != nullptr) return std::string(name.data());
        }
        return target_.zone;
    }

    void hop_line(std::uint8_t hop, const platform::IpAddr& address, std::string_view zone) {
        RunState at;
        at.current_ttl = hop;
        print_probe_result_safe(out_, config_.print_both_ip, config_.no_dns, at, address, zone);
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
        const Answer a = classify_message(m);
        LOG_DEBUG("PMTU discovery error: errno={}, origin={}, type={}, code={}, info={}, port={}, rtt={:.3f}ms",
                  m.err_no, m.origin, m.icmp_type, m.icmp_code, m.info, m.port, a.rtt_ms);
        if (a.verdict == Verdict::NotOurs) return;
        state_.history[a.slot] = SendRecord{};
        if (a.verdict == Verdict::LocalError && m.err_no == EMSGSIZE)
            print_local_error(out_, a.hop, a.rtt_ms, local_ending(m.err_no, m.info));
    }

    AttemptEnd probe_hop(std::uint8_t ttl) {
        state_.current_ttl = ttl;
        for (int attempt = 1; attempt <= kAttempts; ++attempt) {
            switch (const AttemptEnd end = attempt_once(ttl, attempt)) {
                case AttemptEnd::Silent: break;
                default: return end;
            }
        }
        if (!replied_[ttl]) print_no_reply(out_, ttl);
        return AttemptEnd::NextHop;
    }

    AttemptEnd attempt_once(std::uint8_t ttl, int attempt) {
        if (Pass cleared = read_queue(ttl, Step::Clearing); cleared.over) return AttemptEnd::TraceOver;

        set_hop_limit(ttl, "Failed to set hop limit");
        const std::uint16_t port = state_.probe_port();
        const SocketAddr to = target_address();
        // Taken before the send: on veth the report can be queued before the
        // send call returns.
        const Instant sent_at = Clock::now();
        if (auto sent = socket_.send_to(payload_, to); !sent) {
            // The port is sent to again: the local error this send may have
            // queued must find no probe there.
            state_.history[state_.next_slot] = SendRecord{};
            LOG_DEBUG("Failed to send UDP packet: {}", sent.error().message());
            LOG_DEBUG("Failed to send UDP probe (attempt {}): {}", attempt, sent.error().message());
            return AttemptEnd::Silent;
        }
        state_.record_send(sent_at, ttl);
        state_.last_send = sent_at;
        LOG_DEBUG("UDP packet sent to [{}{}]:{} with hop limit {} (port {}, slot {})", target_.address.to_string(),
                  target_.scope_id ? "%" + std::to_string(target_.scope_id) : std::string(), port, ttl, port,
                  state_.next_slot);
        state_.advance_slot();

        // A router on the same link answers within the pause: what the
        // immediate read finds counts in the reply wait's first pass.
        std::this_thread::sleep_for(kPause);
        const Pass first = read_queue(ttl, Step::Immediate);
        if (first.over) return AttemptEnd::TraceOver;
        return reply_wait(ttl, attempt, first);
    }

    // Reads the queue until it is empty (the immediate read: one message)
    // and acts on every report about a probe of this run; the rest is dropped.
    Pass read_queue(std::uint8_t ttl, Step step) {
        Pass pass;
        for (;;) {
            auto read = receive_error_message_with_port(socket_);
            if (!read) {
                if (step == Step::Wait) LOG_DEBUG("Error receiving from error queue: {}", read.error().message());
                return pass;
            }
            if (!*read) return pass;
            pass.read = true;
            handle(**read, ttl, step, pass);
            if (pass.over || step == Step::Immediate) return pass;
        }
    }

    void handle(const ErrorQueueMessage& m, std::uint8_t ttl, Step step, Pass& pass) {
        const Answer a = classify_message(m);
        if (a.verdict == Verdict::NotOurs) {
            LOG_DEBUG("Dropped report not about a probe of this run: errno={}, origin={}, type={}, code={}, port={}",
                      m.err_no, m.origin, m.icmp_type, m.icmp_code, m.port);
            return;
        }
        const std::uint8_t hop = a.hop;
        switch (step) {
            case Step::Clearing:
                LOG_DEBUG("Clearing delayed response: errno={}, port={}, actual_ttl={}, rtt={:.3f}ms", m.err_no, m.port,
                          hop, a.rtt_ms);
                break;
            case Step::Immediate:
                LOG_DEBUG("Immediate error after send: errno={}, origin={}, type={}, code={}, port={}, actual_ttl={}, "
                          "rtt={:.3f}ms",
                          m.err_no, m.origin, m.icmp_type, m.icmp_code, m.port, hop, a.rtt_ms);
                break;
            case Step::Wait:
                LOG_DEBUG("Received error: errno={}, origin={}, type={}, code={}, port={}, actual_ttl={}, rtt={:.3f}ms",
                          m.err_no, m.origin, m.icmp_type, m.icmp_code, m.port, hop, a.rtt_ms);
                break;
        }
        state_.history[a.slot] = SendRecord{};
        replied_[hop] = true;
        const bool for_ttl = hop == ttl;
        switch (a.verdict) {
            case Verdict::LocalError:
                print_local_error(out_, hop, a.rtt_ms, local_ending(a.err_no, a.info));
                if (local_error_ends_trace(a.err_no)) {
                    print_resume(out_, config_.length, state_);
                    pass.over = true;
                }
                break;
            case Verdict::TimeExceeded:
                hop_line(hop, *a.from, zone_for(a.from_scope));
                print_round_trip(out_, a.rtt_ms);
                break;
            case Verdict::Reached:
                hop_line(hop, target_.address, target_.zone);
                print_reached(out_, a.rtt_ms);
                // A late answer found while clearing shows the path value only.
                if (step != Step::Clearing) {
                    state_.reached = 1;
                    state_.hops_to = hop;
                    state_.hops_back = 1;
                }
                print_resume(out_, config_.length, state_);
                pass.over = true;
                break;
            case Verdict::Unreachable:
                if (a.from) {
                    hop_line(hop, *a.from, zone_for(a.from_scope));
                    print_unreachable(out_, a.rtt_ms);
                } else {
                    print_local_unreachable(out_, hop, a.rtt_ms);
                }
                print_resume(out_, config_.length, state_);
                pass.over = true;
                break;
            case Verdict::Silent: LOG_DEBUG("Other error: {}", m.err_no); break;
            case Verdict::NotOurs: break;
        }
        pass.answered = pass.answered || for_ttl;
    }

    AttemptEnd reply_wait(std::uint8_t ttl, int attempt, Pass first) {
        const Instant start = Clock::now();
        bool polled_ready = false;
        for (bool first_pass = true;; first_pass = false) {
            if (Clock::now() - start >= kReplyWait) break;
            if (!common::signal::RUNNING().load()) {
                print_interrupt(out_);
                return AttemptEnd::Interrupted;
            }
            Pass pass = read_queue(ttl, Step::Wait);
            if (pass.over) return AttemptEnd::TraceOver;
            const bool read_any = pass.read;
            if (pass.answered || (first_pass && first.answered) || replied_[ttl]) return AttemptEnd::NextHop;
            // Rather than waking every millisecond to look, sleep until the
            // kernel queues a report, for at most one read period; a report
            // is then seen as it arrives and a silent wait costs little. A
            // wake-up that led to nothing (a socket error, or a report that
            // was not ours) falls back to the plain pause, so it cannot spin.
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

Result<TraceEnd> hopscan_run_udp_ipv6(const HopscanConfig& config, const Ipv6Target& destination, std::FILE* out) {
    auto sock = open_probe_socket();
    if (!sock) return platform::fail(sock.error());
    Trace trace(config, destination, std::move(*sock), out);
    return trace.run();
}

}  // namespace probekit::hopscan

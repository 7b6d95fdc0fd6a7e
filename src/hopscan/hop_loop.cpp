#include "hopscan/hop_loop.hpp"

#include <net/if.h>

#include <array>
#include <cerrno>
#include <string>

#include "common/logging.hpp"
#include "hopscan/output.hpp"

namespace probekit::hopscan {

namespace {

constexpr std::string_view LOG_TARGET = "probekit::hopscan";

using namespace std::chrono_literals;
using common::signal::RunEnd;

constexpr int kAttempts = 3;
constexpr auto kPause = 1ms;

// What the reads of one step found for the hop being probed.
struct Pass {
    bool over = false;     // the trace ends: its last lines are printed
    bool retry = false;    // the attempt's probe did not fit the path: the next attempt goes out
    bool read = false;     // a message came in, ours or not
};

enum class HopEnd { Silent, NextHop, TraceOver, Interrupted };

class HopRun {
public:
    HopRun(const HopPolicy& policy, HopChannel& channel, const HopscanConfig& config, const Destination& destination,
           std::FILE* out)
        : policy_(policy), channel_(channel), config_(config), destination_(destination), out_(out),
          plan_(probe_plan(config, policy.headers)) {
        state_.base_port = plan_.base_port;
        state_.destination = destination.address;
    }

    RunEnd run() {
        if (policy_.path_probe) path_probe();
        for (unsigned t = 1; t <= plan_.hops; ++t) {
            switch (probe_hop(static_cast<std::uint8_t>(t))) {
                case HopEnd::TraceOver: return RunEnd::Finished;
                case HopEnd::Interrupted: return RunEnd::Interrupted;
                default: break;
            }
        }
        print_too_many_hops(out_);
        return RunEnd::Finished;
    }

private:
    // The kernel refuses the oversized probe at once and queues its own
    // report with the path MTU it knows; the first real probe reuses slot 0.
    void path_probe() {
        const Instant now = channel_.now();
        state_.record_send(now, 1);
        state_.last_send = now;
        if (auto sent = channel_.send_oversized(state_.probe_port()); sent) {
            LOG_DEBUG("Large packet sent successfully (unexpected)");
            return;
        } else {
            LOG_DEBUG("Large packet send failed as expected: {}", sent.error().message());
        }
        auto read = channel_.receive();
        if (!read || !*read) return;
        const auto report = policy_.decode(**read);
        if (!report) return;
        const Answer a = classify(*report, state_);
        LOG_DEBUG("PMTU discovery error: errno={}, origin={}, type={}, code={}, info={}, port={}, rtt={:.3f}ms",
                  report->err_no, report->origin, report->icmp_type, report->icmp_code, report->info,
                  report->quoted_port, a.rtt_ms);
        if (a.verdict == Verdict::NotOurs) return;
        state_.history[a.slot] = SendRecord{};
        if (a.verdict == Verdict::LocalError && a.err_no == EMSGSIZE)
            print_local_error(out_, a.hop, a.rtt_ms, local_ending(a.err_no, a.info));
    }

    HopEnd probe_hop(std::uint8_t ttl) {
        state_.current_ttl = ttl;
        for (int attempt = 1; attempt <= kAttempts; ++attempt) {
            if (const HopEnd end = attempt_once(ttl, attempt); end != HopEnd::Silent) return end;
        }
        if (!lined_[ttl]) {
            print_no_reply(out_, ttl);
            lined_[ttl] = true;
        }
        return HopEnd::NextHop;
    }

    HopEnd attempt_once(std::uint8_t ttl, int attempt) {
        if (policy_.clears_queue && read_queue(Step::Clearing).over) return HopEnd::TraceOver;
        if (!send(ttl, attempt)) return HopEnd::Silent;
        if (policy_.clears_queue) {
            // A router on the same link answers within the pause: what this
            // read finds counts in the reply wait's first pass.
            channel_.pause(kPause);
            const Pass pass = read_queue(Step::Immediate);
            if (pass.over) return HopEnd::TraceOver;
            if (pass.retry) return HopEnd::Silent;
        }
        return reply_wait(ttl, attempt);
    }

    bool send(std::uint8_t ttl, int attempt) {
        attempt_slot_.reset();
        auto sent = channel_.send(ProbeSend{ttl, state_.probe_port(), state_.next_slot, plan_.payload});
        if (!sent) {
            // The slot's port is sent to again: an older probe there is lost,
            // and a local error this send queued must find no probe there.
            state_.history[state_.next_slot] = SendRecord{};
            LOG_DEBUG("Failed to send UDP probe (attempt {}): {}", attempt, sent.error().message());
            return false;
        }
        state_.record_send(sent->at, ttl, sent->source_port, sent->source);
        attempt_slot_ = state_.next_slot;
        state_.last_send = sent->at;
        state_.advance_slot();
        return true;
    }

    HopEnd reply_wait(std::uint8_t ttl, int attempt) {
        const Instant start = channel_.now();
        bool polled_ready = false;
        for (;;) {
            if (channel_.now() - start >= policy_.reply_wait) break;
            if (!common::signal::RUNNING().load()) {
                print_interrupt(out_);
                return HopEnd::Interrupted;
            }
            const Pass pass = read_queue(Step::Wait);
            if (pass.over) return HopEnd::TraceOver;
            if (lined_[ttl]) return HopEnd::NextHop;
            if (pass.retry) return HopEnd::Silent;
            polled_ready = poll(polled_ready && !pass.read);
        }
        if (policy_.timeout_record) LOG_DEBUG(fmt::runtime(*policy_.timeout_record));
        LOG_DEBUG("No response received (attempt {}): No response received within timeout", attempt);
        return lined_[ttl] ? HopEnd::NextHop : HopEnd::Silent;
    }

    // Sleeps until a message is pending, for at most one poll period. A
    // wake-up that led to nothing (nothing read, or a failed read) is
    // followed by the plain pause instead, so it cannot spin. True when the
    // wait ended with a message pending.
    bool poll(bool woke_for_nothing) {
        if (woke_for_nothing) {
            channel_.pause(kPause);
            return false;
        }
        auto ready = channel_.wait(policy_.poll);
        if (!ready) {
            LOG_DEBUG(fmt::runtime(policy_.read_failure), ready.error().message());
            channel_.pause(kPause);
            return false;
        }
        if (!*ready && policy_.pauses_after_quiet_poll) channel_.pause(kPause);
        return *ready;
    }

    // Reads the pending messages (the immediate read, or a pass without
    // drains_queue: one) and acts on every report about a probe of this run.
    Pass read_queue(Step step) {
        Pass pass;
        for (;;) {
            auto read = channel_.receive();
            if (!read) {
                if (step == Step::Wait) LOG_DEBUG(fmt::runtime(policy_.read_failure), read.error().message());
                return pass;
            }
            if (!*read) return pass;
            pass.read = true;
            if (const auto report = policy_.decode(**read)) handle(*report, step, pass);
            if (pass.over || pass.retry || step == Step::Immediate || !policy_.drains_queue) return pass;
        }
    }

    void handle(const Report& report, Step step, Pass& pass) {
        const Answer a = classify(report, state_);
        if (a.verdict == Verdict::NotOurs) {
            policy_.log_dropped(report);
            return;
        }
        if (policy_.log_report) policy_.log_report(step, report, a.hop, a.rtt_ms);
        // A report that is no answer leaves the probe in flight for its answer.
        if (a.verdict != Verdict::Silent) state_.history[a.slot] = SendRecord{};
        // A second probe of a hop answered late, or a report after the hop's
        // no-reply line: the hop has its line already.
        if (lined_[a.hop]) {
            LOG_DEBUG("Late answer for hop {} ignored", a.hop);
            return;
        }
        act(a, report, step, pass);
    }

    void act(const Answer& a, const Report& report, Step step, Pass& pass) {
        switch (a.verdict) {
            case Verdict::LocalError:
                print_local_error(out_, a.hop, a.rtt_ms, local_ending(a.err_no, a.info));
                lined_[a.hop] = true;
                if (local_error_ends_trace(a.err_no)) end_trace(pass);
                break;
            case Verdict::TimeExceeded:
                hop_line(a.hop, *a.from, zone_for(a.from_scope));
                print_open_round_trip(out_, a.rtt_ms);
                if (policy_.asymmetry_note && a.hop >= 12 && a.back != a.hop) print_asymmetry(out_, a.back);
                std::fputs("\n", out_);
                break;
            case Verdict::Reached: reached(a, step, pass); break;
            case Verdict::Unreachable:
                if (a.from) {
                    hop_line(a.hop, *a.from, zone_for(a.from_scope));
                    print_unreachable(out_, a.rtt_ms);
                } else {
                    print_local_unreachable(out_, a.hop, a.rtt_ms);
                }
                end_trace(pass);
                break;
            case Verdict::TooBig:
                // The kernel has learnt the smaller path MTU from the report
                // and fragments the next probe to it.
                LOG_DEBUG("Probe too big for the path (mtu {}) at hop {}", a.info, a.hop);
                if (step != Step::Clearing && attempt_slot_ == a.slot) pass.retry = true;
                break;
            // Not the hop's answer: the hop still waits for one.
            case Verdict::Silent: LOG_DEBUG("Other error: {}", report.err_no); break;
            case Verdict::NotOurs: break;
        }
    }

    void reached(const Answer& a, Step step, Pass& pass) {
        if (policy_.reached_names_destination || !a.from)
            hop_line(a.hop, destination_.address, destination_.zone);
        else
            hop_line(a.hop, *a.from, zone_for(a.from_scope));
        print_reached(out_, a.rtt_ms);
        // A late answer found while clearing shows the path value only.
        if (step != Step::Clearing) {
            state_.reached = 1;
            state_.hops_to = a.hop;
            state_.hops_back = policy_.estimates_return ? a.back : 1;
        }
        end_trace(pass);
    }

    void end_trace(Pass& pass) {
        print_resume(out_, config_.length, state_.hops_to, state_.hops_back);
        pass.over = true;
    }

    void hop_line(std::uint8_t hop, const platform::IpAddr& address, std::string_view zone) {
        print_probe_result_safe(out_, config_.print_both_ip, config_.no_dns, hop, address, zone);
        lined_[hop] = true;
    }

    // The interface a link-local address was heard on: the one the kernel
    // names for the answering host, else the destination's own.
    std::string zone_for(std::uint32_t scope) const {
        if (scope != 0) {
            std::array<char, IF_NAMESIZE> name{};
            if (::if_indextoname(scope, name.data()) != nullptr) return std::string(name.data());
        }
        return destination_.zone;
    }

    const HopPolicy& policy_;
    HopChannel& channel_;
    const HopscanConfig& config_;
    const Destination& destination_;
    std::FILE* out_;
    const ProbePlan plan_;
    RunState state_;
    std::array<bool, 256> lined_{};  // the hop has its one line: its answer's, or no reply
    std::optional<std::size_t> attempt_slot_;  // slot of the probe the current attempt sent
};

}  // namespace

RunEnd run_hops(const HopPolicy& policy, HopChannel& channel, const HopscanConfig& config,
                const Destination& destination, std::FILE* out) {
    return HopRun(policy, channel, config, destination, out).run();
}

}  // namespace probekit::hopscan

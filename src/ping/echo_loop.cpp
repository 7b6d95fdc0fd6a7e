#include "ping/echo_loop.hpp"

#include <algorithm>
#include <iterator>
#include <ranges>
#include <span>
#include <thread>

#include <fmt/format.h>

#include "common/signal.hpp"
#include "ping/output.hpp"
#include "ping/socket_setup.hpp"
#include "platform/duration.hpp"

namespace probekit::ping {

namespace {

using namespace std::chrono_literals;
using common::signal::is_running;

constexpr auto FLOOD_PAUSE = 25ms;
constexpr auto PRELOAD_PAUSE = 1s;
constexpr auto CYCLE_PAUSE = 200ms;
constexpr auto ADAPTIVE_PAUSE = 100ms;
// The longest an adaptive pause may last when -W is shorter.
constexpr auto ADAPTIVE_PAUSE_CAP = 1s;
// Answers that came during the preload pause are read before the run ends
// there. A short wait rather than none: a read gives up at once, without
// looking at the queue, on a deadline already passed.
constexpr auto PRELOAD_COLLECT = 50ms;
// Slices of a pause, between looks at the running flag: short enough that
// Ctrl-C seems to end the pause at once, long enough to leave the processor be.
constexpr auto PAUSE_SLICE = 10ms;

std::string sent_table_debug(const PingStats& stats, SentTableForm form) {
    if (form == SentTableForm::Sequences) return common::logging::list_form(stats.sent_times | std::views::keys);
    std::string out = "{";
    for (const auto& [seq, at] : stats.sent_times) {
        if (out.size() > 1) out += ", ";
        fmt::format_to(std::back_inserter(out), "{}: {}ns", seq,
                       std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
    }
    out += "}";
    return out;
}

// One run of the engine.
class Engine {
public:
    Engine(const EchoPolicy& policy, EchoChannel& channel, const platform::IpAddr& target, const PingConfig& config,
           PingRunState& run, PingStats& stats, std::FILE* out)
        : LOG_TARGET(policy.log_target),
          policy_(policy),
          channel_(channel),
          target_(target),
          config_(config),
          run_(run),
          stats_(stats),
          out_(out) {}

    void flood();
    // False when the run ends with the phase.
    bool preload();
    void normal();
    void drain();

private:
    // Empty when the payload cannot fit a datagram.
    std::vector<std::uint8_t> build(std::uint16_t seq) const {
        if (config_.packet_size > MAX_ECHO_PAYLOAD) return {};
        auto request = IcmpEchoRequest::make(seq, config_.identifier, config_.packet_size);
        return policy_.build_packet(request, config_);
    }
    // Records the send instant right before the send; false when the send failed.
    bool send(std::uint16_t seq, std::vector<std::uint8_t> packet) {
        stats_.record_sent_time(seq, [this] { return channel_.now(); });
        sent_at_ = stats_.sent_times[seq];
        if (auto sent = channel_.send(std::move(packet)); !sent) {
            LOG_ERROR("Failed to send ICMP request: {}", sent.error().message());
            return false;
        }
        return true;
    }
    // The deadline of a cycle's wait, counted from its send.
    Clock::time_point cycle_deadline(std::optional<std::chrono::nanoseconds> wait) const {
        return wait_deadline(sent_at_, wait.value_or(socket_wait()), config_);
    }
    std::chrono::nanoseconds socket_wait() const { return effective_receive_timeout(config_.timeout); }
    // The round trip of a reply whose request is still in the sent-time table.
    std::optional<double> account(const EchoReply& reply) {
        return stats_.account_reply(reply.sequence, reply.received_at);
    }
    // -R, on the family that sets its option again before each send.
    bool resets_record_route() const { return policy_.resets_record_route && config_.record_route; }
    void put(char c) {
        std::fputc(c, out_);
        std::fflush(out_);
    }
    void bell() {
        if (config_.audible) put('\a');
    }
    void route_block(const EchoReply& reply) {
        if (reply.ip_options) parse_record_route_option(out_, *reply.ip_options, config_, run_);
    }
    // The reply line and what follows it: the route block, the line end with -c.
    void reply_line(const EchoReply& reply, double rtt) {
        print_response_cached_with_ident(out_, reply.source, reply.sequence, reply.ttl, config_, run_,
                                         config_.identifier, rtt);
        route_block(reply);
        if (config_.count) put('\n');
    }
    // A normal cycle that ended without its answer leaves its request
    // outstanding: the -O line.
    void unanswered(std::uint16_t seq) {
        if (!config_.outstanding) return;
        fmt::print(out_, "No reply yet for sequence {}\n", seq);
        std::fflush(out_);
    }
    std::chrono::nanoseconds normal_pause(std::optional<double> smoothed) const {
        if (!config_.adaptive) return CYCLE_PAUSE;
        if (policy_.adaptive_pause == AdaptivePause::Smoothed) return adaptive_pause(smoothed, socket_wait());
        return ADAPTIVE_PAUSE;
    }
    void log_at(const Record& record, std::string_view failure) {
        PK_LOG_AT(record.level, LOG_TARGET, fmt::runtime(record.text), failure);
    }
    // One phase's way of reading answers.
    struct Phase {
        Awaited awaited;
        bool with_options = false;  // the -T read
        bool logs_unknown = true;   // an error record for a reply to no awaiting request
        bool logs_reply = false;    // the family's debug record of each reply (normal loop)
    };
    // Reads answers until the awaited one (nothing returned) or a failure,
    // the time-out at deadline included (returned). Every answer to a request
    // still awaiting one is counted on the way: replies by on_reply(reply,
    // rtt), ICMP errors by on_error(report) after their line.
    template <class OnReply, class OnError>
    std::optional<platform::Error> await(Clock::time_point deadline, const Phase& phase, OnReply on_reply,
                                         OnError on_error);
    // The preload phase's reads of the answers to its burst until deadline.
    std::optional<platform::Error> preload_await(Clock::time_point deadline, Awaited awaited);
    bool stop_test() { return timeout_or_count_exit(config_, stats_, channel_.now()); }
    void normal_receive(std::uint16_t seq, std::optional<double>& smoothed);
    void timestamp_receive(std::uint16_t seq);

    // The log macros use this name for the record's target: the family's module.
    const std::string_view LOG_TARGET;
    const EchoPolicy& policy_;
    EchoChannel& channel_;
    const platform::IpAddr target_;
    const PingConfig& config_;
    PingRunState& run_;
    PingStats& stats_;
    std::FILE* out_;
    std::uint16_t next_seq_ = 1;
    Clock::time_point sent_at_{};  // of the last request
};

template <class OnReply, class OnError>
std::optional<platform::Error> Engine::await(Clock::time_point deadline, const Phase& phase, OnReply on_reply,
                                             OnError on_error) {
    for (;;) {
        auto got = phase.with_options ? channel_.receive_with_options(deadline) : channel_.receive(deadline);
        if (const auto* reply = got.reply()) {
            if (phase.logs_reply && policy_.normal_reply_record)
                LOG_DEBUG(fmt::runtime(*policy_.normal_reply_record), reply->sequence, reply->size,
                          reply->source.to_string());
            const Verdict verdict = judge(reply->sequence, stats_.awaits(reply->sequence, reply->received_at), phase.awaited);
            if (verdict == Verdict::Drop) {
                if (phase.logs_unknown) LOG_ERROR("Failed to find sent time for seq={}", reply->sequence);
                continue;
            }
            on_reply(*reply, *account(*reply));
            if (verdict == Verdict::End) return std::nullopt;
            continue;
        }
        if (const auto* report = got.icmp_error()) {
            // The receives return only errors that quote one of our requests.
            const std::uint16_t seq = report->sequence.value_or(0);
            const Verdict verdict = judge(seq, stats_.awaits(seq, report->received_at), phase.awaited);
            if (verdict == Verdict::Drop) {
                LOG_DEBUG("Dropped {} about seq={}, which awaits no answer", report->name(), seq);
                continue;
            }
            stats_.settle_request(seq);
            if (policy_.error_line) {
                std::fputs(policy_.error_line(*report).c_str(), out_);
                std::fflush(out_);
            }
            on_error(*report);
            if (verdict == Verdict::End) return std::nullopt;
            continue;
        }
        return *got.failure();
    }
}

void Engine::flood() {
    for (std::uint16_t seq = 1;; ++seq) {  // wraps from 65535 to 0
        if (!is_running()) {
            LOG_INFO("exit flood mode");
            return;
        }
        auto packet = build(seq);
        if (resets_record_route()) (void)channel_.reset_record_route();
        (void)send(seq, std::move(packet));
        put('.');

        auto failure = await(
            cycle_deadline(policy_.flood_wait), {.awaited = {Awaited::Own, seq}},
            [&](const EchoReply& reply, double) {
                put('\b');
                route_block(reply);
            },
            [&](const IcmpErrorReport& report) {
                if (policy_.flood_counts_errors)
                    ++stats_.errors;
                else
                    log_at(policy_.flood_failure, report.name());
            });
        if (failure) log_at(policy_.flood_failure, failure->message());

        channel_.pause(FLOOD_PAUSE);
        if (stop_test()) return;
    }
}

bool Engine::preload() {
    LOG_INFO("Preloading {} ICMP requests", config_.preload);
    for (std::uint16_t seq = 1; seq <= config_.preload; ++seq) {
        auto packet = build(seq);
        if (resets_record_route()) (void)channel_.reset_record_route();
        (void)send(seq, std::move(packet));
    }
    LOG_DEBUG("Receiving ICMP replies: {}", sent_table_debug(stats_, policy_.sent_table_form));

    for (std::uint16_t i = 0; i < config_.preload; ++i) {
        if (!is_running()) break;
        auto failure = preload_await(wait_deadline(channel_.now(), socket_wait(), config_), {Awaited::Any, 0});
        if (failure) LOG_ERROR("Failed to receive ICMP reply: {}", failure->message());
    }
    // The count is reached with the burst already; it ends the run only
    // after every request of the burst has had its wait, or the replies
    // still on their way would count as lost.
    if (policy_.preload_count == PreloadCount::CountCheck && config_.count && stats_.transmitted >= *config_.count)
        LOG_DEBUG("Ping count reached, stopping...");

    channel_.pause(PRELOAD_PAUSE);
    const bool stops = stop_test();
    // The stop test or Ctrl-C ends the run: what came during the pause is
    // read first, as the statistics block must count it.
    if (!is_running()) (void)preload_await(channel_.now() + PRELOAD_COLLECT, {Awaited::Deadline, 0});
    if (stops) return false;
    next_seq_ = static_cast<std::uint16_t>(config_.preload + 1);
    return true;
}

std::optional<platform::Error> Engine::preload_await(Clock::time_point deadline, Awaited awaited) {
    return await(
        deadline, {.awaited = awaited},
        [&](const EchoReply& reply, double rtt) {
            if (policy_.preload_reply == PreloadReply::ProgressMarks) {
                put('.');
                bell();
                put('\b');
                route_block(reply);
            } else {
                reply_line(reply, rtt);
                bell();
            }
            LOG_DEBUG(fmt::runtime(policy_.preload_reply_record), reply.sequence, reply.size,
                      reply.source.to_string(), reply.ttl);
        },
        [&](const IcmpErrorReport& report) {
            if (policy_.preload_counts_errors)
                ++stats_.errors;
            else
                LOG_ERROR("Failed to receive ICMP reply: {}", report.name());
        });
}

void Engine::normal() {
    LOG_INFO("Start pinging target: {}", target_.to_string());
    std::optional<double> smoothed;
    for (std::uint16_t seq = next_seq_;; ++seq) {  // wraps from 65535 to 0
        if (!is_running()) return;
        auto packet = build(seq);
        LOG_DEBUG("Sending {} packet: seq={}", policy_.icmp_name, seq);
        if (policy_.logs_packet_head)
            LOG_DEBUG("Built packet length: {}, first 16 bytes: {}", packet.size(),
                      common::logging::list_form(
                          std::span<const std::uint8_t>(packet).first(std::min<std::size_t>(packet.size(), 16))));
        if (resets_record_route()) {
            if (auto r = channel_.reset_record_route(); !r) LOG_DEBUG("reset RR option failed: {}", r.error().message());
        }
        if (!send(seq, std::move(packet))) return;

        if (config_.timestamp_arg)
            timestamp_receive(seq);
        else
            normal_receive(seq, smoothed);

        channel_.pause(normal_pause(smoothed));
        if (stop_test()) return;
    }
}

void Engine::normal_receive(std::uint16_t seq, std::optional<double>& smoothed) {
    auto failure = await(
        cycle_deadline(policy_.normal_wait), {.awaited = {Awaited::Own, seq}, .logs_reply = true},
        [&](const EchoReply& reply, double rtt) {
            if (policy_.bell_before_line) bell();
            reply_line(reply, rtt);
            if (!policy_.bell_before_line) bell();
            smoothed = smoothed_rtt(smoothed, rtt);
        },
        [&](const IcmpErrorReport&) { ++stats_.errors; });
    if (failure) {
        unanswered(seq);
        LOG_DEBUG("Failed to receive {} reply: {}", policy_.icmp_name, failure->message());
    }
}

// The -T mode prints its own plain line, for -q too, and drops a reply to an
// unknown request without a record.
void Engine::timestamp_receive(std::uint16_t seq) {
    auto failure = await(
        cycle_deadline(std::nullopt), {.awaited = {Awaited::Own, seq}, .with_options = true, .logs_unknown = false},
        [&](const EchoReply& reply, double rtt) {
            bell();
            fmt::print(out_, "{} bytes from {}: icmp_seq={} ttl={} time={:.3f} ms\n", config_.packet_size + 8,
                       reply.source.to_string(), reply.sequence, reply.ttl, rtt);
            route_block(reply);
        },
        [&](const IcmpErrorReport&) { ++stats_.errors; });
    if (failure) {
        unanswered(seq);
        LOG_DEBUG("Failed to receive ICMP reply with timestamp: {}", failure->message());
    }
}

// Late replies for a fixed time; errors are no longer counted.
void Engine::drain() {
    (void)await(
        channel_.now() + policy_.drain->length, {.awaited = {Awaited::Deadline, 0}, .logs_unknown = false},
        [&](const EchoReply& reply, double rtt) { reply_line(reply, rtt); }, [](const IcmpErrorReport&) {});
}

}  // namespace

Verdict judge(std::uint16_t sequence, bool awaiting, Awaited awaited) {
    if (!awaiting) return Verdict::Drop;
    switch (awaited.kind) {
        case Awaited::Own: return sequence == awaited.sequence ? Verdict::End : Verdict::Take;
        case Awaited::Any: return Verdict::End;
        case Awaited::Deadline: return Verdict::Take;
    }
    return Verdict::Take;
}

Clock::time_point wait_deadline(Clock::time_point from, std::chrono::nanoseconds wait, const PingConfig& config) {
    const Clock::time_point end = from + wait;
    if (config.deadline == std::chrono::nanoseconds::zero() || !config.starttime) return end;
    return std::min(end, *config.starttime + config.deadline);
}

double smoothed_rtt(std::optional<double> previous, double rtt) {
    return previous ? 0.875 * *previous + 0.125 * rtt : rtt;
}

std::chrono::milliseconds adaptive_pause(std::optional<double> smoothed, std::chrono::nanoseconds receive_wait) {
    if (!smoothed) return ADAPTIVE_PAUSE;
    const double cap = platform::to_millis(std::max<std::chrono::nanoseconds>(ADAPTIVE_PAUSE_CAP, receive_wait));
    // Compared as doubles: a smoothed time past what milliseconds hold is capped, not wrapped.
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(std::max(1.5 * *smoothed, 10.0), cap)));
}

void RealClockEchoChannel::pause(std::chrono::nanoseconds length) {
    const auto end = Clock::now() + length;
    while (is_running()) {
        const auto left = end - Clock::now();
        if (left <= std::chrono::nanoseconds::zero()) return;
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(left, PAUSE_SLICE));
    }
}

platform::Result<void> run_echo(const EchoPolicy& policy, EchoChannel& channel, platform::Socket& socket,
                                const platform::IpAddr& target, const PingConfig& config, PingRunState& run,
                                PingStats& stats, std::FILE* out) {
    print_pattern(out, config);
    print_titile(out, target, config, run);
    if (policy.connects_after_title && config.connect_sk) {
        if (auto r = connect_to_target(policy.log_target, socket, target); !r) return r;
    }

    Engine engine(policy, channel, target, config, run, stats, out);
    if (config.flood) {
        engine.flood();
    } else if (config.preload == 0 || engine.preload()) {
        engine.normal();
        if (policy.drain) engine.drain();
    }
    print_summary(out, stats, config.domain, channel.now());
    return {};
}

}  // namespace probekit::ping

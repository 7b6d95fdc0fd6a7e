#include "neighprobe/loop.hpp"

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "common/logging.hpp"
#include "neighprobe/answer.hpp"
#include "neighprobe/output.hpp"
#include "platform/duration.hpp"

namespace probekit::neighprobe {

namespace {

constexpr std::string_view LOG_TARGET = "probekit::neighprobe";

using common::signal::RunEnd;

bool running() { return common::signal::RUNNING().load(); }

// What the cycles of one run share.
struct Loop {
    const NeighProbeConfig& config;
    ProbeChannel& channel;
    const LoopStart& start;
    ProbeCounts& counts;
    std::FILE* out;
    ReplyMatch match;
    AnswerRule rule;
    std::chrono::seconds interval;
    ReplyTally tally{};
    std::optional<HardwareAddr> learned{};
    Clock::time_point last_reply;
};

// The replier's hardware address when frame is an answer that counts.
std::optional<HardwareAddr> counted_answer(Loop& loop, std::span<const std::uint8_t> frame) {
    auto hw = parse_answer(frame, loop.match, loop.rule);
    if (!hw || !take_reply(loop.tally, *hw, loop.counts.sent)) return std::nullopt;
    return hw;
}

// SIGINT is the only signal with a handler, so a wait cut short means Ctrl-C,
// and the watcher thread is about to clear the flag. Give it that moment, so
// that the next cycle sees the flag cleared instead of sending one more probe.
void let_watcher_catch_up(ProbeChannel& channel) {
    constexpr auto step = std::chrono::milliseconds(1);
    for (int i = 0; i < 50 && running(); ++i) channel.pause(step);
}

// A failed receive other than an interrupted one may fail again at once (a
// link gone down): the cycle still lasts its interval, as a wait that ran out
// would, so a lasting failure never sends probes back to back. Ctrl-C ends
// the pause within a step.
void wait_out(ProbeChannel& channel, Clock::time_point phase_end) {
    constexpr Clock::duration step = std::chrono::milliseconds(100);
    for (auto now = channel.now(); running() && now < phase_end; now = channel.now())
        channel.pause(std::min(step, phase_end - now));
}

// After Ctrl-C: replies that arrive within the late window still count.
void collect_late_replies(Loop& loop) {
    const auto deadline = loop.channel.now() + LATE_WINDOW;
    while (loop.channel.now() < deadline) {
        auto frame = loop.channel.receive_until(deadline);
        if (!frame || !*frame) return;
        auto hw = counted_answer(loop, **frame);
        if (!hw) continue;
        if (!loop.config.quiet) print_late_reply(loop.out, loop.match.from, *hw);
        ++loop.counts.received;
    }
}

// The count and the -w deadline, tested before each probe.
bool may_send(const Loop& loop) {
    if (loop.config.count && loop.counts.sent >= *loop.config.count) return false;
    if (loop.config.timeout && deadline_passed(loop.channel.now() - loop.start.start, *loop.config.timeout)) {
        LOG_INFO("Timeout reached");
        return false;
    }
    return true;
}

// Sends this cycle's probe and returns its send instant.
Clock::time_point send_probe(Loop& loop) {
    const HardwareAddr destination = choose_destination(loop.learned, loop.last_reply, loop.channel.now());
    const auto& addresses = loop.start.addresses;
    const auto frame =
        build_probe_frame(loop.config, loop.start.own_hw, destination, addresses.sender, addresses.target);
    (void)loop.channel.send(frame, loop.channel.now() + loop.interval);
    if (destination == platform::BROADCAST_MAC) ++loop.counts.broadcasts;
    LOG_DEBUG("send buffer: {}", common::logging::list_form(frame));
    const auto sent_at = loop.channel.now();
    ++loop.counts.sent;
    return sent_at;
}

// A counted answer that arrived at `at`: its line, and the address it
// teaches. True when the run quits on it.
bool take_answer(Loop& loop, const HardwareAddr& hw, Clock::time_point sent_at, Clock::time_point at) {
    const double ms = platform::to_millis(at - sent_at);
    if (!loop.config.quiet) {
        LOG_DEBUG("Received reply from {} [{}]: {:.3f}ms", loop.match.from.to_string(), platform::mac_text(hw), ms);
        print_reply(loop.out, loop.match.from, hw, ms);
    }
    ++loop.counts.received;
    if (loop.config.quit_on_first_reply) {
        LOG_INFO("Quit on first reply");
        return true;
    }
    if (!loop.config.broadcast_only) {
        loop.learned = hw;
        loop.last_reply = loop.channel.now();
    }
    return false;
}

// Reads until the interval after sent_at has passed. True when the run quits.
bool receive_phase(Loop& loop, Clock::time_point sent_at) {
    const auto phase_end = sent_at + loop.interval;
    while (running()) {
        auto received = loop.channel.receive_until(phase_end);
        if (!received) {
            LOG_ERROR("Failed to receive packet: {}", received.error().message());
            if (received.error().os_error() == EINTR)
                let_watcher_catch_up(loop.channel);
            else
                wait_out(loop.channel, phase_end);
            return false;
        }
        if (!*received) return false;
        const auto at = loop.channel.now();
        if (auto hw = counted_answer(loop, **received); hw && take_answer(loop, *hw, sent_at, at)) return true;
        if (loop.channel.now() >= phase_end) return false;
    }
    return false;
}

}  // namespace

RunEnd probe_loop(const NeighProbeConfig& config, ProbeChannel& channel, const LoopStart& start, ProbeCounts& counts,
                  std::FILE* out) {
    Loop loop{config,
              channel,
              start,
              counts,
              out,
              ReplyMatch{start.addresses.target, start.own_hw, start.addresses.sender},
              answer_rule(config),
              std::chrono::seconds(config.interval.value_or(1)),
              {},
              {},
              start.last_reply};
    for (;;) {
        if (!running()) {
            collect_late_replies(loop);
            return RunEnd::Interrupted;
        }
        if (!may_send(loop)) return RunEnd::Finished;
        const auto sent_at = send_probe(loop);
        if (receive_phase(loop, sent_at)) return RunEnd::Finished;
    }
}

}  // namespace probekit::neighprobe

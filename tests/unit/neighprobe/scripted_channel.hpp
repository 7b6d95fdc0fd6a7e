// A probe channel that plays a script on a clock of its own: frames arrive,
// waits fail and Ctrl-C comes at given instants, and no wait really sleeps.
// Shared by the loop's unit tests and its fuzz target.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/signal.hpp"
#include "neighprobe/loop.hpp"

namespace neigh_test {

using probekit::neighprobe::Clock;

// One thing that happens on the link, `at` after the channel was made.
struct Event {
    enum Kind {
        Frame,    // bytes arrive
        Failure,  // the wait in progress fails with `error`
        CtrlC,    // the watcher clears RUNNING; the wait in progress goes on
    };
    Kind kind = Frame;
    Clock::duration at{};
    std::vector<std::uint8_t> bytes;
    int error = 0;
};

struct SentFrame {
    Clock::duration at{};
    std::vector<std::uint8_t> bytes;
};

class ScriptedChannel final : public probekit::neighprobe::ProbeChannel {
public:
    // The script in time order. With ctrl_c_when_done, Ctrl-C follows its last
    // event at once, so that a run without count or deadline still ends.
    explicit ScriptedChannel(std::deque<Event> script, bool ctrl_c_when_done = false)
        : script_(std::move(script)), ctrl_c_when_done_(ctrl_c_when_done) {}

    static Clock::time_point origin() { return Clock::time_point{} + std::chrono::hours(1); }

    Clock::time_point now() override { return now_; }

    probekit::platform::Result<std::size_t> send(std::span<const std::uint8_t> frame, Clock::time_point) override {
        sent.push_back({now_ - origin(), {frame.begin(), frame.end()}});
        return frame.size();
    }

    probekit::platform::Result<std::optional<std::span<const std::uint8_t>>> receive_until(
        Clock::time_point deadline) override {
        for (;;) {
            if (script_.empty() || origin() + script_.front().at > deadline) {
                if (script_.empty() && ctrl_c_when_done_) probekit::common::signal::RUNNING().store(false);
                now_ = std::max(now_, deadline);
                return std::nullopt;
            }
            Event event = std::move(script_.front());
            script_.pop_front();
            now_ = std::max(now_, origin() + event.at);
            switch (event.kind) {
                case Event::CtrlC: probekit::common::signal::RUNNING().store(false); continue;
                case Event::Failure: return std::unexpected(probekit::platform::Error::from_errno(event.error));
                case Event::Frame: current_ = std::move(event.bytes); return std::span<const std::uint8_t>(current_);
            }
        }
    }

    // The watcher may clear the flag while the loop waits for it.
    void pause(Clock::duration span) override {
        now_ += span;
        paused += span;
        while (!script_.empty() && script_.front().kind == Event::CtrlC && origin() + script_.front().at <= now_) {
            probekit::common::signal::RUNNING().store(false);
            script_.pop_front();
        }
    }

    Clock::duration elapsed() const { return now_ - origin(); }

    std::vector<SentFrame> sent;
    Clock::duration paused{};

private:
    std::deque<Event> script_;
    bool ctrl_c_when_done_ = false;
    Clock::time_point now_ = origin();
    std::vector<std::uint8_t> current_;
};

// Sets RUNNING for a run and back to true afterwards, whatever the run did.
struct RunningFlag {
    RunningFlag() { probekit::common::signal::RUNNING().store(true); }
    ~RunningFlag() { probekit::common::signal::RUNNING().store(true); }
    RunningFlag(const RunningFlag&) = delete;
    RunningFlag& operator=(const RunningFlag&) = delete;
};

}  // namespace neigh_test

// An echo channel that plays a script on a clock of its own, so that the echo
// loop runs with no socket and no real waiting (unit tests and the fuzz target
// share it).
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "common/signal.hpp"
#include "ping/echo_loop.hpp"
#include "running_guard.hpp"

namespace probekit::test_support {

struct EchoEvent {
    enum Kind {
        Reply,        // an echo reply with the run's identifier
        IcmpError,    // an ICMP error quoting one of our requests
        Silence,      // the read in progress gets nothing and times out at its deadline
        Failure,      // the read fails with ECONNREFUSED (no time-out)
        SendFailure,  // the next send fails with ENETUNREACH
        CtrlC,        // RUNNING is cleared: a pause ends there, a read goes on
    };
    Kind kind = Reply;
    std::uint16_t sequence = 0;
    // After the latest send, as the script reaches the event; never before
    // the event ahead of it. One that arrived during a pause is read at once.
    std::chrono::nanoseconds after{};
    // Stamped by the kernel before the latest send left.
    bool early = false;
};

class ScriptedEchoChannel final : public ping::EchoChannel {
public:
    explicit ScriptedEchoChannel(std::deque<EchoEvent> script) {
        for (auto& event : script) script_.push_back({event, std::nullopt});
    }
    // Events past the script come from more, as the run asks for them, until
    // it has none left.
    explicit ScriptedEchoChannel(std::function<std::optional<EchoEvent>()> more) : more_(std::move(more)) {}

    platform::Result<std::size_t> send(std::vector<std::uint8_t> packet) override {
        ++sends;
        send_instants.push_back(now_);
        last_send_ = now_;
        if (ahead() && script_.front().event.kind == EchoEvent::SendFailure) {
            script_.pop_front();
            return platform::fail_errno(ENETUNREACH);
        }
        if (packet.empty()) return platform::fail_errno(EMSGSIZE);
        return packet.size();
    }

    // Plays events up to the next answer or failure; one that arrives after
    // deadline stays queued and the read times out there.
    ping::Received<ping::EchoReply> receive(ping::Clock::time_point deadline) override {
        waits.push_back(deadline - last_send_);
        for (;;) {
            if (now_ >= deadline || !ahead() || script_.front().event.kind == EchoEvent::SendFailure)
                return time_out(deadline);
            if (script_.front().event.kind == EchoEvent::Silence) {
                script_.pop_front();
                return time_out(deadline);
            }
            const auto arrival = arrival_of(0);
            if (arrival > deadline) return time_out(deadline);
            now_ = std::max(now_, arrival);
            const EchoEvent event = script_.front().event;
            script_.pop_front();
            const auto stamp = event.early ? last_send_ - std::chrono::milliseconds(1) : arrival;
            switch (event.kind) {
                case EchoEvent::CtrlC: common::signal::RUNNING().store(false); continue;
                case EchoEvent::Failure: return {platform::Error::from_errno(ECONNREFUSED)};
                case EchoEvent::Reply:
                    return {ping::EchoReply{64, TARGET, event.sequence, 61, std::nullopt, stamp}};
                case EchoEvent::IcmpError:
                    return {ping::IcmpErrorReport{3, 1, event.sequence, ROUTER, stamp}};
                case EchoEvent::Silence:
                case EchoEvent::SendFailure: break;
            }
        }
    }
    ping::Received<ping::EchoReply> receive_with_options(ping::Clock::time_point deadline) override {
        return receive(deadline);
    }
    platform::Result<void> reset_record_route() override { return {}; }

    ping::Clock::time_point now() override { return now_; }

    // Ends early where a Ctrl-C of the script falls within it; answers that
    // arrive during the pause wait in the queue.
    void pause(std::chrono::nanoseconds length) override {
        pauses.push_back(length);
        if (!common::signal::RUNNING().load()) return;
        const auto end = now_ + length;
        // Looks ahead without fixing arrivals: an event not reached yet
        // counts from whatever send comes before it is read.
        auto arrival = last_arrival_;
        for (std::size_t i = 0; ahead(i + 1); ++i) {
            const auto& queued = script_[i];
            // These belong to a later send or read.
            if (queued.event.kind == EchoEvent::SendFailure || queued.event.kind == EchoEvent::Silence) break;
            arrival = queued.arrival.value_or(std::max(arrival, last_send_ + queued.event.after));
            if (arrival > end) break;
            if (queued.event.kind == EchoEvent::CtrlC) {
                // What came before it came during the pause.
                (void)arrival_of(i);
                script_.erase(script_.begin() + static_cast<std::ptrdiff_t>(i));
                common::signal::RUNNING().store(false);
                now_ = std::max(now_, arrival);
                return;
            }
        }
        now_ = end;
    }

    std::size_t left() const { return script_.size(); }

    // Far from the clock's epoch, so that no instant of a run comes out negative.
    static constexpr ping::Clock::time_point START = ping::Clock::time_point{} + std::chrono::hours(1);
    inline static const platform::IpAddr TARGET = *platform::IpAddr::parse("192.0.2.1");
    inline static const platform::IpAddr ROUTER = *platform::IpAddr::parse("192.0.2.254");

    int sends = 0;
    std::vector<ping::Clock::time_point> send_instants;
    std::vector<ping::Clock::duration> waits;  // each receive's deadline after the latest send
    std::vector<std::chrono::nanoseconds> pauses;

private:
    struct Queued {
        EchoEvent event;
        std::optional<ping::Clock::time_point> arrival;  // fixed once the script reaches the event
    };

    // Whether n events are ahead, pulling more when the script is shorter.
    bool ahead(std::size_t n = 1) {
        while (script_.size() < n && more_) {
            auto next = more_();
            if (!next) break;
            script_.push_back({*next, std::nullopt});
        }
        return script_.size() >= n;
    }

    // Arrivals are fixed in script order, as the script reaches each event.
    ping::Clock::time_point arrival_of(std::size_t index) {
        for (std::size_t i = 0; i <= index; ++i) {
            auto& queued = script_[i];
            if (queued.arrival) continue;
            queued.arrival = std::max(last_arrival_, last_send_ + queued.event.after);
            last_arrival_ = *queued.arrival;
        }
        return *script_[index].arrival;
    }

    ping::Received<ping::EchoReply> time_out(ping::Clock::time_point deadline) {
        now_ = std::max(now_, deadline);
        return {platform::Error::from_errno(EAGAIN)};
    }

    std::deque<Queued> script_;
    std::function<std::optional<EchoEvent>()> more_;
    ping::Clock::time_point now_ = START;
    ping::Clock::time_point last_send_ = START;
    ping::Clock::time_point last_arrival_ = START;
};

}  // namespace probekit::test_support

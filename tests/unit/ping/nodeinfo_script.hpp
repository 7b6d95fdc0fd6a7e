// A node-information channel that plays a script on a clock of its own, so
// that the reply loop runs with no socket and no real waiting (unit tests and
// the fuzz target share it).
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "common/signal.hpp"
#include "ping/nodeinfo.hpp"
#include "running_guard.hpp"

namespace probekit::test_support {

struct NodeinfoEvent {
    enum Kind {
        Datagram,     // arrives `after` the previous event
        Failure,      // the read fails with ECONNREFUSED (no time-out)
        SendFailure,  // the next send fails with ENETUNREACH
        CtrlC,        // RUNNING is cleared; the read goes on
    };
    Kind kind = Datagram;
    // After the arrival of the event before (the first: after the run's
    // start). A datagram that arrived during a pause is read at once.
    std::chrono::nanoseconds after{};
    std::vector<std::uint8_t> bytes;
    // Bytes 8-15 become the nonce of the query this many sends back (0: the
    // latest), when the datagram holds them.
    std::optional<unsigned> nonce_of;
    // The sender; none: one that is no IPv6 socket address.
    std::optional<platform::Ipv6Addr> source;
};

class ScriptedNodeinfoChannel final : public ping::NodeinfoChannel {
public:
    static constexpr std::uint64_t FIRST_NONCE = 0x1122334455667700;

    explicit ScriptedNodeinfoChannel(std::deque<NodeinfoEvent> script) : script_(std::move(script)) {}
    // Events past the script come from more, as the run asks for them, until
    // it has none left.
    ScriptedNodeinfoChannel(std::function<std::optional<NodeinfoEvent>()> more) : more_(std::move(more)) {}

    platform::Result<std::size_t> send(platform::Bytes query) override {
        sent.emplace_back(query.begin(), query.end());
        send_instants.push_back(now_);
        if (ahead() && script_.front().kind == NodeinfoEvent::SendFailure) {
            script_.pop_front();
            return platform::fail_errno(ENETUNREACH);
        }
        return query.size();
    }

    // Plays events up to the next datagram or failure; one that arrives
    // after deadline stays queued and the read times out there.
    platform::Result<std::size_t> receive(std::span<std::uint8_t> buffer, platform::SocketAddr& from,
                                          ping::Clock::time_point deadline) override {
        for (;;) {
            if (now_ >= deadline || !ahead() || script_.front().kind == NodeinfoEvent::SendFailure)
                return time_out(deadline);
            const auto arrival = last_arrival_ + script_.front().after;
            if (arrival > deadline) return time_out(deadline);
            now_ = std::max(now_, arrival);
            last_arrival_ = arrival;
            const NodeinfoEvent event = std::move(script_.front());
            script_.pop_front();
            if (event.kind == NodeinfoEvent::CtrlC) {
                common::signal::RUNNING().store(false);
                continue;
            }
            if (event.kind == NodeinfoEvent::Failure) return platform::fail_errno(ECONNREFUSED);
            return deliver(event, buffer, from);
        }
    }

    ping::Clock::time_point now() override { return now_; }

    std::uint64_t nonce() override { return FIRST_NONCE + nonces_++; }

    void pause(std::chrono::nanoseconds length) override {
        pauses.push_back(length);
        now_ += length;
    }

    std::size_t left() const { return script_.size(); }

    std::vector<std::vector<std::uint8_t>> sent;
    std::vector<ping::Clock::time_point> send_instants;
    std::vector<std::chrono::nanoseconds> pauses;

private:
    // Whether an event is ahead, pulling one from more when the script is empty.
    bool ahead() {
        if (script_.empty() && more_) {
            if (auto next = more_()) script_.push_back(std::move(*next));
        }
        return !script_.empty();
    }

    platform::Result<std::size_t> time_out(ping::Clock::time_point deadline) {
        now_ = std::max(now_, deadline);
        return platform::fail_errno(EAGAIN);
    }

    platform::Result<std::size_t> deliver(const NodeinfoEvent& event, std::span<std::uint8_t> buffer,
                                          platform::SocketAddr& from) {
        const std::size_t size = std::min(event.bytes.size(), buffer.size());
        std::copy_n(event.bytes.begin(), size, buffer.begin());
        if (event.nonce_of && *event.nonce_of < nonces_ && size >= 16) {
            const std::uint64_t nonce = FIRST_NONCE + nonces_ - 1 - *event.nonce_of;
            for (std::size_t i = 0; i < 8; ++i)
                buffer[8 + i] = static_cast<std::uint8_t>(nonce >> (56 - 8 * i));
        }
        if (event.source)
            from = platform::SocketAddr::from_ip(platform::IpAddr(*event.source));
        else
            from = platform::SocketAddr::from_ip(platform::IpAddr(platform::Ipv4Addr{{192, 0, 2, 9}}));
        return size;
    }

    std::deque<NodeinfoEvent> script_;
    std::function<std::optional<NodeinfoEvent>()> more_;
    // Far from the clock's epoch, so that no instant of a run comes out negative.
    ping::Clock::time_point now_ = ping::Clock::time_point{} + std::chrono::hours(1);
    ping::Clock::time_point last_arrival_ = now_;
    std::uint64_t nonces_ = 0;
};

}  // namespace probekit::test_support

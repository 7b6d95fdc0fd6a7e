#include "ping/echo_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/signal.hpp"
#include "ping/ipv6_engine.hpp"
#include "ping/ipv4_engine.hpp"
#include "ping/echo_script.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using probekit::ping::EchoPolicy;
using probekit::ping::run_echo;
using probekit::ping::Clock;
using probekit::ping::PingConfig;
using probekit::ping::PingRunState;
using probekit::ping::PingStats;
using probekit::test_support::capture;

using probekit::test_support::EchoEvent;
using probekit::test_support::ScriptedEchoChannel;

// What the next receive yields: the reply to a sequence number, an ICMP
// error report about one of our requests, either of them stamped as having
// arrived before the last send, or (also when nothing is scripted) a time-out.
struct Step {
    enum Kind { Reply, IcmpError, EarlyReply, EarlyError, Timeout } kind = Timeout;
    std::uint16_t sequence = 0;

    operator EchoEvent() const {
        switch (kind) {
            case Reply: return {EchoEvent::Reply, sequence};
            case IcmpError: return {EchoEvent::IcmpError, sequence};
            case EarlyReply: return {EchoEvent::Reply, sequence, {}, true};
            case EarlyError: return {EchoEvent::IcmpError, sequence, {}, true};
            case Timeout: break;
        }
        return {EchoEvent::Silence};
    }
};

struct Outcome {
    std::string output;
    PingStats stats;
    int sends = 0;
    std::vector<Clock::duration> waits;
    std::vector<std::chrono::nanoseconds> pauses;
    std::vector<Clock::time_point> send_instants;
    Clock::time_point end;  // of the run, on the channel's clock
};

Outcome run_events(const EchoPolicy& policy, const PingConfig& config, std::deque<EchoEvent> script) {
    const probekit::test_support::RunningGuard guard;
    ScriptedEchoChannel channel(std::move(script));
    probekit::platform::Socket unused;
    PingRunState run_state;
    Outcome out;
    out.stats.start = channel.now();
    out.output = capture([&](std::FILE* f) {
        EXPECT_TRUE(run_echo(policy, channel, unused, ScriptedEchoChannel::TARGET, config, run_state, out.stats, f)
                        .has_value());
    });
    out.sends = channel.sends;
    out.waits = channel.waits;
    out.pauses = channel.pauses;
    out.send_instants = channel.send_instants;
    out.end = channel.now();
    return out;
}

Outcome run(const EchoPolicy& policy, const PingConfig& config, std::deque<Step> script) {
    return run_events(policy, config, {script.begin(), script.end()});
}

PingConfig config_for(std::uint32_t count) {
    PingConfig c;
    c.host = "192.0.2.1";
    c.domain = "192.0.2.1";
    c.is_direct_ip_input = true;
    c.identifier = 7;
    c.count = count;
    c.starttime = ScriptedEchoChannel::START;
    return c;
}

const EchoPolicy& ipv4() { return probekit::ping::ipv4_echo_policy(); }
const EchoPolicy& ipv6() { return probekit::ping::ipv6_echo_policy(); }

TEST(EchoEngine, FloodCountsIcmpErrorsOnlyForIpv4) {
    PingConfig config = config_for(2);
    config.flood = true;
    config.timeout = 300ms;
    struct Case {
        const EchoPolicy* policy;
        std::uint32_t errors;
        std::chrono::nanoseconds wait;  // IPv6 waits -W
    };
    for (const auto& c : {Case{&ipv4(), 2, 10ms}, Case{&ipv6(), 0, 300ms}}) {
        SCOPED_TRACE(c.policy->icmp_name);
        auto out = run(*c.policy, config, {{Step::IcmpError, 1}, {Step::IcmpError, 2}});
        EXPECT_EQ(out.stats.errors, c.errors);
        EXPECT_EQ(out.stats.transmitted, 2u);
        ASSERT_EQ(out.waits.size(), 2u);
        for (auto wait : out.waits) {
            // Counted from the send, which the engine stamps just before the channel sees it.
            EXPECT_LE(wait, c.wait);
            EXPECT_GT(wait, c.wait - 5ms);
        }
        if (c.policy == &ipv4()) {
            EXPECT_TRUE(out.output.starts_with("PING 192.0.2.1 (192.0.2.1) 56(84) bytes of data.\n..\n---"))
                << out.output;
        }
    }
}

TEST(EchoEngine, NormalLoopCountsIcmpErrorsInBothFamilies) {
    for (const EchoPolicy* policy : {&ipv4(), &ipv6()}) {
        SCOPED_TRACE(policy->icmp_name);
        auto out = run(*policy, config_for(2), {{Step::IcmpError, 1}, {Step::Reply, 2}});
        EXPECT_EQ(out.stats.errors, 1u);
        EXPECT_EQ(out.stats.received, 1u);
        EXPECT_NE(out.output.find("64 bytes from 192.0.2.1: icmp_seq=2 ttl=61 time="), std::string::npos)
            << out.output;
    }
}

TEST(EchoEngine, OnlyIpv4DrainsLateReplies) {
    // The reply to the only request arrives after the cycle gave up on it.
    struct Case {
        const EchoPolicy* policy;
        std::uint32_t received;
    };
    for (const auto& c : {Case{&ipv4(), 1}, Case{&ipv6(), 0}}) {
        SCOPED_TRACE(c.policy->icmp_name);
        auto out = run(*c.policy, config_for(1), {{Step::Timeout}, {Step::Reply, 1}});
        EXPECT_EQ(out.stats.transmitted, 1u);
        EXPECT_EQ(out.stats.received, c.received);
        EXPECT_EQ(out.output.find("icmp_seq=1") != std::string::npos, c.received == 1) << out.output;
    }
}

TEST(EchoEngine, PreloadShowsRepliesAsMarksOrLines) {
    PingConfig config = config_for(2);
    config.preload = 2;
    struct Case {
        const EchoPolicy* policy;
        std::string after_title;
    };
    const Case cases[] = {
        {&ipv4(), ".\b"},
        {&ipv6(), "64 bytes from 192.0.2.1: icmp_seq=1 ttl=61 time="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.policy->icmp_name);
        auto out = run(*c.policy, config, {{Step::Reply, 1}, {Step::Reply, 2}});
        EXPECT_EQ(out.sends, 2) << "-c 2 is reached within the burst";
        const std::string title = "PING 192.0.2.1 (192.0.2.1) 56(84) bytes of data.\n";
        ASSERT_TRUE(out.output.starts_with(title)) << out.output;
        EXPECT_EQ(out.output.substr(title.size(), c.after_title.size()), c.after_title);
    }
}

// The count is reached with the burst, yet every request of the burst still
// has its wait: answers on their way are not lost.
TEST(EchoEngine, PreloadReadsTheAnswersToTheWholeBurst) {
    struct Case {
        std::uint16_t preload;
        std::uint32_t count;
        std::deque<Step> script;
        std::uint32_t received;
        std::uint32_t errors;
    };
    const Case cases[] = {
        {3, 3, {{Step::Reply, 1}, {Step::Reply, 2}, {Step::Reply, 3}}, 3, 0},
        {5, 2, {{Step::Reply, 1}, {Step::Reply, 2}, {Step::Reply, 3}, {Step::Reply, 4}, {Step::Reply, 5}}, 5, 0},
        {3, 1, {{Step::Reply, 2}, {Step::IcmpError, 1}, {Step::Reply, 3}}, 2, 1},
        // A lost answer costs its own wait, no more.
        {3, 3, {{Step::Reply, 1}, {Step::Timeout}, {Step::Reply, 3}}, 2, 0},
    };
    for (const EchoPolicy* policy : {&ipv4(), &ipv6()}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(policy->icmp_name) + " -l " + std::to_string(c.preload) + " -c " +
                         std::to_string(c.count));
            PingConfig config = config_for(c.count);
            config.preload = c.preload;
            config.timeout = 50ms;
            auto out = run(*policy, config, c.script);
            EXPECT_EQ(out.sends, c.preload);
            EXPECT_EQ(out.stats.transmitted, c.preload);
            EXPECT_EQ(out.stats.received, c.received);
            if (policy == &ipv4()) {
                // IPv6 counts no errors in the preload phase.
                EXPECT_EQ(out.stats.errors, c.errors);
                EXPECT_EQ(std::count(out.output.begin(), out.output.end(), '\b'), c.received) << out.output;
            } else {
                EXPECT_EQ(out.stats.errors, 0u);
                std::size_t lines = 0;
                for (std::size_t at = 0; (at = out.output.find(" bytes from ", at)) != std::string::npos; ++at) ++lines;
                EXPECT_EQ(lines, c.received) << out.output;
            }
        }
    }
}

struct AnswerCase {
    const char* name;
    std::uint32_t count;
    std::deque<Step> script;
    std::uint32_t received;
    std::uint32_t errors;
    const char* outstanding;  // the -O lines
};

// Only the answer to a cycle's own request ends its wait; answers to earlier
// requests still awaiting one count on the way; everything else is dropped.
// The normal loop rings the bell for each reply it takes (-a), the drain
// does not, so the bells show that each reply was taken in its own cycle.
TEST(EchoEngine, OnlyTheCyclesOwnAnswerEndsItsWait) {
    const AnswerCase cases[] = {
        {"duplicate reply", 2, {{Step::Reply, 1}, {Step::Reply, 1}, {Step::Reply, 2}}, 2, 0, ""},
        {"reply never sent", 2, {{Step::Reply, 1}, {Step::Reply, 9}, {Step::Reply, 2}}, 2, 0, ""},
        {"late reply to an earlier request", 2, {{Step::Timeout}, {Step::Reply, 1}, {Step::Reply, 2}}, 2, 0,
         "No reply yet for sequence 1\n"},
        {"late error about an earlier request", 2, {{Step::Timeout}, {Step::IcmpError, 1}, {Step::Reply, 2}}, 1, 1,
         "No reply yet for sequence 1\n"},
        {"error about an answered request", 2, {{Step::Reply, 1}, {Step::IcmpError, 1}, {Step::Reply, 2}}, 2, 0, ""},
        {"error about a request never sent", 1, {{Step::IcmpError, 40}, {Step::Reply, 1}}, 1, 0, ""},
        {"duplicate error", 2, {{Step::IcmpError, 1}, {Step::IcmpError, 1}, {Step::Reply, 2}}, 1, 1, ""},
        // Answers the kernel received before their request left are nobody's.
        {"reply older than its request", 2, {{Step::Reply, 1}, {Step::EarlyReply, 2}, {Step::Reply, 2}}, 2, 0, ""},
        {"error older than its request", 2, {{Step::Reply, 1}, {Step::EarlyError, 2}, {Step::Reply, 2}}, 2, 0, ""},
        {"only a reply older than its request", 1, {{Step::EarlyReply, 1}}, 0, 0, "No reply yet for sequence 1\n"},
    };
    for (const EchoPolicy* policy : {&ipv4(), &ipv6()}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(policy->icmp_name) + ": " + c.name);
            PingConfig config = config_for(c.count);
            config.audible = true;
            config.outstanding = true;
            auto out = run(*policy, config, c.script);
            EXPECT_EQ(out.stats.received, c.received);
            EXPECT_EQ(out.stats.errors, c.errors);
            EXPECT_EQ(std::count(out.output.begin(), out.output.end(), '\a'), c.received) << out.output;
            EXPECT_EQ(out.output.find("No reply yet") == std::string::npos, std::string_view(c.outstanding).empty());
            if (*c.outstanding) {
                EXPECT_NE(out.output.find(c.outstanding), std::string::npos) << out.output;
            }
        }
    }
}

TEST(EchoEngine, AnswerVerdicts) {
    using probekit::ping::Awaited;
    using probekit::ping::judge;
    using probekit::ping::Verdict;
    struct Case {
        std::uint16_t sequence;
        bool awaiting;
        Awaited awaited;
        Verdict verdict;
    };
    const Case cases[] = {
        {5, true, {Awaited::Own, 5}, Verdict::End},
        {4, true, {Awaited::Own, 5}, Verdict::Take},
        {5, false, {Awaited::Own, 5}, Verdict::Drop},  // duplicate of an answered one
        {9, false, {Awaited::Own, 5}, Verdict::Drop},  // never sent
        {3, true, {Awaited::Any, 0}, Verdict::End},
        {3, false, {Awaited::Any, 0}, Verdict::Drop},
        {3, true, {Awaited::Deadline, 0}, Verdict::Take},
        {3, false, {Awaited::Deadline, 0}, Verdict::Drop},
        {0, true, {Awaited::Own, 0}, Verdict::End},  // after the wrap
    };
    for (const auto& c : cases) {
        EXPECT_EQ(judge(c.sequence, c.awaiting, c.awaited), c.verdict)
            << c.sequence << " awaiting=" << c.awaiting << " kind=" << c.awaited.kind;
    }
}

TEST(EchoEngine, WaitDeadlines) {
    using probekit::ping::wait_deadline;
    const Clock::time_point start = Clock::now();
    struct Case {
        std::chrono::nanoseconds since_start;  // of the wait
        std::chrono::nanoseconds wait;
        std::chrono::nanoseconds run_deadline;  // -w; 0: none
        std::chrono::nanoseconds ends;          // after start
    };
    const Case cases[] = {
        {0ms, 1s, 0ms, 1s},
        {2500ms, 1s, 0ms, 3500ms},
        {2500ms, 1s, 3s, 3s},      // -w cuts the wait short
        {1s, 1s, 3s, 2s},          // -w further off
        {3200ms, 1s, 3s, 3s},      // already past -w: gives up at once
        {0ms, 1us, 0ms, 1us},
    };
    for (const auto& c : cases) {
        PingConfig config;
        config.starttime = start;
        config.deadline = c.run_deadline;
        EXPECT_EQ(wait_deadline(start + c.since_start, c.wait, config) - start, c.ends)
            << c.since_start.count() << " " << c.wait.count() << " " << c.run_deadline.count();
    }
}

std::size_t reply_lines(const std::string& output) {
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = output.find(" bytes from ", at)) != std::string::npos; ++at) ++lines;
    return lines;
}

// Replies that come after the burst's waits gave up, but before the
// statistics block, are the burst's: the phase reads what came during its
// pause when the run ends there (the count, or Ctrl-C).
TEST(EchoEngine, PreloadCountsRepliesThatCameDuringItsPause) {
    struct Case {
        const char* name;
        std::uint16_t preload;
        std::uint32_t count;
        std::chrono::nanoseconds late;  // every reply, after the burst
        std::optional<std::chrono::nanoseconds> ctrl_c;
        std::uint32_t received;
    };
    const Case cases[] = {
        {"one wait times out first", 3, 3, 1500ms, std::nullopt, 3},
        {"ten, one wait times out first", 10, 10, 1500ms, std::nullopt, 10},
        {"two waits time out first", 3, 3, 2500ms, std::nullopt, 3},
        // -W 1: the waits end at 3 s, the pause at 4 s.
        {"all during the pause", 3, 3, 3900ms, std::nullopt, 3},
        {"after the statistics block", 3, 3, 4200ms, std::nullopt, 0},
        // The count is not reached: Ctrl-C during the pause ends the run.
        {"Ctrl-C during the pause", 3, 5, 1500ms, 2s, 3},
    };
    for (const EchoPolicy* policy : {&ipv4(), &ipv6()}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(policy->icmp_name) + ": " + c.name);
            PingConfig config = config_for(c.count);
            config.preload = c.preload;
            config.timeout = 1s;
            std::deque<EchoEvent> script;
            for (std::uint16_t seq = 1; seq <= c.preload; ++seq) script.push_back({EchoEvent::Reply, seq, c.late});
            if (c.ctrl_c) script.push_back({EchoEvent::CtrlC, 0, *c.ctrl_c});
            auto out = run_events(*policy, config, script);
            EXPECT_EQ(out.sends, c.preload);
            EXPECT_EQ(out.stats.transmitted, c.preload);
            EXPECT_EQ(out.stats.received, c.received) << out.output;
            if (policy == &ipv4()) {
                EXPECT_EQ(std::count(out.output.begin(), out.output.end(), '\b'), c.received) << out.output;
            } else {
                EXPECT_EQ(reply_lines(out.output), c.received) << out.output;
            }
            // Each round trip is the network's, not the time the reply waited to be read.
            if (c.received != 0) {
                const double late_ms = std::chrono::duration<double, std::milli>(c.late).count();
                EXPECT_DOUBLE_EQ(out.stats.max, late_ms);
            }
        }
    }
}

TEST(EchoEngine, AdaptivePauseNeverPassesTheLargerOfOneSecondAndTheWait) {
    using probekit::ping::adaptive_pause;
    struct Case {
        std::optional<double> smoothed;
        std::chrono::nanoseconds wait;
        std::chrono::milliseconds pause;
    };
    const Case cases[] = {
        {std::nullopt, 1s, 100ms},
        {1.0, 1s, 10ms},
        {40.0, 1s, 60ms},
        {666.0, 1s, 999ms},
        {4000.0, 1s, 1000ms},        // a reply 4 s late
        {4000.0, 5s, 5000ms},        // -W 5
        {4000.0, 10s, 6000ms},
        {4000.0, 1us, 1000ms},       // -W 0
        {4000.0, 2500us, 1000ms},
        {1140000.0, 1s, 1000ms},     // a reply to a request 19 minutes old
        {1e300, 3s, 3000ms},         // beyond what milliseconds hold
    };
    for (const auto& c : cases) {
        EXPECT_EQ(adaptive_pause(c.smoothed, c.wait), c.pause)
            << c.smoothed.value_or(-1) << " " << c.wait.count();
    }
}

// One very late reply sets the smoothed round trip; the pauses after it stay
// within the cap, whether the reply came in its own cycle or a later one.
TEST(EchoEngine, AdaptivePausesAfterAVeryLateReplyStayCapped) {
    struct Case {
        const char* name;
        std::chrono::nanoseconds wait;  // -W
        std::chrono::nanoseconds late;  // of the reply to request 1
        std::uint32_t count;
        std::chrono::nanoseconds cap;
    };
    const Case cases[] = {
        {"4 s, read in a later cycle", 1s, 4s, 5, 1s},
        {"4 s, read in its own cycle", 5s, 4s, 3, 5s},
        {"19 minutes", 1s, std::chrono::minutes(19), 1100, 1s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PingConfig config = config_for(c.count);
        config.adaptive = true;
        config.timeout = c.wait;
        auto out = run_events(ipv6(), config, {{EchoEvent::Reply, 1, c.late}});
        EXPECT_EQ(out.stats.received, 1u);
        ASSERT_FALSE(out.pauses.empty());
        EXPECT_EQ(*std::max_element(out.pauses.begin(), out.pauses.end()), c.cap);
    }
}

// Ctrl-C ends a pause at once; the run then goes on to its end as it would
// from the next cycle's start (the IPv4 drain, the statistics block).
TEST(EchoEngine, CtrlCDuringAPauseEndsTheRunThere) {
    struct Case {
        const char* name;
        const EchoPolicy* policy;
        bool adaptive;
        std::uint16_t preload;
        std::deque<EchoEvent> script;
        int sends;
        std::chrono::nanoseconds ends;  // after the start
    };
    const Case cases[] = {
        {"IPv4 interval pause", &ipv4(), false, 0, {{EchoEvent::Reply, 1, 10ms}, {EchoEvent::CtrlC, 0, 100ms}}, 1,
         100ms + 500ms},
        {"IPv6 interval pause", &ipv6(), false, 0, {{EchoEvent::Reply, 1, 10ms}, {EchoEvent::CtrlC, 0, 100ms}}, 1,
         100ms},
        // Reply 1 after 4 s in the 10 s wait: a 6 s pause follows.
        {"IPv6 adaptive pause", &ipv6(), true, 0, {{EchoEvent::Reply, 1, 4s}, {EchoEvent::CtrlC, 0, 4500ms}}, 1,
         4500ms},
        {"IPv6 preload pause", &ipv6(), false, 2,
         {{EchoEvent::Reply, 1, 10ms}, {EchoEvent::Reply, 2, 10ms}, {EchoEvent::CtrlC, 0, 300ms}}, 2,
         300ms + 50ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PingConfig config = config_for(100);
        config.adaptive = c.adaptive;
        config.preload = c.preload;
        config.timeout = 10s;
        auto out = run_events(*c.policy, config, c.script);
        EXPECT_EQ(out.sends, c.sends);
        EXPECT_EQ(out.end - ScriptedEchoChannel::START, c.ends);
        EXPECT_NE(out.output.find(" ping statistics ---\n"), std::string::npos) << out.output;
    }
}

// The channel over a kernel socket: its pause ends at once on Ctrl-C, and
// sleeps whole otherwise.
class PauseOnly final : public probekit::ping::RealClockEchoChannel {
public:
    probekit::platform::Result<std::size_t> send(std::vector<std::uint8_t>) override { return 0; }
    probekit::ping::Received<probekit::ping::EchoReply> receive(Clock::time_point) override {
        return {probekit::platform::Error::from_errno(EAGAIN)};
    }
    probekit::ping::Received<probekit::ping::EchoReply> receive_with_options(Clock::time_point) override {
        return {probekit::platform::Error::from_errno(EAGAIN)};
    }
    probekit::platform::Result<void> reset_record_route() override { return {}; }
};

TEST(EchoEngine, KernelChannelPauseEndsOnCtrlC) {
    const probekit::test_support::RunningGuard guard;
    PauseOnly channel;
    auto started = channel.now();
    channel.pause(30ms);
    EXPECT_GE(channel.now() - started, 30ms);

    // Cleared during the pause; the bound is far below the pause and far
    // above any scheduling delay.
    std::thread watcher([] {
        std::this_thread::sleep_for(50ms);
        probekit::common::signal::RUNNING().store(false);
    });
    started = channel.now();
    channel.pause(60s);
    EXPECT_LT(channel.now() - started, 20s);
    watcher.join();

    // Already cleared: no pause at all.
    started = channel.now();
    channel.pause(60s);
    EXPECT_LT(channel.now() - started, 20s);
}

}  // namespace

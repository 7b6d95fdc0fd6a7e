#include "ping/echo_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "common/signal.hpp"
#include "ping/ipv6_engine.hpp"
#include "ping/ipv4_engine.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using probekit::ping::EchoChannel;
using probekit::ping::EchoPolicy;
using probekit::ping::EchoReply;
using probekit::ping::run_echo;
using probekit::ping::IcmpErrorReport;
using probekit::ping::Received;
using probekit::ping::Clock;
using probekit::ping::PingConfig;
using probekit::ping::PingRunState;
using probekit::ping::PingStats;
using probekit::platform::Error;
using probekit::platform::IpAddr;
using probekit::platform::Result;
using probekit::test_support::capture;

const IpAddr kTarget = *IpAddr::parse("192.0.2.1");

// What the next receive yields: the reply to a sequence number, an ICMP
// error report about one of our requests, either of them stamped as having
// arrived before the last send, or (also when nothing is scripted) a time-out.
struct Step {
    enum Kind { Reply, IcmpError, EarlyReply, EarlyError, Timeout } kind = Timeout;
    std::uint16_t sequence = 0;
};

// A channel that plays a script and remembers what the engine asked of it.
class ScriptedChannel final : public EchoChannel {
public:
    explicit ScriptedChannel(std::deque<Step> script) : script_(std::move(script)) {}

    Result<std::size_t> send(std::vector<std::uint8_t> packet) override {
        ++sends;
        last_send_ = Clock::now();
        return packet.size();
    }
    // Records how long after the last send each wait gives up.
    Received<EchoReply> receive(Clock::time_point deadline) override {
        waits.push_back(deadline - last_send_);
        return next();
    }
    Received<EchoReply> receive_with_options(Clock::time_point deadline) override { return receive(deadline); }
    Result<void> reset_record_route() override { return {}; }

    int sends = 0;
    std::vector<Clock::duration> waits;

private:
    Received<EchoReply> next() {
        if (script_.empty()) {
            std::this_thread::sleep_for(5ms);  // a real time-out takes its time
            return {Error::from_errno(EAGAIN)};
        }
        Step step = script_.front();
        script_.pop_front();
        const auto early = last_send_ - 1ms;
        switch (step.kind) {
            case Step::Reply:
                return {EchoReply{64, kTarget, step.sequence, 61, std::nullopt, Clock::now()}};
            case Step::IcmpError:
                return {IcmpErrorReport{3, 1, step.sequence, *IpAddr::parse("192.0.2.254"), Clock::now()}};
            case Step::EarlyReply:
                return {EchoReply{64, kTarget, step.sequence, 61, std::nullopt, early}};
            case Step::EarlyError:
                return {IcmpErrorReport{3, 1, step.sequence, *IpAddr::parse("192.0.2.254"), early}};
            case Step::Timeout:
                break;
        }
        return {Error::from_errno(EAGAIN)};
    }

    std::deque<Step> script_;
    Clock::time_point last_send_{};
};

struct Outcome {
    std::string output;
    PingStats stats;
    int sends = 0;
    std::vector<Clock::duration> waits;
};

Outcome run(const EchoPolicy& policy, const PingConfig& config, std::deque<Step> script) {
    probekit::common::signal::RUNNING().store(true);
    ScriptedChannel channel(std::move(script));
    probekit::platform::Socket unused;
    PingRunState run_state;
    Outcome out;
    out.stats.start = Clock::now();
    out.output = capture([&](std::FILE* f) {
        EXPECT_TRUE(run_echo(policy, channel, unused, kTarget, config, run_state, out.stats, f).has_value());
    });
    out.sends = channel.sends;
    out.waits = channel.waits;
    return out;
}

PingConfig config_for(std::uint32_t count) {
    PingConfig c;
    c.host = "192.0.2.1";
    c.domain = "192.0.2.1";
    c.is_direct_ip_input = true;
    c.identifier = 7;
    c.count = count;
    c.starttime = Clock::now();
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

}  // namespace

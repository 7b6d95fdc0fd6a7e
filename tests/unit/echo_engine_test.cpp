/*
 * Drives the echo engine's run_echo through a scripted channel instead of a socket, once with the
 * IPv4 policy and once with the IPv6 policy. Each step of a script decides what one receive
 * returns: a reply, an ICMP error report, or a time-out. A run returns the captured output, the
 * statistics, the number of sends and every wait the engine passed to receive. The tests compare
 * how the two policies count errors, drain late replies and show preloaded replies.
 */
#include "ping/echo_engine.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "common/signal.hpp"
#include "ping/ping6_common.hpp"
#include "ping/ping_impl.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using probekit::ping::echo_engine::EchoChannel;
using probekit::ping::echo_engine::EchoPolicy;
using probekit::ping::echo_engine::EchoReply;
using probekit::ping::echo_engine::run_echo;
using probekit::ping::ping_common::IcmpErrorReport;
using probekit::ping::ping_common::Received;
using probekit::ping::ping_types::Clock;
using probekit::ping::ping_types::PingConfig;
using probekit::ping::ping_types::PingRunState;
using probekit::ping::ping_types::PingStats;
using probekit::platform::Error;
using probekit::platform::IpAddr;
using probekit::platform::Result;
using probekit::test_support::capture;

// Every scripted reply comes from this address, which matches the host in config_for.
const IpAddr kTarget = *IpAddr::parse("192.0.2.1");

// What the next receive yields: the reply to a sequence number, an ICMP
// error report, or (also when nothing is scripted) a time-out.
struct Step {
    // A default Step is a time-out, so {Step::IcmpError} needs no sequence number.
    enum Kind { Reply, IcmpError, Timeout } kind = Timeout;
    std::uint16_t sequence = 0;
};

// A channel that plays a script and remembers what the engine asked of it.
class ScriptedChannel final : public EchoChannel {
public:
    // The script is consumed from the front, one step for each receive or receive_with_options
    // call.
    explicit ScriptedChannel(std::deque<Step> script) : script_(std::move(script)) {}

    // Every send succeeds and reports the whole packet as written; only the number of sends is
    // kept.
    Result<std::size_t> send(std::vector<std::uint8_t> packet) override {
        ++sends;
        return packet.size();
    }
    // Records the engine's wait, std::nullopt included, before consuming the next step.
    Received<EchoReply> receive(std::optional<std::chrono::nanoseconds> wait) override {
        waits.push_back(wait);
        return next();
    }
    Received<EchoReply> receive_with_options() override { return next(); }
    Result<void> reset_record_route() override { return {}; }

    int sends = 0;
    std::vector<std::optional<std::chrono::nanoseconds>> waits;

private:
    // An empty script and a Timeout step both return EAGAIN, which the engine receives as a
    // time-out.
    Received<EchoReply> next() {
        if (script_.empty()) {
            // Without this pause a run whose script has run out would loop on instant time-outs as
            // fast as it can.
            std::this_thread::sleep_for(5ms);  // a real time-out takes its time
            return {Error::from_errno(EAGAIN)};
        }
        Step step = script_.front();
        script_.pop_front();
        switch (step.kind) {
            case Step::Reply:
                // Each reply has 64 bytes, the target as source, the scripted sequence number, TTL
                // 61 and the current time; the expected output lines use these values.
                return {EchoReply{64, kTarget, step.sequence, 61, std::nullopt, Clock::now()}};
            case Step::IcmpError:
                // Type 3 with code 1 from a different address, so the report can never be taken
                // for a reply.
                return {IcmpErrorReport{3, 1, std::nullopt, *IpAddr::parse("192.0.2.254")}};
            case Step::Timeout:
                break;
        }
        return {Error::from_errno(EAGAIN)};
    }

    std::deque<Step> script_;
};

struct Outcome {
    std::string output;
    PingStats stats;
    int sends = 0;
    std::vector<std::optional<std::chrono::nanoseconds>> waits;
};

// Uses a fresh channel, run state and statistics for each call; only the policy and the
// configuration are shared between cases.
Outcome run(const EchoPolicy& policy, const PingConfig& config, std::deque<Step> script) {
    // RUNNING is process-wide state shared by all runs in the process, so it is set true before
    // each run.
    probekit::common::signal::RUNNING().store(true);
    ScriptedChannel channel(std::move(script));
    probekit::platform::Socket unused;
    PingRunState run_state;
    Outcome out;
    out.stats.start = Clock::now();
    // capture hands run_echo an output stream and returns the text written to it; the call must
    // also succeed.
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

const EchoPolicy& ipv4() { return probekit::ping::ping_impl::echo_policy(); }
const EchoPolicy& ipv6() { return probekit::ping::ping6_common::echo_policy(); }

// The script has one error report for each of the two requests; only the IPv4 policy counts them.
TEST(EchoEngine, FloodCountsIcmpErrorsOnlyForIpv4) {
    PingConfig config = config_for(2);
    config.flood = true;
    struct Case {
        const EchoPolicy* policy;
        std::uint32_t errors;
        std::optional<std::chrono::nanoseconds> wait;
    };
    // In flood mode IPv4 waits 10 ms on every receive and IPv6 passes no wait, as the expected
    // waits vector states for each policy.
    for (const auto& c : {Case{&ipv4(), 2, 10ms}, Case{&ipv6(), 0, std::nullopt}}) {
        SCOPED_TRACE(c.policy->icmp_name);
        auto out = run(*c.policy, config, {{Step::IcmpError}, {Step::IcmpError}});
        EXPECT_EQ(out.stats.errors, c.errors);
        EXPECT_EQ(out.stats.transmitted, 2u);
        // Exactly two receives are expected, one for each request, so no receive took place after
        // the count was reached.
        EXPECT_EQ(out.waits, (std::vector<std::optional<std::chrono::nanoseconds>>{c.wait, c.wait}));
        // Two dots, one for each request, come straight after the title and before the statistics
        // line.
        EXPECT_TRUE(out.output.starts_with("PING 192.0.2.1 (192.0.2.1) 56(84) bytes of data.\n..\n---")) << out.output;
    }
}

TEST(EchoEngine, NormalLoopCountsIcmpErrorsInBothFamilies) {
    for (const EchoPolicy* policy : {&ipv4(), &ipv6()}) {
        SCOPED_TRACE(policy->icmp_name);
        // Request 1 meets the error report and request 2 gets its reply, so each family ends with
        // one error and one received.
        auto out = run(*policy, config_for(2), {{Step::IcmpError}, {Step::Reply, 2}});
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
        // With a count of 1 the first receive times out; the reply to sequence 1 is still in the
        // script, and only a policy that drains reads it.
        auto out = run(*c.policy, config_for(1), {{Step::Timeout}, {Step::Reply, 1}});
        EXPECT_EQ(out.stats.transmitted, 1u);
        EXPECT_EQ(out.stats.received, c.received);
        // The reply line appears in the output exactly when the reply was counted.
        EXPECT_EQ(out.output.find("icmp_seq=1") != std::string::npos, c.received == 1) << out.output;
    }
}

TEST(EchoEngine, PreloadShowsRepliesAsMarksOrLines) {
    PingConfig config = config_for(2);
    // A preload of 2 with a count of 2 sends both requests in the first burst.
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
        // The scripted channel counts two sends, so the burst alone sends both requests.
        EXPECT_EQ(out.sends, 2) << "-c 2 is reached within the burst";
        const std::string title = "PING 192.0.2.1 (192.0.2.1) 56(84) bytes of data.\n";
        ASSERT_TRUE(out.output.starts_with(title)) << out.output;
        // IPv4 shows the first reply as a dot followed by a backspace, while IPv6 prints a full
        // reply line.
        EXPECT_EQ(out.output.substr(title.size(), c.after_title.size()), c.after_title);
    }
}

}  // namespace

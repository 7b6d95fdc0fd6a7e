#include "skewmeter/run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "common/logging.hpp"
#include "common/signal.hpp"
#include "platform/bytes.hpp"
#include "platform/packet.hpp"
#include "platform/packet_build.hpp"
#include "test_support.hpp"

using namespace probekit::skewmeter;
using namespace std::chrono_literals;
namespace pf = probekit::platform;
using ByteVec = std::vector<std::uint8_t>;
using SteadyClock = std::chrono::steady_clock;

namespace {

const pf::Ipv4Addr TARGET{{192, 0, 2, 1}};
const pf::Ipv4Addr SOURCE{{192, 0, 2, 7}};
const pf::Ipv4Addr STRANGER{{192, 0, 2, 9}};
constexpr std::uint16_t ID = 0x4d2;
constexpr std::uint32_t MIDDAY = 43'200'000;

// What the peer sends back for each request, counted from its send.
struct Emission {
    enum Kind {
        Answer,    // the target's answer, its clock `offset` ms ahead
        ForeignId, // the same from the target with another identifier
        Stranger,  // the same from another address
        Damaged,   // the answer with one bit of its times flipped
        Long,      // a timestamp reply of 24 bytes
        Flag0,     // an echo reply whose option says flag 0
    };
    Kind kind = Answer;
    std::chrono::milliseconds after{20};
    std::int64_t offset = 600;
};

// The peer's answer to request, with its clock `offset` ms ahead of the
// originate time plus half of the round trip `rtt`.
ByteVec answer_to(std::span<const std::uint8_t> request, const Emission& e) {
    const auto header = pf::Ipv4Header::parse(request);
    const auto message = pf::IcmpMessage::parse(header->payload());
    const std::size_t head = header->stated_header_length();
    ByteVec reply(request.begin(), request.end());
    if (e.kind == Emission::Long) reply.resize(reply.size() + 4);
    pf::write_ipv4_header(reply, {.header_length = head,
                                  .total_length = static_cast<std::uint16_t>(reply.size()),
                                  .protocol = 1,
                                  .source = TARGET,
                                  .destination = SOURCE});
    const auto icmp = std::span(reply).subspan(head);
    const std::uint32_t originate = head == 20 ? pf::be32(message->bytes, 8) : pf::be32(request, 28);
    const auto peer_time = static_cast<std::uint32_t>(originate + e.offset + e.after.count() / 2);
    if (head == 20) {
        pf::write_icmp_timestamp(icmp, {.type = 14,
                                        .identifier = message->identifier(),
                                        .sequence = message->sequence(),
                                        .originate = originate,
                                        .receive = peer_time,
                                        .transmit = peer_time});
    } else {
        icmp[0] = 0;
        reply[22] = 21;  // the target stamped entry 2
        if (e.kind == Emission::Flag0) reply[23] = 0;
        pf::put_be32(reply, 36, peer_time);
    }
    if (e.kind == Emission::ForeignId) pf::put_be16(icmp, 4, static_cast<std::uint16_t>(ID + 1));
    pf::put_be16(icmp, 2, 0);
    pf::fill_icmp_checksum(icmp);
    if (e.kind == Emission::Damaged) reply.back() ^= 0x04;
    return reply;
}

// A channel whose clocks move only as the loop waits: a send schedules the
// peer's emissions; a receive jumps to the next one due within its limit, or
// to the limit.
class ScriptedChannel final : public ProbeChannel {
public:
    explicit ScriptedChannel(std::vector<Emission> emissions = {}) : peer(std::move(emissions)) {}

    const std::vector<Emission> peer;
    int fail_send_at = -1;           // the send of this attempt fails
    int fail_receive_at = -1;        // the first receive of this attempt fails
    int interrupt_at = -1;           // Ctrl-C during this attempt's wait
    std::optional<std::string> notice;  // owed with every receipt
    int sends = 0;

    pf::Result<std::size_t> send(std::span<const std::uint8_t> datagram, const pf::Ipv4Addr& target) override {
        EXPECT_EQ(target, TARGET);
        if (sends == fail_send_at) return std::unexpected(pf::Error::from_errno(ENETUNREACH));
        if (sends == interrupt_at) probekit::common::signal::RUNNING().store(false);
        ++sends;
        for (const auto& e : peer) {
            const pf::Ipv4Addr from = e.kind == Emission::Stranger ? STRANGER : TARGET;
            pending_.emplace(now_ + e.after, std::pair{answer_to(datagram, e), from});
        }
        return datagram.size();
    }

    pf::RawIpv4Channel::Receipt receive(std::span<std::uint8_t> buf, std::chrono::nanoseconds limit) override {
        EXPECT_GT(limit, 0ns);
        if (sends - 1 == fail_receive_at) return {std::unexpected(pf::Error::from_errno(EBADF)), notice};
        const auto due = pending_.begin();
        if (due == pending_.end() || due->first > now_ + limit) {
            now_ += limit;
            return {std::optional<pf::RawIpv4Channel::Datagram>{}, notice};
        }
        now_ = std::max(now_, due->first);
        const auto [bytes, from] = due->second;
        pending_.erase(due);
        const std::size_t length = std::min(bytes.size(), buf.size());
        std::copy_n(bytes.begin(), length, buf.begin());
        return {pf::RawIpv4Channel::Datagram{length, from}, notice};
    }

    SteadyClock::time_point now() override { return now_; }
    std::uint32_t time_of_day() override {
        return MIDDAY + static_cast<std::uint32_t>((now_ - START) / 1ms);
    }
    SteadyClock::duration elapsed() const { return now_ - START; }

private:
    static constexpr SteadyClock::time_point START{1h};
    SteadyClock::time_point now_ = START;
    std::multimap<SteadyClock::time_point, std::pair<ByteVec, pf::Ipv4Addr>> pending_;
};

struct Outcome {
    pf::Result<RunEnd> end = RunEnd::Finished;
    std::string out;
    std::string err;
    int sends = 0;
    SteadyClock::duration elapsed{};
};

Outcome run(ScriptedChannel& channel, bool ip_timestamp) {
    SkewmeterConfig config;
    config.destination = "192.0.2.1";
    config.ip_timestamp = ip_timestamp;
    Outcome o;
    probekit::common::signal::RUNNING().store(true);
    o.err = probekit::test_support::capture([&](std::FILE* err) {
        o.out = probekit::test_support::capture([&](std::FILE* out) {
            o.end = measure(channel, {.target = TARGET, .source = SOURCE, .identifier = ID}, config, out, err);
        });
    });
    probekit::common::signal::RUNNING().store(true);
    o.sends = channel.sends;
    o.elapsed = channel.elapsed();
    return o;
}

// The summary line with the local time, which a test cannot fix, left out.
std::string without_time(const std::string& out) {
    return std::regex_replace(out, std::regex(R"(ms [A-Z][^\n]*\n$)"), "ms T\n");
}

const std::string DOTS(50, '.');
const std::string DOWN = DOTS + "skewmeter: 192.0.2.1 is down\n";
const std::string MEASURED = DOTS + "\nhost=192.0.2.1 rtt=20(0)ms/20ms delta=610ms/-590ms T\n";

}  // namespace

TEST(Measure, OnlyTheCurrentRequestsIntactAnswerIsMeasured) {
    using E = Emission;
    const E answer{};
    const struct {
        const char* name;
        std::vector<Emission> peer;
        std::string out;
        SteadyClock::duration elapsed;  // of the fifty waits together
        std::string err = "";
    } cases[] = {
        {"answered", {answer}, MEASURED, 50 * 20ms},
        {"silent", {}, DOWN, 50s},
        // Each answer comes after its wait, in the next one: it answers an
        // earlier request there.
        {"late", {{.after = 1500ms}}, DOWN, 50s},
        // Ten seconds on, the copy arrives in the next wait before that
        // request's answer.
        {"duplicate", {answer, {.after = 30ms, .offset = 10'600}}, MEASURED, 50 * 20ms},
        {"foreign identifier first", {{E::ForeignId, 5ms, 5000}, answer}, MEASURED, 50 * 20ms},
        {"stranger first", {{E::Stranger, 5ms, 5000}, answer}, MEASURED, 50 * 20ms},
        {"only foreign", {{E::ForeignId, 5ms, 5000}, {E::Stranger, 6ms, 5000}}, DOWN, 50s},
        // A bit flipped on the way: dropped, and the wait goes on.
        {"damaged first", {{E::Damaged, 5ms, 5600}, answer}, MEASURED, 50 * 20ms},
        {"only damaged", {{E::Damaged, 5ms, 5600}}, DOWN, 50s},
        {"damaged after", {answer, {E::Damaged, 25ms, 5600}}, MEASURED, 50 * 20ms},
        // A malformed answer still ends its attempt, without a sample.
        {"malformed answer", {{E::Long, 5ms, 600}, answer}, DOTS + "skewmeter: 192.0.2.1 is down\n", 50 * 5ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedChannel channel(c.peer);
        const Outcome o = run(channel, false);
        ASSERT_TRUE(o.end.has_value()) << o.end.error().message();
        EXPECT_EQ(*o.end, RunEnd::Finished);
        EXPECT_EQ(without_time(o.out), c.out);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.sends, 50);
        EXPECT_EQ(o.elapsed, c.elapsed);
    }
}

TEST(Measure, EchoWithTheTimestampOption) {
    using E = Emission;
    const struct {
        const char* name;
        std::vector<Emission> peer;
        std::string out;
        std::string err;
    } cases[] = {
        {"answered", {{}}, MEASURED, ""},
        {"damaged first", {{E::Damaged, 5ms, 5600}, {}}, MEASURED, ""},
        {"foreign first", {{E::ForeignId, 5ms, 5600}, {}}, MEASURED, ""},
        // The note of an unreadable option comes once per answer.
        {"unknown flag", {{E::Flag0, 20ms, 600}}, DOWN, [] {
             std::string s;
             for (int i = 0; i < 50; ++i) s += "Unknown timestamp flag: 0x0\n";
             return s;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedChannel channel(c.peer);
        const Outcome o = run(channel, true);
        ASSERT_TRUE(o.end.has_value()) << o.end.error().message();
        EXPECT_EQ(without_time(o.out), c.out);
        EXPECT_EQ(o.err, c.err);
    }
}

TEST(Measure, CtrlCEndsTheAttemptsAfterTheWaitInProgress) {
    ScriptedChannel channel({{.after = 1500ms}});
    channel.interrupt_at = 3;
    const Outcome o = run(channel, false);
    ASSERT_TRUE(o.end.has_value());
    EXPECT_EQ(*o.end, RunEnd::Interrupted);
    // The fourth wait still runs to its end; its result line follows.
    EXPECT_EQ(o.out, "....skewmeter: 192.0.2.1 is down\n");
    EXPECT_EQ(o.sends, 4);
    EXPECT_EQ(o.elapsed, 4s);
    EXPECT_TRUE(probekit::common::signal::RUNNING().load());

    ScriptedChannel answered(std::vector<Emission>(1));
    answered.interrupt_at = 1;
    const Outcome two = run(answered, false);
    EXPECT_EQ(without_time(two.out), "..\nhost=192.0.2.1 rtt=20(0)ms/20ms delta=610ms/-590ms T\n");
}

TEST(Measure, ChannelFailuresEndTheRunWithoutAResultLine) {
    ScriptedChannel send_fails(std::vector<Emission>(1));
    send_fails.fail_send_at = 2;
    Outcome o = run(send_fails, false);
    ASSERT_FALSE(o.end.has_value());
    EXPECT_EQ(o.end.error().message(), pf::Error::from_errno(ENETUNREACH).message());
    EXPECT_EQ(o.out, "..");

    ScriptedChannel receive_fails;
    receive_fails.fail_receive_at = 1;
    receive_fails.notice = "Can not reset socket timeout after receiving: oops";
    o = run(receive_fails, true);
    ASSERT_FALSE(o.end.has_value());
    EXPECT_EQ(o.end.error().message(), pf::Error::from_errno(EBADF).message());
    EXPECT_EQ(o.out, "..");
    // The channel's line is owed whatever the receive gave: two time-outs and
    // the failure.
    const std::string line = *receive_fails.notice + "\n";
    EXPECT_EQ(o.err, line + line);
}

TEST(Measure, ADamagedMessageLeavesADebugRecordOnly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    using testing::HasSubstr;
    using testing::Not;
    EXPECT_EXIT(
        {
            ::setenv("PROBEKIT_LOG", "probekit::skewmeter=debug", 1);
            ::setenv("PROBEKIT_LOG_STYLE", "never", 1);
            probekit::common::logging::init_logger();
            ScriptedChannel channel({{Emission::Damaged, 5ms, 600}});
            channel.interrupt_at = 0;
            const Outcome o = run(channel, false);
            std::_Exit(o.out == ".skewmeter: 192.0.2.1 is down\n" && o.elapsed == 1s ? 0 : 1);
        },
        testing::ExitedWithCode(0),
        testing::AllOf(HasSubstr("] Dropped ICMP packet from 192.0.2.1: bad checksum\n"),
                       HasSubstr("] not received icmp packet\n"), Not(HasSubstr("Received ICMP packet"))));
}

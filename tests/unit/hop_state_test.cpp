/*
 * Exercises the hop trace run state, a 64-slot ring of send records addressed by destination port,
 * together with its free helpers. The send helper records each probe, sets last_send and advances
 * the slot, as the trace does for each probe. find_send_history_by_port maps a port back to its
 * slot, frees the slot and returns hop and round-trip time. When nothing matches it returns
 * current_ttl with 0.0. millis_between and return_estimate are checked with tables.
 */
#include "hopscan/run_state.hpp"

#include <gtest/gtest.h>

using namespace probekit::hopscan;
using namespace std::chrono_literals;

namespace {

// A base well past the clock's zero point, so that T0 minus a few milliseconds is still valid.
const Instant T0 = Instant{} + 1000s;

// Sends `count` probes starting at hop `first_ttl`, 1 ms apart from T0.
void send(RunState& s, int count, std::uint8_t first_ttl = 1) {
    // Probe i goes out at T0 + i ms on port base_port + i, with TTL first_ttl + i.
    for (int i = 0; i < count; ++i) {
        const Instant at = T0 + std::chrono::milliseconds(i);
        s.record_send(at, static_cast<std::uint8_t>(first_ttl + i));
        s.last_send = at;
        s.advance_slot();
    }
}

}  // namespace

TEST(HopState, InitialValues) {
    const RunState s;
    // 64 slots, so with base 44444 the ports 44444 to 44507 are in the history.
    EXPECT_EQ(s.history.size(), 64u);
    for (const auto& slot : s.history) {
        EXPECT_EQ(slot.ttl, 0);
        EXPECT_FALSE(slot.sent_at);
    }
    EXPECT_FALSE(s.last_send);
    EXPECT_EQ(s.next_slot, 0u);
    EXPECT_EQ(s.base_port, 44444);
    EXPECT_EQ(s.destination.to_string(), "127.0.0.1");
    EXPECT_EQ(s.reached, 0);
    EXPECT_EQ(s.current_ttl, 1);
    EXPECT_EQ(s.hops_back, 0);
    EXPECT_EQ(s.hops_to, 0);
}

TEST(HopState, LookupMapsPortToProbeAndFreesSlot) {
    RunState s;
    s.current_ttl = 9;
    send(s, 3, 4);  // hops 4, 5, 6 on ports 44444..44446
    // Port 44445 is slot 1, hop 5, sent at T0 + 1 ms; it arrives at T0 + 3.5 ms, so the round-trip
    // time is 2.5 ms.
    auto [hop, rtt] = find_send_history_by_port(s, 44445, T0 + 3ms + 500us);
    EXPECT_EQ(hop, 5);
    EXPECT_DOUBLE_EQ(rtt, 2.5);
    EXPECT_EQ(s.history[1].ttl, 0);
    EXPECT_FALSE(s.history[1].sent_at);
    // A second report for the same probe finds the slot free.
    auto again = find_send_history_by_port(s, 44445, T0 + 10ms);
    // With the slot freed, the lookup falls back to current_ttl 9 and a time of 0.0.
    EXPECT_EQ(again, std::make_pair(std::uint8_t{9}, 0.0));
}

TEST(HopState, PortsOutsideTheHistory) {
    struct Case {
        std::uint16_t port;
        const char* why;
    };
    // None of these ports names a filled slot, so each must give back current_ttl 7 and 0.0.
    const Case cases[] = {
        {44443, "below base"}, {44444 + 64, "past slot 63"}, {44444 + 10, "free slot"}, {65535, "far above"}};
    RunState s;
    s.current_ttl = 7;
    send(s, 3);
    for (const auto& c : cases) {
        auto r = find_send_history_by_port(s, c.port, T0 + 5ms);
        EXPECT_EQ(r, std::make_pair(std::uint8_t{7}, 0.0)) << c.why;
    }
    // A lookup that misses frees nothing.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NE(s.history[i].ttl, 0) << i;
}

TEST(HopState, PortZeroGivesTimeSinceLastSend) {
    RunState s;
    s.current_ttl = 3;
    // Port 0 with no send yet gives current_ttl and 0.0.
    EXPECT_EQ(find_send_history_by_port(s, 0, T0), std::make_pair(std::uint8_t{3}, 0.0));
    s.base_port = 0;
    send(s, 2);  // last send at T0 + 1 ms
    // Port 0 is also slot 0's port here, yet the result uses last_send at T0 + 1 ms: 4 − 1 = 3.0,
    // where slot 0 would give 4.0.
    auto [hop, rtt] = find_send_history_by_port(s, 0, T0 + 4ms);
    EXPECT_EQ(hop, 3);
    EXPECT_DOUBLE_EQ(rtt, 3.0);
    EXPECT_EQ(s.history[0].ttl, 1);  // nothing freed
}

TEST(HopState, PortWrapsPast65535) {
    RunState s;
    s.base_port = 65500;
    s.next_slot = 40;
    // 65500 + 40 = 65540, which wraps to 65540 − 65536 = 4.
    EXPECT_EQ(s.probe_port(), 4);
    s.record_send(T0, 12);
    s.current_ttl = 12;
    // current_ttl equals the recorded hop, so only the time tells the cases apart. The test
    // expects 0.0 and not 1.0, so this lookup does not find the wrapped port.
    EXPECT_EQ(find_send_history_by_port(s, 4, T0 + 1ms), std::make_pair(std::uint8_t{12}, 0.0));
    s.next_slot = 35;
    // 65500 + 35 = 65535, the last port before the wrap.
    EXPECT_EQ(s.probe_port(), 65535);
}

TEST(HopState, SlotReuseAfter64Sends) {
    RunState s;
    send(s, 64);
    EXPECT_EQ(s.next_slot, 0u);
    // The 65th send goes out at T0 and replaces slot 0, so port 44444 now gives hop 200 and 2.0 ms
    // at T0 + 2 ms.
    send(s, 1, 200);  // overwrites slot 0
    EXPECT_EQ(s.next_slot, 1u);
    auto [hop, rtt] = find_send_history_by_port(s, 44444, T0 + 2ms);
    EXPECT_EQ(hop, 200);
    EXPECT_DOUBLE_EQ(rtt, 2.0);
}

TEST(HopState, MillisecondsNeverNegative) {
    EXPECT_DOUBLE_EQ(millis_between(T0, T0 + 1500ms + 250us), 1500.25);
    // An end earlier than the start gives 0.0 and never a negative time.
    EXPECT_DOUBLE_EQ(millis_between(T0 + 1ms, T0), 0.0);
    EXPECT_DOUBLE_EQ(millis_between(T0, T0), 0.0);
}

TEST(HopState, ReturnEstimate) {
    struct Case {
        std::uint8_t ttl;
        std::uint8_t back;
    };
    // The table fits the smallest of 64, 128 and 255 that is at least the TTL, minus the TTL, plus
    // 1: 100 gives 128 − 100 + 1 = 29, and 0 gives 65.
    const Case cases[] = {{250, 6}, {100, 29}, {60, 5}, {0, 65}, {64, 1}, {65, 64},
                          {128, 1}, {129, 127}, {255, 1}, {1, 64}};
    for (const auto& c : cases) EXPECT_EQ(return_estimate(c.ttl), c.back) << int(c.ttl);
}

/*
 * Checks the probe bookkeeping of a run: how a history slot maps to a destination port and back,
 * how slots are reused after 64 sends, how a port-unreachable report is judged against the probes
 * in flight, and the estimate of return hops from a reply's TTL.
 */
#include "hopscan/run_state.hpp"

#include <gtest/gtest.h>

#include "hopscan/answer.hpp"
#include "hopscan/config.hpp"

using namespace probekit::hopscan;
using namespace std::chrono_literals;

namespace {

// A fixed instant well after the clock's zero, from which the helper spaces its sends.
const Instant T0 = Instant{} + 1000s;

// Sends `count` probes starting at hop `first_ttl`, 1 ms apart from T0.
void send(RunState& s, int count, std::uint8_t first_ttl = 1) {
    // Each iteration records the probe before advancing, so the slot written is the one next_slot
    // named at that moment.
    for (int i = 0; i < count; ++i) {
        const Instant at = T0 + std::chrono::milliseconds(i);
        s.record_send(at, static_cast<std::uint8_t>(first_ttl + i));
        s.last_send = at;
        s.advance_slot();
    }
}

}  // namespace

// A fresh run has no probe in flight: no report about any port of the run
// may be taken for an answer, and the first probe goes to the default port.
TEST(HopState, FreshRunAnswersNothing) {
    RunState s;
    s.destination = *probekit::platform::IpAddr::parse("10.1.3.2");
    EXPECT_EQ(s.probe_port(), DEFAULT_PORT);
    Report r;
    r.kind = ReportKind::PortUnreachable;
    r.quoted_destination = s.destination;
    r.arrived = T0;
    // Even the slot of the default port is not in flight yet, so every port of the run is NotOurs.
    for (std::size_t slot = 0; slot < HISTORY_SLOTS; ++slot) {
        r.quoted_port = RunState::port_of_slot(s.base_port, slot);
        EXPECT_EQ(classify(r, s).verdict, Verdict::NotOurs) << slot;
    }
    // One send puts exactly its own slot in flight.
    send(s, 1);
    r.quoted_port = DEFAULT_PORT;
    EXPECT_EQ(classify(r, s).verdict, Verdict::Reached);
    EXPECT_EQ(classify(r, s).hop, 1);
    r.quoted_port = static_cast<std::uint16_t>(DEFAULT_PORT + 1);
    EXPECT_EQ(classify(r, s).verdict, Verdict::NotOurs);
}

TEST(HopState, PortsOfSlotsWrapPast65535AndSkipZero) {
    struct Case {
        std::uint16_t base;
        std::size_t slot;
        std::uint16_t port;
    };
    // The cases fit port = (base + slot - 1) mod 65535 + 1: 65500 + 36 gives 1 rather than 0, and
    // base 0 with slot 0 gives 65535.
    const Case cases[] = {
        {44444, 0, 44444}, {44444, 63, 44507}, {65500, 35, 65535}, {65500, 36, 1},
        {65500, 40, 5},    {65535, 0, 65535},  {65535, 1, 1},      {0, 0, 65535},
        {0, 1, 1},         {1, 0, 1},          {65472, 63, 65535},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.base << " + " << c.slot);
        EXPECT_EQ(RunState::port_of_slot(c.base, c.slot), c.port);
        RunState s;
        s.base_port = c.base;
        EXPECT_EQ(s.slot_of_port(c.port), c.slot);
    }
}

TEST(HopState, EveryPortOfARunMapsBackToItsSlot) {
    for (const std::uint16_t base : {std::uint16_t{0}, std::uint16_t{1}, std::uint16_t{44444}, std::uint16_t{65500},
                                     std::uint16_t{65535}}) {
        RunState s;
        s.base_port = base;
        for (std::size_t slot = 0; slot < HISTORY_SLOTS; ++slot) {
            s.next_slot = slot;
            const std::uint16_t port = s.probe_port();
            EXPECT_NE(port, 0) << base << " " << slot;
            EXPECT_EQ(s.slot_of_port(port), slot) << base << " " << slot;
        }
    }
}

TEST(HopState, PortsOutsideTheRun) {
    struct Case {
        std::uint16_t base;
        std::uint16_t port;
    };
    // A run covers 64 ports with the wrap. From 65500 those are 65500 to 65535 and 1 to 28, so 29
    // falls outside, as does port 0 for any base.
    const Case cases[] = {{44444, 44443}, {44444, 44444 + 64}, {44444, 0}, {65500, 65499}, {65500, 29}, {0, 0},
                          {65535, 64}};
    for (const auto& c : cases) {
        RunState s;
        s.base_port = c.base;
        EXPECT_FALSE(s.slot_of_port(c.port)) << c.base << " " << c.port;
    }
}

TEST(HopState, SlotReuseAfter64Sends) {
    RunState s;
    send(s, 64);
    EXPECT_EQ(s.next_slot, 0u);
    send(s, 1, 200);  // overwrites slot 0
    EXPECT_EQ(s.next_slot, 1u);
    EXPECT_EQ(s.history[0].ttl, 200);
    EXPECT_EQ(s.history[0].sent_at, T0);
}

TEST(HopState, ReturnEstimate) {
    struct Case {
        std::uint8_t ttl;
        std::uint8_t back;
    };
    // The cases fit the smallest of 64, 128 and 255 that is at least the TTL, minus the TTL, plus
    // one: 250 gives 255 - 250 + 1 = 6, and 0 gives 65.
    const Case cases[] = {{250, 6}, {100, 29}, {60, 5}, {0, 65}, {64, 1}, {65, 64},
                          {128, 1}, {129, 127}, {255, 1}, {1, 64}};
    for (const auto& c : cases) EXPECT_EQ(return_estimate(c.ttl), c.back) << int(c.ttl);
}

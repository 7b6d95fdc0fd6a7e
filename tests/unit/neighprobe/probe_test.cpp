/*
 * Tests how probes are built and how runs are judged. `own_address` and `probe_bytes` take the
 * same steps a run does: `choose_base`, then `check_answer_mode`, `choose_probe_addresses` and
 * `build_probe_frame`. The resulting 42-byte frame is compared with one assembled from pieces for
 * each mode. Further tests pin the sender and target addresses on an interface with two networks,
 * the 60-second freshness of a learned destination, the whole-second deadline after `-w`, and
 * `run_succeeded` for each mode.
 */
#include <gtest/gtest.h>

#include "neighprobe/choice.hpp"
#include "neighprobe/probe.hpp"

#include "fixture.hpp"

using namespace probekit::neighprobe;
using namespace neigh_test;
using probekit::test_support::capture;
using namespace std::chrono_literals;

namespace {

// The probe a mode puts on the wire to destination, through the same steps
// as a run: base address, probe addresses, frame.
// B as set-up settles it: choose_base, then the answer-mode check.
Ipv4Addr own_address(const NeighProbeConfig& config, const NetInterface& on, Ipv4Addr target) {
    auto base = choose_base(config, on);
    EXPECT_TRUE(base.has_value());
    if (!base) return {};
    auto own = check_answer_mode(config, on, target, base->base);
    EXPECT_TRUE(own.has_value());
    return own.value_or(Ipv4Addr{});
}

std::vector<std::uint8_t> probe_bytes(const std::vector<std::string>& args, const NetInterface& on, Ipv4Addr target,
                                      const HardwareAddr& destination) {
    const auto config = parsed(args);
    auto addresses = choose_probe_addresses(config, on, target, own_address(config, on, target));
    EXPECT_TRUE(addresses.has_value());
    // `on.mac` is dereferenced without a check, so the interface must have a MAC.
    auto frame = build_probe_frame(config, *on.mac, destination, addresses->sender, addresses->target);
    return {frame.begin(), frame.end()};
}

}  // namespace

TEST(NeighFrame, BytesPerMode) {
    struct Case {
        const char* label;
        std::vector<std::string> args;
        const char* target;
        HardwareAddr destination;
        std::vector<std::uint8_t> bytes;
    };
    const NetInterface& on = kEnp;
    const std::vector<Case> cases = {
        {"plain broadcast", {"x"}, "192.168.1.20", probekit::platform::BROADCAST_MAC,
         cat({kBroadcast, kOwnBytes, kHead, kRequest, kOwnBytes, {192, 168, 1, 10}, kBroadcast, {192, 168, 1, 20}})},
        {"plain unicast to the learned address", {"x"}, "192.168.1.20", kPeer,
         cat({kPeerBytes, kOwnBytes, kHead, kRequest, kOwnBytes, {192, 168, 1, 10}, kPeerBytes, {192, 168, 1, 20}})},
        {"-D sends from 0.0.0.0", {"-D", "x"}, "192.168.1.20", probekit::platform::BROADCAST_MAC,
         cat({kBroadcast, kOwnBytes, kHead, kRequest, kOwnBytes, {0, 0, 0, 0}, kBroadcast, {192, 168, 1, 20}})},
        {"-U announces the own address", {"-U", "x"}, "192.168.1.10", probekit::platform::BROADCAST_MAC,
         cat({kBroadcast, kOwnBytes, kHead, kRequest, kOwnBytes, {192, 168, 1, 10}, kBroadcast, {192, 168, 1, 10}})},
        {"-A sends replies", {"-A", "-I", "enp3s0", "x"}, "192.168.1.10", probekit::platform::BROADCAST_MAC,
         cat({kBroadcast, kOwnBytes, kHead, kReply, kOwnBytes, {192, 168, 1, 10}, kBroadcast, {192, 168, 1, 10}})},
        {"-s inside the network", {"-s", "192.168.1.99", "x"}, "192.168.1.20", probekit::platform::BROADCAST_MAC,
         cat({kBroadcast, kOwnBytes, kHead, kRequest, kOwnBytes, {192, 168, 1, 99}, kBroadcast, {192, 168, 1, 20}})},
        {"-s outside it", {"-s", "10.1.1.1", "x"}, "192.168.1.20", probekit::platform::BROADCAST_MAC,
         cat({kBroadcast, kOwnBytes, kHead, kRequest, kOwnBytes, {10, 1, 1, 1}, kBroadcast, {192, 168, 1, 20}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto bytes = probe_bytes(c.args, on, ip(c.target), c.destination);
        ASSERT_EQ(bytes.size(), 42u);
        EXPECT_EQ(bytes, c.bytes);
    }
}

TEST(NeighFrame, UnsolicitedModesAnnounceTheFirstAddressOrTheAnsweredOne) {
    const NetInterface two = make_iface("enp3s0", kUp, kOwn, {net4("10.0.0.5", 24), net4("192.168.1.10", 24)});
    struct Case {
        std::vector<std::string> args;
        const char* target;
        ProbeAddresses expected;
    };
    // `-U` announces the first address, whatever the target. `-A` announces the answered address,
    // unless `-s` overrides it. `-D` with `-U` still announces 10.0.0.5.
    const std::vector<Case> cases = {
        {{"x"}, "192.168.1.20", {ip("10.0.0.5"), ip("192.168.1.20")}},
        {{"-U", "x"}, "192.168.1.10", {ip("10.0.0.5"), ip("10.0.0.5")}},
        {{"-A", "-I", "enp3s0", "x"}, "192.168.1.10", {ip("192.168.1.10"), ip("192.168.1.10")}},
        {{"-A", "-I", "enp3s0", "-s", "10.9.9.9", "x"}, "192.168.1.10", {ip("10.9.9.9"), ip("10.9.9.9")}},
        {{"-D", "-U", "x"}, "192.168.1.10", {ip("10.0.0.5"), ip("10.0.0.5")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const auto config = parsed(c.args);
        auto addresses = choose_probe_addresses(config, two, ip(c.target), own_address(config, two, ip(c.target)));
        ASSERT_TRUE(addresses.has_value());
        EXPECT_EQ(*addresses, c.expected);
    }
}

TEST(NeighLoop, DestinationLearnedForSixtySeconds) {
    const auto t0 = Clock::time_point{} + 1000s;
    // With nothing learned, the probe is broadcast. The learned address is kept up to and
    // including 60 s after it was learned, and 1 ns later the probe is broadcast again.
    EXPECT_EQ(choose_destination(std::nullopt, t0, t0), probekit::platform::BROADCAST_MAC);
    EXPECT_EQ(choose_destination(kPeer, t0, t0 + 1s), kPeer);
    EXPECT_EQ(choose_destination(kPeer, t0, t0 + 60s), kPeer);
    EXPECT_EQ(choose_destination(kPeer, t0, t0 + 60s + 1ns), probekit::platform::BROADCAST_MAC);
}

TEST(NeighLoop, DeadlineIsWholeSecondsBeyondTimeout) {
    // The deadline passes once the elapsed time reaches the timeout plus 1 s. For `-w 2` that is 3
    // s, while 2.999 s is not enough. For `-w 0` it is 1 s.
    EXPECT_FALSE(deadline_passed(2s + 999ms, 2));
    EXPECT_TRUE(deadline_passed(3s, 2));
    EXPECT_FALSE(deadline_passed(999ms, 0));
    EXPECT_TRUE(deadline_passed(1s, 0));
}

TEST(NeighLoop, SuccessRules) {
    struct Case {
        std::vector<std::string> args;
        ProbeCounts counts;
        bool success;
    };
    // In a plain run, success needs as many replies as probes: {0, 0, 0} succeeds, while {3, 2, 1}
    // and {1, 2, 1} fail, and `-f` does not relax this. Under `-D`, success needs zero replies.
    // `-U` and `-A` succeed whatever the counts.
    const std::vector<Case> cases = {
        {{"x"}, {3, 3, 1}, true},
        {{"x"}, {0, 0, 0}, true},
        {{"x"}, {3, 2, 1}, false},
        {{"x"}, {1, 2, 1}, false},
        {{"-f", "x"}, {2, 1, 2}, false},
        {{"-D", "x"}, {1, 0, 1}, true},
        {{"-D", "x"}, {1, 1, 1}, false},
        {{"-U", "x"}, {3, 0, 3}, true},
        {{"-A", "-I", "e", "x"}, {3, 5, 3}, true},
        // Duplicate address detection decides even with an unsolicited mode.
        {{"-D", "-U", "x"}, {1, 1, 1}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(run_succeeded(parsed(c.args), c.counts), c.success);
    }
}

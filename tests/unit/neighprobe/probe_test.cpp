#include <gtest/gtest.h>

#include <net/if.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "neighprobe/choice.hpp"
#include "neighprobe/config.hpp"
#include "neighprobe/neighprobe.hpp"
#include "neighprobe/probe.hpp"
#include "platform/arp.hpp"
#include "test_support.hpp"

using namespace probekit::neighprobe;
using probekit::platform::HardwareAddr;
using probekit::platform::IpAddr;
using probekit::platform::IpNetwork;
using probekit::platform::Ipv4Addr;
using probekit::platform::Ipv6Addr;
using probekit::platform::NetInterface;
using probekit::test_support::capture;
using namespace std::chrono_literals;

namespace {

Ipv4Addr ip(const char* text) { return *Ipv4Addr::parse(text); }

IpNetwork net4(const char* address, std::uint8_t prefix) { return {IpAddr(ip(address)), prefix}; }

constexpr HardwareAddr kOwn = {0x52, 0x54, 0x00, 0x12, 0x34, 0xab};
constexpr HardwareAddr kPeer = {0x02, 0x00, 0x00, 0x00, 0x00, 0x07};
constexpr std::uint32_t kUp = IFF_UP;

NetInterface make_iface(std::string name, std::uint32_t flags, std::optional<HardwareAddr> mac,
                   std::vector<IpNetwork> networks) {
    NetInterface n;
    n.name = std::move(name);
    n.index = 3;
    n.flags = flags;
    n.mac = mac;
    n.networks = std::move(networks);
    return n;
}

const NetInterface kLo = make_iface("lo", IFF_UP | IFF_LOOPBACK, HardwareAddr{}, {net4("127.0.0.1", 8)});
const NetInterface kDocker = make_iface("docker0", kUp, kOwn, {net4("172.17.0.1", 16)});
const NetInterface kEnp = make_iface("enp3s0", kUp, kOwn, {net4("192.168.1.10", 24)});

NeighProbeConfig parsed(std::vector<std::string> args) {
    args.insert(args.begin(), "pkneigh");
    auto c = NeighProbeConfig::try_from_args(args);
    EXPECT_TRUE(c.has_value());
    if (!c) return {};
    return *c;
}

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
    auto frame = build_probe_frame(config, *on.mac, destination, addresses->sender, addresses->target);
    return {frame.begin(), frame.end()};
}

std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    return probekit::test_support::concat(parts);
}

const std::vector<std::uint8_t> kBroadcast = {255, 255, 255, 255, 255, 255};
const std::vector<std::uint8_t> kOwnBytes = {0x52, 0x54, 0x00, 0x12, 0x34, 0xab};
const std::vector<std::uint8_t> kPeerBytes = {0x02, 0x00, 0x00, 0x00, 0x00, 0x07};
const std::vector<std::uint8_t> kHead = {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 0x06, 0x04};
const std::vector<std::uint8_t> kRequest = {0x00, 0x01};
const std::vector<std::uint8_t> kReply = {0x00, 0x02};

// An exact-size heap copy, so the sanitizer sees any read past the end.
std::optional<HardwareAddr> parse_exact(const std::vector<std::uint8_t>& bytes, const ReplyMatch& match) {
    auto copy = std::make_unique<std::uint8_t[]>(bytes.size() + 1);
    std::copy(bytes.begin(), bytes.end(), copy.get());
    return parse_arp_reply(std::span<const std::uint8_t>(copy.get(), bytes.size()), match);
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

TEST(NeighSetup, ChecksAndTheirStatuses) {
    const NetInterface no_v4 = make_iface("v6only", kUp, kOwn, {{IpAddr(*Ipv6Addr::parse("fd00::1")), 64}});
    const NetInterface no_mac = make_iface("tun0", kUp, std::nullopt, {net4("192.168.1.10", 24)});
    struct Case {
        std::vector<std::string> args;
        const NetInterface* on;
        const char* target;
        std::string failure;  // empty: the set-up passes
        int status;
        std::optional<std::string> warning;
    };
    const std::vector<Case> cases = {
        {{"-s", "not-an-address", "x"}, &kEnp, "192.168.1.20", "pkneigh: invalid source not-an-address\n", 2, {}},
        {{"-s", "192.168.01.9", "x"}, &kEnp, "192.168.1.20", "pkneigh: invalid source 192.168.01.9\n", 2, {}},
        {{"-s", "192.168.1.99", "x"}, &kEnp, "192.168.1.20", "", 0, {}},
        {{"-s", "10.1.1.1", "x"}, &kEnp, "192.168.1.20", "", 0,
         "Warning: Source IP 10.1.1.1 may not be reachable via interface enp3s0\n"},
        {{"-q", "-s", "10.1.1.1", "x"}, &kEnp, "192.168.1.20", "", 0, {}},
        {{"x"}, &no_v4, "192.168.1.20", "pkneigh: Interface v6only has no IPv4 address\n", 1, {}},
        // -s takes the place of the interface's address.
        {{"-s", "10.1.1.1", "x"}, &no_v4, "192.168.1.20", "", 0,
         "Warning: Source IP 10.1.1.1 may not be reachable via interface v6only\n"},
        {{"-A", "-I", "enp3s0", "x"}, &kEnp, "192.168.1.20", "pkneigh: bind: Cannot assign requested address\n", 2, {}},
        {{"-A", "-I", "enp3s0", "x"}, &kEnp, "192.168.1.10", "", 0, {}},
        // The source check comes first.
        {{"-A", "-I", "enp3s0", "-s", "bad", "x"}, &kEnp, "192.168.1.20", "pkneigh: invalid source bad\n", 2, {}},
        // The warning is written before the answer-mode check fails.
        {{"-A", "-I", "enp3s0", "-s", "10.1.1.1", "x"}, &kEnp, "192.168.1.20",
         "pkneigh: bind: Cannot assign requested address\n", 2,
         "Warning: Source IP 10.1.1.1 may not be reachable via interface enp3s0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args) + " " + c.target);
        const auto config = parsed(c.args);
        // The two steps in the order of a run: the warning of the first is
        // out before the second can fail.
        auto base = choose_base(config, *c.on);
        std::optional<SetupFailure> failure;
        std::optional<std::string> warning;
        if (!base) {
            failure = base.error();
        } else {
            warning = base->warning;
            auto own = check_answer_mode(config, *c.on, ip(c.target), base->base);
            if (!own) failure = own.error();
        }
        EXPECT_EQ(warning, c.warning);
        if (c.failure.empty()) {
            EXPECT_EQ(failure, std::nullopt) << failure->text;
        } else {
            EXPECT_EQ(failure, (SetupFailure{c.failure, c.status}));
        }
    }
    EXPECT_EQ(check_hardware_address(kEnp), std::nullopt);
    EXPECT_EQ(check_hardware_address(no_mac), (SetupFailure{"pkneigh: Interface tun0 has no MAC address\n", 1}));
}

TEST(NeighSetup, UnsolicitedTargetMustBeOnTheInterface) {
    auto r = choose_probe_addresses(parsed({"-U", "x"}), kEnp, ip("192.168.1.20"), ip("192.168.1.10"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (SetupFailure{"pkneigh: Target IP address 192.168.1.20 is not on interface enp3s0\n", 1}));
}

TEST(NeighSetup, ChannelFailureByErrno) {
    using probekit::platform::Error;
    EXPECT_EQ(channel_failure(Error::from_errno(EPERM)),
              (SetupFailure{"pkneigh: Operation not permitted\nTry running with sudo or as root user\n", 1}));
    EXPECT_EQ(channel_failure(Error::from_errno(EACCES)).text,
              "pkneigh: Operation not permitted\nTry running with sudo or as root user\n");
    EXPECT_EQ(channel_failure(Error::from_errno(ENODEV)),
              (SetupFailure{"pkneigh: Failed to create channel: No such device (os error 19)\n", 1}));
}

TEST(NeighSelect, SearchOrder) {
    const NetInterface down = make_iface("eth0", 0, kOwn, {net4("192.168.1.11", 24)});
    const NetInterface no_mac = make_iface("eth0", kUp, std::nullopt, {net4("192.168.1.12", 24)});
    const NetInterface v6 = make_iface("eth0", kUp, kOwn, {{IpAddr(*Ipv6Addr::parse("fd00::1")), 64}});
    const NetInterface wlp = make_iface("wlp2s0", kUp, kOwn, {net4("10.5.0.2", 16)});
    const NetInterface multi = make_iface("br0", kUp, kOwn, {net4("10.0.0.5", 24), net4("192.168.1.10", 24)});
    struct Case {
        const char* label;
        std::vector<NetInterface> list;
        std::optional<std::string> device;
        const char* target;
        std::optional<std::string> chosen;
        Pick how;
    };
    const std::vector<Case> cases = {
        {"same network", {kLo, kDocker, kEnp}, {}, "192.168.1.20", "enp3s0", Pick::SameNetwork},
        {"preferred prefix", {kLo, kDocker, kEnp}, {}, "10.9.9.9", "enp3s0", Pick::Preferred},
        {"first suitable", {kLo, kDocker}, {}, "10.9.9.9", "docker0", Pick::FirstSuitable},
        {"prefixes in their order, not the list's", {kLo, wlp, kEnp}, {}, "10.9.9.9", "enp3s0", Pick::Preferred},
        {"second network counts", {kLo, kDocker, multi}, {}, "192.168.1.20", "br0", Pick::SameNetwork},
        {"unsuitable skipped", {down, no_mac, v6, kDocker}, {}, "192.168.1.20", "docker0", Pick::FirstSuitable},
        {"loopback never chosen", {kLo}, {}, "127.0.0.2", std::nullopt, Pick::Named},
        {"empty list", {}, {}, "10.9.9.9", std::nullopt, Pick::Named},
        {"device taken as it is", {kLo, kDocker, down}, "eth0", "10.9.9.9", "eth0", Pick::Named},
        {"device by exact name", {kLo, kDocker}, "docker", "10.9.9.9", std::nullopt, Pick::Named},
        {"device lo", {kLo, kDocker}, "lo", "10.9.9.9", "lo", Pick::Named},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto found = find_interface(c.list, c.device, ip(c.target));
        if (!c.chosen) {
            EXPECT_FALSE(found.has_value());
            continue;
        }
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(c.list[found->index].name, *c.chosen);
        EXPECT_EQ(found->how, c.how);
    }
}

TEST(NeighParse, ArpReplies) {
    const ReplyMatch plain{ip("192.0.2.7"), kOwn, ip("192.0.2.1")};
    const ReplyMatch detection{ip("192.0.2.7"), kOwn, ip("0.0.0.0")};
    const std::vector<std::uint8_t> kOther = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
    const std::vector<std::uint8_t> kZero(6, 0);
    const auto reply = cat({kOwnBytes, kPeerBytes, kHead, kReply, kPeerBytes, {192, 0, 2, 7}, kOwnBytes, {192, 0, 2, 1}});
    auto with = [&](std::initializer_list<std::pair<std::size_t, std::vector<std::uint8_t>>> changes) {
        auto copy = reply;
        for (const auto& [at, bytes] : changes)
            std::copy(bytes.begin(), bytes.end(), copy.begin() + static_cast<std::ptrdiff_t>(at));
        return copy;
    };
    auto first = [&](std::size_t n) { return std::vector<std::uint8_t>(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(n)); };
    auto padded = reply;
    padded.resize(60, 0);
    struct Case {
        const char* label;
        std::vector<std::uint8_t> frame;
        const ReplyMatch* match;
        bool counts;
    };
    const std::vector<Case> cases = {
        {"reply", reply, &plain, true},
        {"padded to 60 bytes", padded, &plain, true},
        {"broadcast by the replier, naming us", with({{0, kBroadcast}}), &plain, true},
        {"empty", {}, &plain, false},
        {"13 bytes", first(13), &plain, false},
        {"Ethernet header only", first(14), &plain, false},
        {"41 bytes", first(41), &plain, false},
        {"IPv4 EtherType", with({{12, {0x08, 0x00}}}), &plain, false},
        {"request", with({{20, {0x00, 0x01}}}), &plain, false},
        {"operation 0x0102", with({{20, {0x01, 0x02}}}), &plain, false},
        {"other sender", with({{28, {192, 0, 2, 8}}}), &plain, false},
        {"reply about the expected address as target only", with({{28, {192, 0, 2, 1}}}), &plain, false},
        // Only IPv4 over Ethernet has its addresses where they are read.
        {"hardware type 6", with({{14, {0x00, 0x06}}}), &plain, false},
        {"protocol IPv6", with({{16, {0x86, 0xdd}}}), &plain, false},
        {"hardware length 8", with({{18, {8}}}), &plain, false},
        {"protocol length 16", with({{19, {16}}}), &plain, false},
        // Seen only because the channel is promiscuous.
        {"to another host", with({{0, kOther}, {32, kOther}, {38, {192, 0, 2, 9}}}), &plain, false},
        {"Ethernet to us, ARP target another host", with({{32, kOther}}), &plain, false},
        {"Ethernet to another host, ARP target us", with({{0, kOther}}), &plain, false},
        {"to another address of this host", with({{38, {192, 0, 2, 9}}}), &plain, false},
        {"gratuitous broadcast", with({{0, kBroadcast}, {32, kBroadcast}, {38, {192, 0, 2, 7}}}), &plain, false},
        {"gratuitous with an empty target", with({{0, kBroadcast}, {32, kZero}, {38, {192, 0, 2, 7}}}), &plain, false},
        // Detection probes come from 0.0.0.0 and are answered to it.
        {"detection answer", with({{38, {0, 0, 0, 0}}}), &detection, true},
        {"detection answer broadcast", with({{0, kBroadcast}, {38, {0, 0, 0, 0}}}), &detection, true},
        {"another prober's detection answer", with({{0, kOther}, {32, kOther}, {38, {0, 0, 0, 0}}}), &detection,
         false},
        {"detection, answer to an address", reply, &detection, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto hw = parse_exact(c.frame, *c.match);
        EXPECT_EQ(hw.has_value(), c.counts);
        if (hw && c.counts) {
            EXPECT_EQ(*hw, kPeer);
        }
    }
}

TEST(NeighLoop, OneReplyPerReplierAndProbe) {
    const HardwareAddr second = {0x02, 0x00, 0x00, 0x00, 0x00, 0x08};
    struct Step {
        const HardwareAddr* from;
        std::uint32_t sent;
        bool counts;
    };
    const std::vector<std::pair<const char*, std::vector<Step>>> cases = {
        {"one answer per probe", {{&kPeer, 1, true}, {&kPeer, 2, true}, {&kPeer, 3, true}}},
        {"a duplicate", {{&kPeer, 1, true}, {&kPeer, 1, false}, {&kPeer, 2, true}, {&kPeer, 2, false}}},
        {"nothing sent yet", {{&kPeer, 0, false}}},
        // A late answer to the first probe and one to the second in one phase.
        {"late answers", {{&kPeer, 2, true}, {&kPeer, 2, true}, {&kPeer, 2, false}}},
        {"two owners of the address", {{&kPeer, 1, true}, {&second, 1, true}, {&second, 1, false}, {&kPeer, 2, true}}},
    };
    for (const auto& [label, steps] : cases) {
        SCOPED_TRACE(label);
        ReplyTally tally;
        for (std::size_t i = 0; i < steps.size(); ++i)
            EXPECT_EQ(take_reply(tally, *steps[i].from, steps[i].sent), steps[i].counts) << "step " << i;
    }
}

TEST(NeighLoop, DestinationLearnedForSixtySeconds) {
    const auto t0 = Clock::time_point{} + 1000s;
    EXPECT_EQ(choose_destination(std::nullopt, t0, t0), probekit::platform::BROADCAST_MAC);
    EXPECT_EQ(choose_destination(kPeer, t0, t0 + 1s), kPeer);
    EXPECT_EQ(choose_destination(kPeer, t0, t0 + 60s), kPeer);
    EXPECT_EQ(choose_destination(kPeer, t0, t0 + 60s + 1ns), probekit::platform::BROADCAST_MAC);
}

TEST(NeighLoop, DeadlineIsWholeSecondsBeyondTimeout) {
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

TEST(NeighOutput, Lines) {
    EXPECT_EQ(capture([](std::FILE* f) { print_banner(f, ip("192.168.1.20"), ip("0.0.0.0"), "enp3s0"); }),
              "NEIGHPROBE 192.168.1.20 from 0.0.0.0 enp3s0\n");
    EXPECT_EQ(capture([](std::FILE* f) { print_banner(f, ip("192.168.1.20"), ip("0.0.0.0"), "e\x1b]0;t\x07"); }),
              "NEIGHPROBE 192.168.1.20 from 0.0.0.0 e\\x1b]0;t\\x07\n");
    EXPECT_EQ(capture([](std::FILE* f) { print_reply(f, ip("192.0.2.7"), kOwn, round_trip_ms(1500us)); }),
              "Unicast reply from 192.0.2.7 [52:54:00:12:34:AB]  1.500ms\n");
    EXPECT_EQ(capture([](std::FILE* f) { print_reply(f, ip("192.0.2.7"), kOwn, round_trip_ms(2s + 3456789ns)); }),
              "Unicast reply from 192.0.2.7 [52:54:00:12:34:AB]  2003.457ms\n");
    EXPECT_EQ(capture([](std::FILE* f) { print_late_reply(f, ip("192.0.2.7"), kOwn); }),
              "Unicast reply from 192.0.2.7 [52:54:00:12:34:AB]  (late)\n");
    EXPECT_EQ(capture([](std::FILE* f) { print_summary(f, ProbeCounts{3, 4, 1}); }),
              "Sent 3 probes (1 broadcast(s)) \nReceived 4 response(s)\n");
}

/*
 * Checks how the neighbour prober handles received frames: which ARP replies count for an expected
 * sender and own addresses, how many replies from one hardware address are taken per probe sent,
 * which frames show an address in use during detection, and which command lines choose detection's
 * rule. Frames are built byte by byte or through build_arp_frame and parsed from exact-size
 * copies.
 */
#include <gtest/gtest.h>

#include "neighprobe/answer.hpp"
#include "platform/arp.hpp"

#include "fixture.hpp"

using namespace probekit::neighprobe;
using namespace neigh_test;
using probekit::test_support::capture;
using namespace std::chrono_literals;

namespace {

// An exact-size heap copy, so the sanitizer sees any read past the end.
std::optional<HardwareAddr> parse_exact(const std::vector<std::uint8_t>& bytes, const ReplyMatch& match) {
    // The copy owns the buffer behind the span, so it must live until parsing returns.
    const probekit::test_support::Exact copy(bytes);
    return parse_arp_reply(copy.span(), match);
}

}  // namespace

TEST(NeighParse, ArpReplies) {
    // The fields act as the expected sender IP, this interface's hardware address and this host's
    // IP, which a reply's target must carry.
    const ReplyMatch plain{ip("192.0.2.7"), kOwn, ip("192.0.2.1")};
    const ReplyMatch detection{ip("192.0.2.7"), kOwn, ip("0.0.0.0")};
    const std::vector<std::uint8_t> kOther = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
    const std::vector<std::uint8_t> kZero(6, 0);
    const auto reply = cat({kOwnBytes, kPeerBytes, kHead, kReply, kPeerBytes, {192, 0, 2, 7}, kOwnBytes, {192, 0, 2, 1}});
    // Overwrites bytes of a copy at the given offsets; each change must fit inside the 42 bytes.
    auto with = [&](std::initializer_list<std::pair<std::size_t, std::vector<std::uint8_t>>> changes) {
        auto copy = reply;
        for (const auto& [at, bytes] : changes)
            std::copy(bytes.begin(), bytes.end(), copy.begin() + static_cast<std::ptrdiff_t>(at));
        return copy;
    };
    auto first = [&](std::size_t n) { return std::vector<std::uint8_t>(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(n)); };
    auto padded = reply;
    // Zero padding to the minimum Ethernet frame size must not stop the reply from counting.
    padded.resize(60, 0);
    struct Case {
        const char* label;
        std::vector<std::uint8_t> frame;
        const ReplyMatch* match;
        bool counts;
    };
    // A reply counts only when it is complete, has the reply operation, comes from the expected
    // sender IP, uses IPv4-over-Ethernet types and lengths, and is aimed at this host both in the
    // Ethernet destination (or broadcast) and in the ARP target hardware address and IP; 41 bytes
    // is one short.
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
        // kPeer is compared only when a frame counted as expected, so a wrong acceptance is
        // reported once.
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
    // The second number is how many probes have been sent. The cases fit a rule where one replier
    // is taken at most that many times and each replier is counted apart, so nothing counts before
    // the first send.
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
        // A fresh tally per case, so counts from one case never carry into the next.
        ReplyTally tally;
        for (std::size_t i = 0; i < steps.size(); ++i)
            EXPECT_EQ(take_reply(tally, *steps[i].from, steps[i].sent), steps[i].counts) << "step " << i;
    }
}

// While detecting, whatever the address's owner sends tells that the address
// is in use, however it is addressed; nothing else does.
TEST(NeighParse, AddressInUse) {
    const probekit::platform::HardwareAddr kOther = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
    const probekit::platform::HardwareAddr kZeroHw{};
    const ReplyMatch detection{ip("192.0.2.7"), kOwn, ip("0.0.0.0")};
    const auto p = ip("192.0.2.7");
    const auto none = ip("0.0.0.0");
    // The sender hardware address also fills the Ethernet source, so each frame comes from the
    // address it claims.
    auto frame = [](const HardwareAddr& dst, std::uint16_t op, const HardwareAddr& sha, Ipv4Addr spa,
                    const HardwareAddr& tha, Ipv4Addr tpa) {
        const auto f = probekit::platform::build_arp_frame({dst, sha, op, sha, spa, tha, tpa});
        return std::vector<std::uint8_t>(f.begin(), f.end());
    };
    auto with = [](std::vector<std::uint8_t> bytes, std::size_t at, std::vector<std::uint8_t> field) {
        std::copy(field.begin(), field.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
        return bytes;
    };
    const auto& bcast = probekit::platform::BROADCAST_MAC;
    // A broadcast reply about the address itself, the base for the field changes below.
    const auto defence = frame(bcast, 2, kPeer, p, bcast, p);
    struct Case {
        const char* label;
        std::vector<std::uint8_t> frame;
        bool in_use;
    };
    // The owner's frame counts whether it asks or answers and whatever its target, but only with
    // operations 1 and 2 over IPv4 and Ethernet. Frames from a sender without the address, or from
    // this interface's own hardware address, never count.
    const std::vector<Case> cases = {
        {"the kernel's answer to the probe", frame(kOwn, 2, kPeer, p, kOwn, none), true},
        {"broadcast defence, target all-ones, the address", defence, true},
        {"broadcast defence, target all-ones, 0.0.0.0", frame(bcast, 2, kPeer, p, bcast, none), true},
        {"broadcast defence, target zero, the address", frame(bcast, 2, kPeer, p, kZeroHw, p), true},
        {"broadcast defence, target zero, 0.0.0.0", frame(bcast, 2, kPeer, p, kZeroHw, none), true},
        {"announcement", frame(bcast, 1, kPeer, p, kZeroHw, p), true},
        {"the owner asking for another host", frame(bcast, 1, kPeer, p, kZeroHw, ip("192.0.2.9")), true},
        {"the owner answering another host", frame(kOther, 2, kPeer, p, kOther, ip("192.0.2.9")), true},
        {"padded to 60 bytes", [&] { auto f = defence; f.resize(60, 0); return f; }(), true},
        {"another prober's probe for the address", frame(bcast, 1, kOther, none, kZeroHw, p), false},
        {"another host asking for the address", frame(bcast, 1, kOther, ip("192.0.2.9"), kZeroHw, p), false},
        {"a reply from another address", frame(kOwn, 2, kOther, ip("192.0.2.9"), kOwn, none), false},
        {"this interface's own hardware address", frame(bcast, 2, kOwn, p, bcast, p), false},
        {"operation 3", with(defence, 20, {0x00, 0x03}), false},
        {"operation 0x0101", with(defence, 20, {0x01, 0x01}), false},
        {"hardware type 6", with(defence, 14, {0x00, 0x06}), false},
        {"protocol IPv6", with(defence, 16, {0x86, 0xdd}), false},
        {"hardware length 8", with(defence, 18, {8}), false},
        {"IPv4 EtherType", with(defence, 12, {0x08, 0x00}), false},
        {"41 bytes", std::vector<std::uint8_t>(defence.begin(), defence.end() - 1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const probekit::test_support::Exact copy(c.frame);
        const auto hw = parse_answer(copy.span(), detection, AnswerRule::InUse);
        EXPECT_EQ(hw.has_value(), c.in_use);
        if (hw && c.in_use) {
            EXPECT_EQ(*hw, kPeer);
        }
        // Outside detection only replies to this prober count.
        const ReplyMatch plain{p, kOwn, ip("192.0.2.1")};
        EXPECT_FALSE(parse_answer(copy.span(), plain, AnswerRule::Reply).has_value());
    }
}

TEST(NeighParse, OnlyDetectionTakesTheOwnersFrames) {
    // Only -D selects InUse, alone or with -U; -U, -A and a bare target keep Reply.
    const std::vector<std::pair<std::vector<std::string>, AnswerRule>> cases = {
        {{"x"}, AnswerRule::Reply},
        {{"-U", "x"}, AnswerRule::Reply},
        {{"-A", "-I", "e", "x"}, AnswerRule::Reply},
        {{"-D", "x"}, AnswerRule::InUse},
        {{"-D", "-U", "x"}, AnswerRule::InUse},
    };
    for (const auto& [args, rule] : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        EXPECT_EQ(answer_rule(parsed(args)), rule);
    }
}

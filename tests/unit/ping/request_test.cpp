/*
 * Checks the echo-request pieces: the layout of default_payload, IcmpEchoRequest::make, and the
 * IPv4 and IPv6 packet builders. It verifies that each built packet checksums to zero and that a
 * configured pattern replaces the whole payload.
 */
#include "ping/request.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/checksum.hpp"
#include "test_support.hpp"

namespace {

using namespace probekit::ping;
using ByteVec = std::vector<std::uint8_t>;

// ---- requests -------------------------------------------------------------

TEST(DefaultPayload, SizesAndContents) {
    EXPECT_TRUE(default_payload(0).empty());
    // Payloads shorter than 8 bytes carry no time stamp, and byte i is 0x10 + i, so size 5 gives
    // 0x10 to 0x14 and size 7 ends in 0x16.
    EXPECT_EQ(default_payload(5), (ByteVec{0x10, 0x11, 0x12, 0x13, 0x14}));
    EXPECT_EQ(default_payload(7).back(), 0x16);

    for (std::size_t size : {8u, 56u, 300u}) {
        SCOPED_TRACE(size);
        auto before = std::chrono::system_clock::now();
        ByteVec p = default_payload(size);
        auto after = std::chrono::system_clock::now();
        ASSERT_EQ(p.size(), size);
        auto secs = [](auto t) {
            return static_cast<std::uint32_t>(
                std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
        };
        // The first four bytes hold the send time in whole seconds, most significant byte first,
        // so the time must fall between the clock readings taken around the call.
        std::uint32_t stamp = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
        EXPECT_GE(stamp, secs(before));
        EXPECT_LE(stamp, secs(after));
        EXPECT_EQ(p[4] | p[5] | p[6] | p[7], 0);
        // From byte 8 on, byte i is i + 8 truncated to a byte.
        for (std::size_t i = 8; i < size; ++i) ASSERT_EQ(p[i], static_cast<std::uint8_t>(i + 8)) << i;
    }
    ByteVec p56 = default_payload(56);
    EXPECT_EQ(p56[8], 0x10);
    EXPECT_EQ(p56[55], 0x3f);
    // Byte 248 holds 256 truncated to a byte, so the counter has wrapped to zero.
    EXPECT_EQ(default_payload(300)[248], 0x00);
}

TEST(IcmpEchoRequest, MakeAndBuild) {
    auto req = IcmpEchoRequest::make(0x1234, 0xabcd, 5);
    EXPECT_EQ(req.sequence, 0x1234);
    EXPECT_EQ(req.identifier, 0xabcd);
    EXPECT_EQ(req.payload, default_payload(5));

    PingConfig config;
    auto v4 = build_packet(req, config);
    // The two checksum bytes are copied from the packet itself, so this compares type, code,
    // identifier, sequence and payload; identifier and sequence go most significant byte first,
    // and make takes the sequence first.
    EXPECT_EQ(v4, (ByteVec{8, 0, v4[2], v4[3], 0xab, 0xcd, 0x12, 0x34, 0x10, 0x11, 0x12, 0x13, 0x14}));
    EXPECT_EQ(probekit::platform::internet_checksum(v4), 0);
    auto v6 = build_packet_V6(req, config);
    EXPECT_EQ(v6[0], 128);
    EXPECT_EQ(v6[1], 0);
    EXPECT_EQ(probekit::platform::internet_checksum(v6), 0);  // over the message alone

    auto empty = build_packet(IcmpEchoRequest::make(1, 2, 0), config);
    EXPECT_EQ(empty.size(), 8u);
    EXPECT_EQ(probekit::platform::internet_checksum(empty), 0);
}

struct PatternCase {
    ByteVec pattern;
    std::size_t size;
    ByteVec payload;
};

TEST(IcmpEchoRequest, PatternReplacesWholePayload) {
    const PatternCase cases[] = {
        {{0xab}, 5, {0xab, 0xab, 0xab, 0xab, 0xab}},
        {{1, 2, 3}, 8, {1, 2, 3, 1, 2, 3, 1, 2}},  // no time stamp left
        {{1, 2, 3}, 0, {}},
        {{9, 8, 7, 6, 5, 4, 3, 2, 1}, 4, {9, 8, 7, 6}},
    };
    for (const auto& c : cases) {
        PingConfig config;
        config.pattern = c.pattern;
        auto req = IcmpEchoRequest::make(3, 4, c.size);
        // Both builders must place the pattern identically after the 8-byte header.
        for (auto build : {&build_packet, &build_packet_V6}) {
            auto pkt = build(req, config);
            ByteVec payload(pkt.begin() + 8, pkt.end());
            EXPECT_EQ(payload, c.payload) << c.size;
            EXPECT_EQ(probekit::platform::internet_checksum(pkt), 0);
        }
    }
}

}  // namespace

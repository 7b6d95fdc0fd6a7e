// The parser of ICMP datagrams from pkhops's raw receiver. Every case is
// copied to an exact-size heap buffer so that the sanitizer sees any read past
// its end.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "hopscan/trace4.hpp"
#include "test_support.hpp"

using probekit::hopscan::parse_icmp4_answer;
using probekit::test_support::Exact;
using ByteVec = std::vector<std::uint8_t>;

TEST(HopIcmpAnswer, Cases) {
    // 20-byte header: TTL 250, protocol 1, source 192.0.2.1; then an ICMP header.
    auto datagram = [](std::uint8_t ihl, std::uint16_t total, std::uint8_t proto, ByteVec icmp) {
        // Byte 0 carries version 4 and the header length in 4-byte words, bytes 2 and 3 the
        // big-endian total length, byte 8 the TTL, byte 9 the protocol, bytes 12 to 15 the source
        // and 16 to 19 a destination.
        ByteVec d = {static_cast<std::uint8_t>(0x40 | ihl), 0, static_cast<std::uint8_t>(total >> 8),
                     static_cast<std::uint8_t>(total), 0, 0, 0, 0, 250, proto, 0, 0, 192, 0, 2, 1, 10, 1, 1, 2};
        d.insert(d.end(), icmp.begin(), icmp.end());
        return d;
    };
    struct Case {
        const char* label;
        ByteVec bytes;
        bool found;
        std::uint8_t type = 0, code = 0;
        // Expected message size: the bytes after the header, up to the smaller of the total length
        // and the datagram's real size.
        std::size_t message = 0;
    };
    const ByteVec te = {11, 0, 0xab, 0xcd, 0, 0, 0, 0};
    // With header length 6, the 24-byte header leaves 4 of the 28 bytes even though the total
    // length says 32. A total length of 23 leaves only 3 message bytes, fewer than the 4 needed,
    // so that case is rejected.
    const std::vector<Case> cases = {
        {"time exceeded", datagram(5, 28, 1, te), true, 11, 0, 8},
        {"port unreachable", datagram(5, 28, 1, {3, 3, 0, 0, 0, 0, 0, 0}), true, 3, 3, 8},
        {"bare four-byte header", datagram(5, 24, 1, {3, 1, 0, 0}), true, 3, 1, 4},
        {"total length cuts the message", datagram(5, 24, 1, te), true, 11, 0, 4},
        {"total length beyond the datagram", datagram(5, 60000, 1, te), true, 11, 0, 8},
        {"options before the message", datagram(6, 32, 1, {1, 1, 1, 1, 11, 0, 0, 0}), true, 11, 0, 4},
        {"not ICMP", datagram(5, 28, 17, te), false},
        {"total length below four message bytes", datagram(5, 23, 1, te), false},
        {"header length past the datagram", datagram(15, 28, 1, te), false},
        {"header length below twenty", datagram(2, 28, 1, te), false},
        {"header alone", datagram(5, 20, 1, {}), false},
        {"shorter than a header", ByteVec{0x45, 0, 0, 28, 0, 0, 0, 0, 64, 1}, false},
        {"empty", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Exact e(c.bytes);
        auto a = parse_icmp4_answer(e.span());
        // A wrong presence ends the test before the answer is dereferenced.
        ASSERT_EQ(a.has_value(), c.found);
        if (!a) continue;
        EXPECT_EQ(a->type, c.type);
        EXPECT_EQ(a->code, c.code);
        // TTL and source come from the fixed header bytes, so every found case expects the same
        // values.
        EXPECT_EQ(a->ttl, 250);
        EXPECT_EQ(a->source.to_string(), "192.0.2.1");
        EXPECT_EQ(a->message.size(), c.message);
    }
}

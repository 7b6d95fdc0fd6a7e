/*
 * Checks the Internet checksum against sums worked out by hand, and checks the ICMP echo builder
 * and checker. It also runs the IPv4 header readers over crafted datagrams. The datagram helper
 * fills every byte with its own index, so a view that starts or ends in the wrong place reads the
 * wrong values and points at the wrong address. The strict Ipv4Header::parse and read_ipv4_lenient
 * read the same datagrams, and wherever both accept one they must agree on the payload. The option
 * walk, the record-route builder and the ICMP field reader are checked on fixed byte strings.
 */
#include "platform/packet.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/checksum.hpp"
#include "platform/timestamp_option.hpp"
#include "test_support.hpp"

namespace {

using namespace probekit::platform;
using probekit::test_support::concat;
using probekit::test_support::Exact;
using ByteVec = std::vector<std::uint8_t>;

// A datagram of `size` bytes with the given IHL and total-length fields; the
// rest counts up so that misplaced views show.
ByteVec datagram(std::size_t size, std::uint8_t ihl, std::uint16_t total_length) {
    // Each byte starts as its own index, so in a datagram of at least 20 bytes the TTL byte reads
    // 8, the source begins with 12 and the destination ends with 19.
    ByteVec d(size);
    for (std::size_t i = 0; i < size; ++i) d[i] = static_cast<std::uint8_t>(i);
    // Version 4 goes in the high nibble and the IHL in the low one, so only IHL values up to 15
    // stay clear of the version bits.
    if (size > 0) d[0] = static_cast<std::uint8_t>(0x40 | ihl);
    if (size > 3) {
        d[2] = static_cast<std::uint8_t>(total_length >> 8);
        d[3] = static_cast<std::uint8_t>(total_length);
    }
    return d;
}

struct ChecksumCase {
    ByteVec data;
    std::uint16_t expected;
};

TEST(InternetChecksum, KnownSums) {
    // Worked sum for the eight-byte row: the words 0x0001, 0xf203, 0xf4f5 and 0xf6f7 add with
    // end-around carry to 0xddf2, whose complement is 0x220d. A trailing zero byte adds the word
    // 0x0000 and changes nothing.
    const ChecksumCase cases[] = {
        {{}, 0xffff},
        {{0x01}, 0xfeff},  // an odd last byte is the high byte of a word
        {{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, 0x220d},
        {{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7, 0x00}, 0x220d},
        {{0xff, 0xff, 0xff, 0xff}, 0x0000},
    };
    for (const auto& c : cases) EXPECT_EQ(internet_checksum(c.data), c.expected) << c.data.size();
}

TEST(InternetChecksum, HugeMessageDoesNotOverflow) {
    // 100001 words of 0xffff: ones' complement sum 0xffff, checksum 0; a
    // 32-bit accumulator wraps long before the end.
    ByteVec data(200002, 0xff);
    EXPECT_EQ(internet_checksum(data), 0x0000);
    // The last word becomes 0xfffe, so the folded sum is 0xfffe and its complement is 0x0001.
    data.back() = 0xfe;  // one word less by one
    EXPECT_EQ(internet_checksum(data), 0x0001);
}

TEST(InternetChecksum, BuiltEchoVerifies) {
    // The lengths include zero and odd sizes, so a built message also ends on a half word.
    for (std::size_t n : {0u, 1u, 7u, 56u, 1473u}) {
        ByteVec payload(n);
        for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i * 37 + 5);
        // Both the ICMPv4 and the ICMPv6 request are expected to verify under the plain sum over
        // the message alone.
        for (std::uint8_t type : {icmp::ECHO_REQUEST, icmpv6::ECHO_REQUEST}) {
            auto pkt = build_icmp_echo(type, 0xbeef, 0x0102, payload);
            ASSERT_EQ(pkt.size(), 8 + n);
            EXPECT_EQ(pkt[0], type);
            EXPECT_EQ(pkt[1], 0);
            EXPECT_EQ(pkt[4], 0xbe);
            EXPECT_EQ(pkt[5], 0xef);
            EXPECT_EQ(pkt[6], 0x01);
            EXPECT_EQ(pkt[7], 0x02);
            EXPECT_TRUE(std::equal(payload.begin(), payload.end(), pkt.begin() + 8));
            // Summing a message together with its checksum gives 0xffff.
            EXPECT_EQ(internet_checksum(pkt), 0) << n;
        }
    }
}

TEST(Checksum, IcmpChecksumHoldsOnlyForTheIntactWholeMessage) {
    ByteVec payload(37);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 11 + 3);
    const auto pkt = build_icmp_echo(icmp::ECHO_REPLY, 0x1234, 7, payload);
    EXPECT_TRUE(icmp_checksum_holds(pkt));
    // Any one flipped bit, in the header or the data, breaks it.
    for (std::size_t i = 0; i < pkt.size(); ++i) {
        auto bad = pkt;
        // Flipping one bit changes one 16-bit word and with it the ones' complement sum, so no
        // byte position may still verify.
        bad[i] ^= 0x10;
        EXPECT_FALSE(icmp_checksum_holds(bad)) << i;
    }
    // A message cut short is not the message the checksum was made over.
    EXPECT_FALSE(icmp_checksum_holds(std::span(pkt).first(pkt.size() - 2)));
    EXPECT_FALSE(icmp_checksum_holds({}));
    // All-zero data: the checksum is 0xffff, which is just as right.
    ByteVec zeros(8, 0);
    zeros[2] = zeros[3] = 0xff;
    EXPECT_TRUE(icmp_checksum_holds(zeros));
}

// One row per datagram. The options and payload columns are checked only when parses is true, and
// payload_offset counts from the start of the buffer.
struct HeaderCase {
    const char* what;
    std::size_t size;
    std::uint8_t ihl;
    std::uint16_t total_length;
    bool parses;
    std::size_t options_size;
    std::size_t payload_offset;
    std::size_t payload_size;
};

TEST(Ipv4Header, HostileDatagramsStayInsideTheBuffer) {
    // Options run from byte 20 to the header length or the buffer's end, whichever comes first.
    // The payload runs from the header length to the total length or the buffer's end, whichever
    // comes first. A total length at or below the header length leaves no payload, yet the last
    // row still reads 4 option bytes.
    const HeaderCase cases[] = {
        {"too short", 19, 5, 19, false, 0, 0, 0},
        {"empty", 0, 5, 0, false, 0, 0, 0},
        {"IHL below five", 40, 4, 40, false, 0, 0, 0},
        {"IHL zero", 40, 0, 40, false, 0, 0, 0},
        {"minimal", 28, 5, 28, true, 0, 20, 8},
        {"options", 32, 6, 32, true, 4, 24, 8},
        {"header only", 20, 5, 20, true, 0, 0, 0},
        {"IHL beyond the datagram", 24, 15, 24, true, 4, 0, 0},
        {"IHL exactly the datagram", 60, 15, 60, true, 40, 0, 0},
        {"total length larger than received", 28, 5, 0xffff, true, 0, 20, 8},
        {"total length inside the header", 28, 5, 10, true, 0, 0, 0},
        {"total length cuts the payload", 28, 5, 24, true, 0, 20, 4},
        {"total length zero", 60, 6, 0, true, 4, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Exact buf(datagram(c.size, c.ihl, c.total_length));
        auto h = Ipv4Header::parse(buf.span());
        ASSERT_EQ(h.has_value(), c.parses);
        if (!h) continue;
        EXPECT_EQ(h->options().size(), c.options_size);
        if (c.options_size) {
            // Views are compared by address, so options and payload must point into the received
            // buffer itself.
            EXPECT_EQ(h->options().data(), buf.data.get() + 20);
        }
        EXPECT_EQ(h->payload().size(), c.payload_size);
        if (c.payload_size) {
            EXPECT_EQ(h->payload().data(), buf.data.get() + c.payload_offset);
        }
        // The fixed fields are inside every datagram that parses.
        EXPECT_EQ(h->ttl(), buf.data[8]);
        EXPECT_EQ(h->source().octets[0], 12);
        EXPECT_EQ(h->destination().octets[3], 19);
    }
}

TEST(Ipv4Header, LenientReading) {
    struct Case {
        const char* what;
        std::size_t size;
        std::uint8_t ihl;
        std::uint16_t total_length;
        bool read;
        std::size_t payload_offset;
        std::size_t payload_size;
    };
    // Unlike the strict parse, an IHL below five is read. The payload starts after the 20 fixed
    // bytes and is the total length minus IHL times four, cut at the buffer's end. With IHL four,
    // 40 - 16 = 24 bytes are due from offset 20, but a 20-byte buffer leaves none.
    const Case cases[] = {
        {"too short", 19, 5, 19, false, 0, 0},
        {"empty", 0, 5, 0, false, 0, 0},
        {"minimal", 28, 5, 28, true, 20, 8},
        {"options", 32, 6, 32, true, 24, 8},
        {"header only", 20, 5, 20, true, 0, 0},
        {"IHL beyond the datagram", 24, 15, 24, true, 0, 0},
        {"total length larger than received", 28, 5, 0xffff, true, 20, 8},
        {"total length inside the header", 28, 5, 10, true, 0, 0},
        {"total length cuts the payload", 28, 5, 24, true, 20, 4},
        // Below five words: a bare header, and the payload still counts from
        // the stated length (40 - 12 = 28 bytes, cut at the end).
        {"IHL three", 48, 3, 40, true, 20, 28},
        {"IHL three, cut at the end", 40, 3, 48, true, 20, 20},
        {"IHL zero", 40, 0, 12, true, 20, 12},
        {"IHL zero, total length zero", 40, 0, 0, true, 0, 0},
        {"IHL four, header only", 20, 4, 40, true, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Exact buf(datagram(c.size, c.ihl, c.total_length));
        const auto ip = read_ipv4_lenient(buf.span());
        ASSERT_EQ(ip.has_value(), c.read);
        if (!ip) continue;
        // The header view is expected to cover the whole buffer, whatever the IHL and total length
        // say.
        EXPECT_EQ(ip->header.bytes.size(), c.size);
        EXPECT_EQ(ip->payload.size(), c.payload_size);
        if (c.payload_size) {
            EXPECT_EQ(ip->payload.data(), buf.data.get() + c.payload_offset);
        }
        // Where the validating view accepts the header, both read the same payload.
        if (auto strict = Ipv4Header::parse(buf.span())) {
            EXPECT_EQ(strict->payload().size(), ip->payload.size());
            if (!ip->payload.empty()) {
                EXPECT_EQ(strict->payload().data(), ip->payload.data());
            }
        }
    }
}

TEST(Ipv4OptionWalk, StepsBySizeRule) {
    // A one-byte option 1, then option 0x44 whose length 6 covers offsets 1 to 6, then option 7 at
    // offset 7 whose length byte claims 99.
    Exact buf(ByteVec{1, 0x44, 6, 5, 0, 0, 0, 7, 99});
    auto opts = walk_ipv4_options(buf.span());
    ASSERT_EQ(opts.size(), 3u);
    EXPECT_EQ(opts[0].number(), 1);
    // The bits above the number in 0x44 are dropped, so number() gives 4.
    EXPECT_EQ(opts[1].number(), 4);
    EXPECT_EQ(opts[1].offset, 1u);
    EXPECT_EQ(opts[1].size, 6u);
    EXPECT_EQ(opts[2].number(), 7);
    EXPECT_EQ(opts[2].offset, 7u);
    EXPECT_EQ(opts[2].size, 2u);  // claims 99, only two bytes left
}

TEST(OptionBuilders, RecordRoute) {
    // Expected bytes: a one-byte option 1 as padding, then option 7 with length 0x27 (39) and
    // pointer 4, filling the 40 option bytes that IHL 15 allows; the 36 address bytes stay zero.
    ByteVec rr = record_route_option();
    ByteVec expected_rr(40, 0);
    expected_rr[0] = 0x01;
    expected_rr[1] = 0x07;
    expected_rr[2] = 0x27;
    expected_rr[3] = 0x04;
    EXPECT_EQ(rr, expected_rr);
}

TEST(IcmpMessage, EchoFieldsOnlyWhenPresent) {
    Exact shorter(ByteVec{0, 0, 0});
    EXPECT_FALSE(IcmpMessage::parse(shorter.span()).has_value());
    Exact header(ByteVec{3, 1, 0, 0});
    auto h = IcmpMessage::parse(header.span());
    ASSERT_TRUE(h);
    EXPECT_EQ(h->type(), 3);
    EXPECT_EQ(h->code(), 1);
    // Four bytes yield a type and code but no identifier or sequence.
    EXPECT_FALSE(h->has_echo_fields());
    Exact echo(ByteVec{0, 0, 0, 0, 0x12, 0x34, 0xff, 0xfe});
    auto e = IcmpMessage::parse(echo.span());
    ASSERT_TRUE(e && e->has_echo_fields());
    EXPECT_EQ(e->identifier(), 0x1234);
    EXPECT_EQ(e->sequence(), 0xfffe);
}

}  // namespace

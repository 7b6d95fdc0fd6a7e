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
    ByteVec d(size);
    for (std::size_t i = 0; i < size; ++i) d[i] = static_cast<std::uint8_t>(i);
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
    data.back() = 0xfe;  // one word less by one
    EXPECT_EQ(internet_checksum(data), 0x0001);
}

TEST(InternetChecksum, BuiltEchoVerifies) {
    for (std::size_t n : {0u, 1u, 7u, 56u, 1473u}) {
        ByteVec payload(n);
        for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i * 37 + 5);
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

struct SuffixCase {
    const char* what;
    ByteVec area;
    ByteVec expected;
};

TEST(Ipv4OptionSuffixes, ReplyOptionForm) {
    ByteVec rr = record_route_option();
    ByteVec rr_tail(rr.begin() + 1, rr.end());
    ByteVec ts = timestamp_option(0, 40);
    const SuffixCase cases[] = {
        {"NOP and record route", rr, concat({rr, rr_tail})},
        {"single option filling the area", ts, ts},
        {"three NOPs", {1, 1, 1}, {1, 1, 1, 1, 1, 1}},
        {"END then NOP", {0, 1}, {0, 1, 1}},
        {"length byte missing", {1, 7}, {1, 7, 7}},
        {"length too small counts two bytes", {7, 0, 1}, {7, 0, 1, 1}},
        {"absurd length cut at the end", {1, 7, 200, 4, 9}, {1, 7, 200, 4, 9, 7, 200, 4, 9}},
        {"copied-flag bits do not matter for one-byte options", {0x81, 0x20, 1}, {0x81, 0x20, 1, 0x20, 1, 1}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Exact buf(c.area);
        EXPECT_EQ(ipv4_option_suffixes(buf.span()), c.expected);
    }
}

TEST(Ipv4OptionWalk, StepsBySizeRule) {
    Exact buf(ByteVec{1, 0x44, 6, 5, 0, 0, 0, 7, 99});
    auto opts = walk_ipv4_options(buf.span());
    ASSERT_EQ(opts.size(), 3u);
    EXPECT_EQ(opts[0].number(), 1);
    EXPECT_EQ(opts[1].number(), 4);
    EXPECT_EQ(opts[1].offset, 1u);
    EXPECT_EQ(opts[1].size, 6u);
    EXPECT_EQ(opts[2].number(), 7);
    EXPECT_EQ(opts[2].offset, 7u);
    EXPECT_EQ(opts[2].size, 2u);  // claims 99, only two bytes left
}

TEST(OptionBuilders, RecordRoute) {
    ByteVec rr = record_route_option();
    ByteVec expected_rr(40, 0);
    expected_rr[0] = 0x01;
    expected_rr[1] = 0x07;
    expected_rr[2] = 0x27;
    expected_rr[3] = 0x04;
    EXPECT_EQ(rr, expected_rr);
}

ByteVec rr_area(bool nop, std::uint8_t length, std::uint8_t pointer, std::initializer_list<std::uint32_t> slots,
                std::size_t area_size) {
    ByteVec a;
    if (nop) a.push_back(1);
    a.push_back(7);
    a.push_back(length);
    a.push_back(pointer);
    for (auto s : slots) {
        a.push_back(static_cast<std::uint8_t>(s >> 24));
        a.push_back(static_cast<std::uint8_t>(s >> 16));
        a.push_back(static_cast<std::uint8_t>(s >> 8));
        a.push_back(static_cast<std::uint8_t>(s));
    }
    a.resize(area_size, 0);
    return a;
}

constexpr std::uint32_t H1 = 0x0a000001, H2 = 0x0a000002, H3 = 0x0a000003;

struct ScanCase {
    const char* what;
    ByteVec area;
    bool nop, rr;
    std::vector<std::uint32_t> hops;
};

TEST(ScanRecordRoute, HopsAndMalformedOptions) {
    const ScanCase cases[] = {
        {"NOP form, two filled", rr_area(true, 39, 12, {H1, H2}, 40), true, true, {H1, H2}},
        {"no slot filled", rr_area(true, 39, 4, {H1}, 40), true, true, {}},
        {"pointer below four", rr_area(false, 39, 1, {H1}, 39), false, true, {}},
        {"zero slots skipped", rr_area(false, 39, 16, {H1, 0, H3}, 39), false, true, {H1, H3}},
        // The bytes after the option would read as a third hop if the pointer ruled.
        {"pointer past the length", concat({rr_area(false, 11, 40, {H1, H2}, 11), {0x0a, 0, 0, 9, 1, 1, 1, 1}}), false,
         true, {H1, H2}},
        {"length below a slot", rr_area(false, 6, 40, {H2}, 40), false, true, {}},
        {"length two, no pointer", {7, 2}, false, true, {}},
        {"length below two stops", {7, 1, 12, 10, 0, 0, 1}, false, false, {}},
        {"option past the end stops", rr_area(true, 39, 12, {H1, H2}, 12), true, false, {}},
        {"length byte missing", {1, 7}, true, false, {}},
        {"END does not end the walk", concat({{0, 0}, rr_area(false, 7, 8, {H1}, 7)}), false, true, {H1}},
        {"other options skipped", concat({{0x44, 4, 5, 0}, rr_area(false, 7, 8, {H2}, 7)}), false, true, {H2}},
        {"hops kept before garbage", concat({rr_area(false, 7, 8, {H3}, 7), {0x83, 60}}), false, true, {H3}},
        {"two route options", concat({rr_area(false, 7, 8, {H1}, 7), rr_area(false, 7, 8, {H2}, 7)}), false, true,
         {H1, H2}},
        {"empty", {}, false, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Exact buf(c.area);
        auto scan = scan_record_route(buf.span());
        EXPECT_EQ(scan.nop_seen, c.nop);
        EXPECT_EQ(scan.record_route_seen, c.rr);
        std::vector<std::uint32_t> hops;
        for (const auto& h : scan.hops) hops.push_back(h.to_u32());
        EXPECT_EQ(hops, c.hops);
    }
}

struct KeyCase {
    const char* what;
    ByteVec area;
    std::size_t offset, size;
};

TEST(RecordRouteKey, FromOffsetThree) {
    const KeyCase cases[] = {
        {"NOP form: length byte sets the size", rr_area(true, 39, 12, {H1, H2}, 40), 3, 35},
        {"route first: pointer sets the size", rr_area(false, 39, 12, {H1, H2}, 39), 3, 8},
        {"pointer four", rr_area(false, 39, 4, {}, 39), 0, 0},
        {"cut at the end", rr_area(false, 39, 200, {H1}, 39), 3, 36},
        {"too short for offset two", {1, 7}, 0, 0},
        {"nothing after offset two", {7, 3, 9}, 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Exact buf(c.area);
        auto key = record_route_key(buf.span());
        EXPECT_EQ(key.size(), c.size);
        if (c.size) {
            EXPECT_EQ(key.data(), buf.data.get() + c.offset);
        }
    }
}

TEST(IcmpMessage, EchoFieldsOnlyWhenPresent) {
    Exact shorter(ByteVec{0, 0, 0});
    EXPECT_FALSE(IcmpMessage::parse(shorter.span()).has_value());
    Exact header(ByteVec{3, 1, 0, 0});
    auto h = IcmpMessage::parse(header.span());
    ASSERT_TRUE(h);
    EXPECT_EQ(h->type(), 3);
    EXPECT_EQ(h->code(), 1);
    EXPECT_FALSE(h->has_echo_fields());
    Exact echo(ByteVec{0, 0, 0, 0, 0x12, 0x34, 0xff, 0xfe});
    auto e = IcmpMessage::parse(echo.span());
    ASSERT_TRUE(e && e->has_echo_fields());
    EXPECT_EQ(e->identifier(), 0x1234);
    EXPECT_EQ(e->sequence(), 0xfffe);
}

}  // namespace

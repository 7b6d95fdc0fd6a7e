/*
 * Table tests for three IPv4 option helpers: ipv4_option_suffixes, scan_record_route and
 * record_route_key. Each case is copied into an Exact buffer, so the span ends exactly where the
 * area ends. The expected values trace how each helper walks option boundaries, length bytes and
 * pointers. rr_area builds record route areas whose length and pointer bytes need not agree with
 * the slots, which is how the malformed cases are made.
 */
#include "ping/ip_options.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/packet.hpp"
#include "platform/timestamp_option.hpp"
#include "test_support.hpp"

namespace {

using namespace probekit::ping;
using probekit::platform::record_route_option;
using probekit::platform::timestamp_option;
using probekit::test_support::concat;
using probekit::test_support::Exact;
using ByteVec = std::vector<std::uint8_t>;

struct SuffixCase {
    const char* what;
    ByteVec area;
    ByteVec expected;
};

TEST(Ipv4OptionSuffixes, ReplyOptionForm) {
    ByteVec rr = record_route_option();
    ByteVec rr_tail(rr.begin() + 1, rr.end());
    ByteVec ts = timestamp_option(0, 40);
    // The expected output joins every suffix of the area that starts at an option boundary: for
    // {1, 1, 1} the walk stops at 0, 1 and 2, giving 3 + 2 + 1 bytes. END does not stop the walk,
    // and a length below two still steps two bytes, so {7, 0, 1} yields the suffixes at 0 and 2.
    // Only the low bits choose a one-byte option: 0x81 and 0x20 each step one byte, as 1 and 0 do.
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

// Lays out an optional NOP, type 7, the length and pointer bytes, then each slot as four
// big-endian bytes, zero-padded or cut to area_size; (true, 39, 12, {H1, H2}, 40) gives 1, 7, 39,
// 12, eight address bytes and 28 zeros.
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
    // Pointer 12 gives (12 − 4) / 4 = 2 hops and pointer 4 none. A pointer past the length byte is
    // bounded by the length: length 11 holds two slots. An option whose length runs past a 12-byte
    // area is not seen at all, while hops found before later garbage are kept.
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
    // The key starts at offset 3. Route first, the slots begin there and pointer 12 gives 12 − 4 =
    // 8 bytes. In the NOP form, length 39 gives 35. Pointer 200 is cut to the 39 − 3 = 36 bytes
    // left.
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
        // Only a non-empty key is checked to point into the buffer itself rather than into a copy.
        if (c.size) {
            EXPECT_EQ(key.data(), buf.data.get() + c.offset);
        }
    }
}

}  // namespace

/*
 * Exercises how skewmeter turns a datagram from the target into clock samples and judges whether
 * it answers the current request. Helpers build IPv4 datagrams sent from the target to us, with an
 * optional option area and, where needed, a valid ICMP checksum. decode chains decode_reply_packet
 * with decode_timestamp_option for each option, collecting the reply's sample before the options'.
 * Table tests then check samples, notes and error texts, reads under lying header lengths, word
 * splitting, the verdicts of judge, and the debug records a decode writes.
 */
#include "skewmeter/answer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/logging.hpp"
#include "platform/packet.hpp"
#include "platform/packet_build.hpp"
#include "test_support.hpp"

using namespace probekit::skewmeter;
using probekit::platform::Ipv4Addr;
using probekit::test_support::capture;
using probekit::test_support::concat;
using probekit::test_support::Exact;
using ByteVec = std::vector<std::uint8_t>;

namespace {

// SRC is our side and DST the target: datagram writes DST as the source and SRC as the
// destination, and read_datagram is told the bytes came from DST unless a Judge case names another
// sender.
const Ipv4Addr SRC{{10, 0, 1, 2}};
const Ipv4Addr DST{{10, 0, 2, 2}};

// The local receive time t4. With t1 1000, t2 1600 and t3 1610, the standard reply gives delta1
// 1600 - 1000 = 600, delta2 1030 - 1610 = -580 and rtt (1030 - 1000) - (1610 - 1600) = 20.
std::uint32_t at_1030() {
    return 1030;
}

// An IPv4 datagram from the target: header with the given options (padded to
// whole words), then the ICMP part; the total length covers everything.
ByteVec datagram(const ByteVec& options, const ByteVec& icmp, std::uint8_t protocol = 1) {
    // The option bytes are rounded up to whole words, so 3 option bytes give a 24-byte header and
    // 37 give 60.
    const std::size_t header = 20 + (options.size() + 3) / 4 * 4;
    ByteVec d(header + icmp.size(), 0);
    probekit::platform::write_ipv4_header(d, {.header_length = header,
                                              .total_length = static_cast<std::uint16_t>(d.size()),
                                              .protocol = protocol,
                                              .source = DST,
                                              .destination = SRC});
    std::copy(options.begin(), options.end(), d.begin() + 20);
    std::copy(icmp.begin(), icmp.end(), d.begin() + static_cast<std::ptrdiff_t>(header));
    return d;
}

// Each word goes out most significant byte first, as ICMP and option times travel, so 1000 becomes
// 0, 0, 3, 232.
ByteVec be32s(std::initializer_list<std::uint32_t> words) {
    ByteVec out;
    for (auto w : words) {
        out.push_back(static_cast<std::uint8_t>(w >> 24));
        out.push_back(static_cast<std::uint8_t>(w >> 16));
        out.push_back(static_cast<std::uint8_t>(w >> 8));
        out.push_back(static_cast<std::uint8_t>(w));
    }
    return out;
}

// A timestamp reply whose ICMP part is `length` bytes (the standard one is 20).
ByteVec timestamp_reply(std::size_t length, std::uint32_t t1, std::uint32_t t2, std::uint32_t t3,
                        std::uint16_t id = 0x1234, std::uint8_t type = 14) {
    // The ICMP part holds type, code, a zero checksum, the identifier and sequence 7, then t1, t2
    // and t3. Resizing to 12 drops t2 and t3, and resizing to 24 appends four zero bytes.
    ByteVec icmp = concat({{type, 0, 0, 0, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0, 7},
                           be32s({t1, t2, t3})});
    icmp.resize(length, 0);
    return icmp;
}

// The datagram with the checksum of its ICMP message (up to the total
// length) filled in, as a sender writes it.
ByteVec checksummed(ByteVec d) {
    // The payload's distance from d's start gives the ICMP offset, so the checksum lands correctly
    // after option areas of any size.
    const auto ip = probekit::platform::read_ipv4_lenient(d);
    const auto at = static_cast<std::size_t>(ip->payload.data() - d.data());
    probekit::platform::fill_icmp_checksum(std::span(d).subspan(at, ip->payload.size()));
    return d;
}

// What the run takes from a datagram: the reply's sample and then each
// option's, with the notes on options that could not be read.
struct Decoded {
    std::vector<Sample> samples;
    std::vector<OptionNote> notes;
};
// Works the way a run does. An error from decode_reply_packet becomes the failure; otherwise the
// reply's sample comes first, then each option adds its sample and note in option order. The
// exact-size copy makes any read past the end visible to the sanitizer.
probekit::platform::Result<Decoded> decode(const ByteVec& bytes, bool ip_timestamp) {
    const Exact exact(bytes);
    auto decoding = decode_reply_packet(read_datagram(exact.span(), DST), ip_timestamp, at_1030);
    if (!decoding) return probekit::platform::fail(std::move(decoding.error()));
    Decoded out;
    if (decoding->reply) out.samples.push_back(*decoding->reply);
    for (const auto option : decoding->options) {
        const OptionReading reading = decode_timestamp_option(option, at_1030);
        if (reading.sample) out.samples.push_back(*reading.sample);
        if (reading.note) out.notes.push_back(*reading.note);
    }
    return out;
}

// TooShort carries no flag, while an unknown-flag note carries the flag read from the option.
const OptionNote TOO_SHORT{.kind = OptionNote::Kind::TooShort};
OptionNote unknown_flag(std::uint8_t flag) {
    return {.kind = OptionNote::Kind::UnknownFlag, .flag = flag};
}

// An echo reply carrying the given option area.
ByteVec echo_reply_with(const ByteVec& options, std::uint16_t id = 0x1234) {
    // An echo reply (type 0) with sequence 3, so Judge awaits sequence 3 for it and 7 for
    // timestamp replies.
    return datagram(options, {0, 0, 0, 0, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0, 3});
}

// A prespecified-address option: 4 header bytes then (address, time) pairs;
// pointer 21 says the target stamped entry 2.
ByteVec ts_option(std::uint8_t flag, std::initializer_list<std::uint32_t> words, std::uint8_t length = 0,
                  std::uint8_t pointer = 21) {
    ByteVec body = be32s(words);
    // A length of 0 means it is derived as 4 plus the data, so six words give 28. An explicit
    // length or pointer lets a case mark different stamped entries: 13 means one, 21 two, 29
    // three.
    ByteVec opt = {0x44, length ? length : static_cast<std::uint8_t>(4 + body.size()), pointer, flag};
    return concat({opt, body});
}

}  // namespace

struct DecodeCase {
    const char* name;
    ByteVec datagram;
    bool ip_timestamp;
    std::vector<Sample> samples;
    std::string error;  // empty: samples
    std::vector<OptionNote> notes;
};

TEST(DecodeReplyPacket, Table) {
    // The third entry, at our address, is 0 in flag3_no_xmit and 1025 in flag3_xmit. Against t4
    // 1030 these give {600, -570, 30} and {600, 5, 30]: delta1 is 1600 - 1000, delta2 is 1030 -
    // 1600 without our stamp and 1030 - 1025 with it, and rtt is 1030 - 1000 both times.
    const ByteVec flag3_no_xmit = ts_option(3, {0x0a000102, 1000, 0x0a000202, 1600, 0x0a000102, 0});
    const ByteVec flag3_xmit = ts_option(3, {0x0a000102, 1000, 0x0a000202, 1600, 0x0a000102, 1025});
    ByteVec ip_ts_in_ts_mode = echo_reply_with(flag3_xmit);
    // Option mode leaves a standard timestamp reply unchanged. A wrong ICMP length is an error,
    // with 12 failing with a different text than 16 or 24. Runts, other protocols, 3-byte ICMP and
    // echo replies outside option mode give nothing and no error. In "two options" the flag-3
    // times 2, 4 and 6 give {4 - 2, 1030 - 6, 1030 - 2}.
    const DecodeCase cases[] = {
        {"standard reply", datagram({}, timestamp_reply(20, 1000, 1600, 1610)), false, {{600, -580, 20}}, "", {}},
        {"standard reply, option mode",
         datagram({}, timestamp_reply(20, 1000, 1600, 1610)),
         true,
         {{600, -580, 20}},
         "",
         {}},
        {"ICMP part of 12",
         datagram({}, timestamp_reply(12, 1000, 1600, 1610)),
         false,
         {},
         "Invalid payload length",
         {}},
        {"ICMP part of 16",
         datagram({}, timestamp_reply(16, 1000, 1600, 1610)),
         false,
         {},
         "could not convert slice to array",
         {}},
        {"ICMP part of 24",
         datagram({}, timestamp_reply(24, 1000, 1600, 1610)),
         false,
         {},
         "could not convert slice to array",
         {}},
        {"19 bytes", ByteVec(19, 0x45), true, {}, "", {}},
        {"not ICMP", datagram({}, timestamp_reply(20, 1, 2, 3), 17), false, {}, "", {}},
        {"ICMP of 3 bytes", datagram({}, {14, 0, 0}), false, {}, "", {}},
        {"echo reply", datagram({}, {0, 0, 0, 0, 0x12, 0x34, 0, 1}), false, {}, "", {}},
        {"flag 3, no stamp of ours", echo_reply_with(flag3_no_xmit), true, {{600, -570, 30}}, "", {}},
        {"flag 3 with our stamp", echo_reply_with(flag3_xmit), true, {{600, 5, 30}}, "", {}},
        {"options ignored in timestamp mode", ip_ts_in_ts_mode, false, {}, "", {}},
        // Options without a stamp of the target's give no sample, not a zero one.
        {"flag 0", echo_reply_with(ts_option(0, {1, 2, 3})), true, {}, "", {unknown_flag(0)}},
        {"flag 0xf", echo_reply_with(ts_option(15, {})), true, {}, "", {unknown_flag(15)}},
        {"flag 1", echo_reply_with(ts_option(1, {0x0a000202, 1600})), true, {}, "", {}},
        // Four data words fill a 20-byte option area: too few for three entries.
        {"flag 3 of 20 bytes", echo_reply_with(ts_option(3, {0x0a000102, 1000, 0x0a000202, 1600})), true, {}, "", {}},
        {"flag 3 the target did not stamp",
         echo_reply_with(ts_option(3, {0x0a000102, 1000, 0x0a000202, 0, 0x0a000102, 1025}, 0, 13)),
         true,
         {},
         "",
         {}},
        {"flag 3 stamped by both", echo_reply_with(ts_option(3, {0x0a000102, 1000, 0x0a000202, 1600, 0x0a000102, 1025}, 0, 29)),
         true, {{600, 5, 30}}, "", {}},
        // The option runs to the area's end: 3 bytes after the no-operation.
        {"option cut short",
         echo_reply_with({1, 1, 1, 1, 1, 0x44, 28, 5}),
         true,
         {},
         "",
         {TOO_SHORT}},
        // A timestamp reply with a timestamp option: both samples, reply first.
        {"reply and option",
         datagram(flag3_xmit, timestamp_reply(20, 1000, 1600, 1610)),
         true,
         {{600, -580, 20}, {600, 5, 30}},
         "",
         {}},
        // Two options, the second misaligned by a no-operation: its remainder
        // of three bytes is left out of the words.
        {"two options",
         echo_reply_with(concat({ts_option(1, {1}), {1}, ts_option(3, {1, 2, 3, 4, 5, 6})})),
         true,
         {{2, 1024, 1028}},
         "",
         {}},
        // Each option's note in option order: an unknown flag, then an option
        // that a no-operation leaves three bytes before the area's end.
        {"two notes", echo_reply_with(concat({ts_option(2, {1}), {1, 0x44, 3}})), true, {}, "",
         {unknown_flag(2), TOO_SHORT}},
    };
    // Error cases compare only the message. Success cases need samples and notes to match exactly,
    // order included.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = decode(c.datagram, c.ip_timestamp);
        if (c.error.empty()) {
            ASSERT_TRUE(result.has_value()) << result.error().message();
            EXPECT_EQ(result->samples, c.samples);
            EXPECT_EQ(result->notes, c.notes);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().message(), c.error);
        }
    }
}

TEST(DecodeReplyPacket, HeaderLengthsThatLie) {
    // Stated header longer than the datagram, total length shorter than the
    // header, header length below five words: never a read outside the bytes.
    ByteVec reply = datagram({}, timestamp_reply(20, 1000, 1600, 1610));
    struct Lie {
        std::uint8_t first;
        std::uint16_t total;
        std::size_t keep;
    };
    // Each lie sets the version/IHL byte, the total length and the kept size. resize fills grown
    // datagrams with 0x44, the timestamp option type, so any stray option read starts like a
    // timestamp option. For example, {0x46, 44, 21} claims 24 header bytes but keeps only 21.
    const Lie lies[] = {{0x4f, 40, 40}, {0x4f, 40, 30}, {0x45, 10, 40}, {0x45, 65535, 40}, {0x43, 40, 40},
                        {0x40, 0, 20},  {0x46, 44, 21}, {0x45, 24, 40}, {0x4f, 0xffff, 61}};
    for (const auto& lie : lies) {
        ByteVec d = reply;
        d[0] = lie.first;
        d[2] = static_cast<std::uint8_t>(lie.total >> 8);
        d[3] = static_cast<std::uint8_t>(lie.total);
        d.resize(lie.keep, 0x44);
        // The results are discarded: what is checked is that neither decode nor judge, in either
        // mode, reads outside the exact-size copy.
        for (bool mode : {false, true}) {
            (void)decode(d, mode);
            const Exact exact(d);
            (void)judge(read_datagram(exact.span(), DST), {.target = DST, .identifier = 0x1234, .sequence = 7,
                                                           .ip_timestamp = mode});
        }
    }
    // IHL 3 reads as no options: the ICMP part starts at 20 and carries 28 bytes.
    reply[0] = 0x43;
    reply[3] = 40 + 8;
    const Exact exact(reply);
    auto r = decode_timestamp_reply(read_datagram(exact.span(), DST), at_1030);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, (Sample{600, -580, 20}));
}

TEST(DecodeTimestampWords, WholeWordsOnly) {
    // The Exact temporary lives to the end of the full expression, which covers the call, and the
    // result is an owning vector.
    auto words = [](const ByteVec& bytes) { return decode_timestamp_words(Exact(bytes).span()); };
    EXPECT_EQ(words({}), std::vector<std::uint32_t>{});
    EXPECT_EQ(words({1, 2, 3}), std::vector<std::uint32_t>{});
    // Read big-endian, 0x0036EE80 is 3'600'000 and four 0xff bytes give 0xffffffff. A trailing
    // partial word is dropped, as the ninth byte is here and all three bytes are in the case
    // before.
    EXPECT_EQ(words({0, 0x36, 0xee, 0x80, 0xff, 0xff, 0xff, 0xff, 9}),
              (std::vector<std::uint32_t>{3'600'000, 0xffffffffu}));
}

TEST(Judge, OnlyTheCurrentRequestsIntactAnswerCounts) {
    const Ipv4Addr other{{10, 0, 2, 9}};
    // Sequence 7 for the timestamp reply, 3 for the echo reply.
    const ByteVec ts = checksummed(datagram({}, timestamp_reply(20, 1, 2, 3)));
    const ByteVec echo = checksummed(echo_reply_with(ts_option(3, {1, 2, 3, 4, 5, 6})));
    // One bit flipped in a time: the checksum no longer holds.
    ByteVec ts_flipped = ts;
    // Offset 20 + 16 is t3's first byte, so the flip changes a time rather than a header field.
    // echo's last byte is the low byte of its sequence.
    ts_flipped[20 + 16] ^= 0x10;
    ByteVec echo_flipped = echo;
    echo_flipped.back() ^= 1;
    // Bytes after the total length are no part of the message.
    ByteVec ts_padded = concat({ts, {0xff, 0xee}});
    ByteVec ts_cut = ts;
    ts_cut.pop_back();
    const Verdict F = Verdict::Foreign, D = Verdict::Damaged, A = Verdict::Answer;
    // A failed checksum or a cut-short message is Damaged even when the source or kind is wrong.
    // Datagrams that are not ICMP, or too short to judge, are Foreign without any checksum.
    // Identifier and sequence compare as whole 16-bit values, so 0x0107 differs from 7. Option
    // mode awaits echo replies and timestamp mode awaits timestamp replies. The ICMP length is not
    // judged, so lengths 12 and 24 still answer.
    const struct {
        const char* name;
        ByteVec d;
        Ipv4Addr from;
        std::uint16_t id;
        std::uint16_t sequence;
        bool ip_timestamp;
        Verdict verdict;
    } cases[] = {
        {"timestamp reply", ts, DST, 0x1234, 7, false, A},
        {"foreign identifier", ts, DST, 0x1235, 7, false, F},
        {"other source", ts, other, 0x1234, 7, false, F},
        {"earlier attempt's answer", ts, DST, 0x1234, 8, false, F},
        {"sequence differs in the high byte", ts, DST, 0x1234, 0x0107, false, F},
        {"echo reply without -o", echo, DST, 0x1234, 3, false, F},
        {"echo reply with -o", echo, DST, 0x1234, 3, true, A},
        {"echo reply, foreign identifier", echo, DST, 0x4321, 3, true, F},
        {"echo reply, earlier attempt", echo, DST, 0x1234, 4, true, F},
        // -o sends echo requests: a timestamp reply answers none of them.
        {"timestamp reply with -o", ts, DST, 0x1234, 7, true, F},
        {"timestamp request", checksummed(datagram({}, timestamp_reply(20, 1, 2, 3, 0x1234, 13))), DST, 0x1234, 7,
         false, F},
        {"short reply still answers", checksummed(datagram({}, timestamp_reply(12, 1, 2, 3))), DST, 0x1234, 7, false,
         A},
        {"long reply still answers", checksummed(datagram({}, timestamp_reply(24, 1, 2, 3))), DST, 0x1234, 7, false,
         A},
        {"no sequence", checksummed(datagram({}, {14, 0, 0, 0, 0x12, 0x34, 0})), DST, 0x1234, 7, false, F},
        {"not ICMP", datagram({}, timestamp_reply(20, 1, 2, 3), 6), DST, 0x1234, 7, false, F},
        {"19 bytes", ByteVec(19, 0), DST, 0x1234, 7, false, F},
        {"ICMP of 3 bytes", datagram({}, {14, 0, 0}), DST, 0x1234, 7, false, F},
        {"timestamp reply, bit flipped", ts_flipped, DST, 0x1234, 7, false, D},
        {"echo reply, bit flipped", echo_flipped, DST, 0x1234, 3, true, D},
        {"checksum left zero", datagram({}, timestamp_reply(20, 1, 2, 3)), DST, 0x1234, 7, false, D},
        // Damaged whatever it claims: its claims cannot be read.
        {"damaged, other source", ts_flipped, other, 0x1234, 7, false, D},
        {"damaged, other kind", ts_flipped, DST, 0x1234, 7, true, D},
        {"bytes past the total length", ts_padded, DST, 0x1234, 7, false, A},
        {"message cut short", ts_cut, DST, 0x1234, 7, false, D},
    };
    for (const auto& c : cases) {
        const Exact exact(c.d);
        const Awaited awaited{.target = DST, .identifier = c.id, .sequence = c.sequence, .ip_timestamp = c.ip_timestamp};
        EXPECT_EQ(judge(read_datagram(exact.span(), c.from), awaited), c.verdict) << c.name;
    }
}

// EXPECT_EXIT runs the block in a child, and the threadsafe style re-executes the test binary for
// it. The environment settings and logger setup therefore stay out of this process.
// normalise_log_heads rewrites the child's record heads so that they compare equal to reply_head.
TEST(DecodeReplyPacket, DebugRecords) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const ByteVec reply = datagram({}, timestamp_reply(20, 1000, 1600, 1610));
    const ByteVec option = echo_reply_with(ts_option(3, {0x0a000102, 1000, 0x0a000202, 1600, 0x0a000102, 0}));
    const std::string reply_head = "[T DEBUG src/skewmeter/answer.cpp:N] ";
    // The payload record lists the ICMP bytes after type, code and checksum: 18, 52 is identifier
    // 0x1234, 0, 7 is the sequence, then 3, 232 is 1000, 6, 64 is 1600 and 6, 74 is 1610. The
    // option words print as integers, with 167772418 being 0x0a000102.
    const std::string expected =
        reply_head + "is icmp packet\n" + reply_head +
        "icmp packet type: IcmpHeader { type: 14, code: 0, checksum: 0x0000 }\n" + reply_head + "is timestamp reply\n" +
        reply_head + "paylod: [18, 52, 0, 7, 0, 0, 3, 232, 0, 0, 6, 64, 0, 0, 6, 74]\n" + reply_head +
        "t1: 1000, t2: 1600, t3: 1610, t4: 1030\n" + reply_head + "delta1: 600, delta2: -580 rtt: 20\n" + reply_head +
        "is ip reply options: [Timestamp { length: 28, pointer: 21, overflow: 0, flag: 3, data: [10, 0, 1, "
        "2, 0, 0, 3, 232, 10, 0, 2, 2, 0, 0, 6, 64, 10, 0, 1, 2, 0, 0, 0, 0] }]\n" +
        reply_head + "Timestamp Option:\n" + reply_head + "  Length: 28 bytes\n" + reply_head + "  Pointer: 21\n" +
        reply_head + "  Flags: Overflow=0, Flag=0x3\n" + reply_head +
        "Timestamp: [167772418, 1000, 167772674, 1600, 167772418, 0] \n" + reply_head +
        "  Origin Timestamp: 1000 ms\n" + reply_head + "  Receive Timestamp: 1600 ms\n" + reply_head +
        "  Transmit Timestamp: 0 ms\n" + reply_head + "  Local Timestamp: 1030 ms\n";
    // The child calls decode_timestamp_reply and decode_timestamp_option directly, not
    // decode_reply_packet. std::_Exit ends the child with code 0 without running exit handlers.
    EXPECT_EXIT(
        {
            ::setenv("PROBEKIT_LOG", "probekit::skewmeter=debug", 1);
            ::setenv("PROBEKIT_LOG_STYLE", "never", 1);
            probekit::common::logging::init_logger();
            (void)decode_timestamp_reply(read_datagram(Exact(reply).span(), DST), at_1030);
            const Exact exact_option(option);
            for (const auto bytes : timestamp_options(read_datagram(exact_option.span(), DST)))
                (void)decode_timestamp_option(bytes, at_1030);
            std::_Exit(0);
        },
        testing::ExitedWithCode(0),
        testing::ResultOf(probekit::test_support::normalise_log_heads, testing::Eq(expected)));
}

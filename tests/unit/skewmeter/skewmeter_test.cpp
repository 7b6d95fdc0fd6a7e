/*
 * Unit tests for skewmeter's self-contained pieces, gathered in one file. They cover command-line
 * parsing, the time-of-day clock, request building, decoding replies into Samples, matching a
 * reply to the current request, the summary arithmetic and text, choosing a source address, and
 * the debug log of decoding. Helpers in the anonymous namespace build datagrams from the target
 * DST to SRC. datagram wraps an ICMP part in a header whose options are padded to whole words;
 * timestamp_reply and echo_reply_with shape the ICMP part; ts_option builds a timestamp option.
 * Decoding always runs with at_1030, so the local receive time t4 is fixed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <net/if.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/logging.hpp"
#include "platform/bytes.hpp"
#include "platform/checksum.hpp"
#include "platform/packet_build.hpp"
#include "skewmeter/config.hpp"
#include "skewmeter/packets.hpp"
#include "skewmeter/run.hpp"
#include "test_support.hpp"

namespace cli = probekit::platform::cli;
using namespace probekit::skewmeter;
using probekit::platform::internet_checksum;
using probekit::platform::Ipv4Addr;
using probekit::test_support::capture;
using probekit::test_support::concat;
using probekit::test_support::Exact;
using probekit::test_support::expect_outcome;
using ByteVec = std::vector<std::uint8_t>;

namespace {

// DST plays the target that sends the replies and SRC the local host; datagram writes them as
// source and destination.
const Ipv4Addr SRC{{10, 0, 1, 2}};
const Ipv4Addr DST{{10, 0, 2, 2}};

// Clock callback for building requests: 3,600,000 ms is 01:00:00.
std::uint32_t at_one_am() {
    return 3'600'000;
}
// The local time t4 in every decode case. With t1 = 1000, a reply received at 1030 has taken 30 ms
// in all.
std::uint32_t at_1030() {
    return 1030;
}

// An IPv4 datagram from the target: header with the given options (padded to
// whole words), then the ICMP part; the total length covers everything.
ByteVec datagram(const ByteVec& options, const ByteVec& icmp, std::uint8_t protocol = 1) {
    // Options are rounded up to whole 4-byte words: 5 option bytes become 8, giving a 28-byte
    // header.
    const std::size_t header = 20 + (options.size() + 3) / 4 * 4;
    // The buffer starts zeroed, so padding after the options stays zero.
    ByteVec d(header + icmp.size(), 0);
    probekit::platform::write_ipv4_header(d, {.header_length = header,
                                              .total_length = static_cast<std::uint16_t>(d.size()),
                                              .protocol = protocol,
                                              .source = DST,
                                              .destination = SRC});
    // Options go right after the fixed 20 bytes, while the ICMP part starts at the padded header
    // length, not right after the raw option bytes.
    std::copy(options.begin(), options.end(), d.begin() + 20);
    std::copy(icmp.begin(), icmp.end(), d.begin() + static_cast<std::ptrdiff_t>(header));
    return d;
}

// Each word is written big-endian, most significant byte first: 1000 becomes 0, 0, 3, 232.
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
    // Head bytes are type, code 0, a checksum left at zero, the identifier high byte first, and
    // sequence 7; the originate, receive and transmit times follow.
    ByteVec icmp = concat({{type, 0, 0, 0, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0, 7},
                           be32s({t1, t2, t3})});
    // resize either cuts the ICMP part short (12 or 16 bytes drop times) or pads it with zeros (24
    // bytes).
    icmp.resize(length, 0);
    return icmp;
}

// An echo reply carrying the given option area.
ByteVec echo_reply_with(const ByteVec& options, std::uint16_t id = 0x1234) {
    // Echo reply: type 0, zero checksum, the identifier, and sequence 3.
    return datagram(options, {0, 0, 0, 0, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0, 3});
}

// A prespecified-address option: 4 header bytes then (address, time) pairs;
// pointer 21 says the target stamped entry 2.
ByteVec ts_option(std::uint8_t flag, std::initializer_list<std::uint32_t> words, std::uint8_t length = 0,
                  std::uint8_t pointer = 21) {
    ByteVec body = be32s(words);
    // A length of 0 means the length is computed as 4 header bytes plus the words, so six words
    // give 28. A nonzero length is written as given and may disagree with the body.
    ByteVec opt = {0x44, length ? length : static_cast<std::uint8_t>(4 + body.size()), pointer, flag};
    return concat({opt, body});
}

// Program path as argv[0]; the cases list only the words after it.
std::expected<SkewmeterConfig, cli::Outcome> parse(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/sbin/pkskew");
    return SkewmeterConfig::try_from_args(args);
}

const std::string kTry = "\n\nFor more information, try '--help'.\n";
const std::string kUsage = "\n\nUsage: pkskew [OPTIONS] <DESTINATION>\n\nFor more information, try '--help'.\n";

}  // namespace

// ---------------------------------------------------------------- command line

struct ConfigCase {
    std::vector<std::string> args;
    bool ip_timestamp;
    bool three_timestamps;
    std::string time_format;
};

TEST(SkewmeterConfig, OptionsAndTheirInteplay) {
    // Rows show that -1 alone also sets ip_timestamp, that -I wins over a later -T ctime with iso,
    // and that an attached -T value may follow the destination.
    const ConfigCase cases[] = {
        {{"h"}, false, false, "ctime"},
        {{"-o", "h"}, true, false, "ctime"},
        {{"-1", "h"}, true, true, "ctime"},
        {{"-o1", "h"}, true, true, "ctime"},
        {{"-T", "iso", "h"}, false, false, "iso"},
        {{"-I", "-T", "ctime", "h"}, false, false, "iso"},
        {{"h", "-Tctime"}, false, false, "ctime"},
    };
    for (const auto& c : cases) {
        auto r = parse(c.args);
        // The ASSERT ends the case before r is dereferenced; the refusal text is printed to show
        // why parsing failed.
        ASSERT_TRUE(r.has_value()) << ::testing::PrintToString(c.args) << (r ? "" : r.error().text);
        EXPECT_EQ(r->destination, "h");
        EXPECT_EQ(r->ip_timestamp, c.ip_timestamp) << ::testing::PrintToString(c.args);
        EXPECT_EQ(r->three_timestamps, c.three_timestamps) << ::testing::PrintToString(c.args);
        EXPECT_EQ(r->time_format, c.time_format) << ::testing::PrintToString(c.args);
    }
}

struct OutcomeCase {
    std::vector<std::string> args;
    std::string text;
    int status;
};

TEST(SkewmeterConfig, RefusalsAndAnswers) {
    const std::vector<OutcomeCase> cases = {
        {{"-V"}, "pkskew from probekit 1.0.0\n", 0},
        {{}, "error: the following required arguments were not provided:\n  <DESTINATION>" + kUsage, 2},
        {{"-T", "utc", "h"},
         "error: invalid value 'utc' for '-T <TIME_FORMAT>'\n  [possible values: ctime, iso]" + kTry,
         2},
        {{"--time-format=iso", "h"}, "error: unexpected argument '--time-format' found" + kUsage, 2},
        {{"-o", "-o", "h"}, "error: the argument '-o' cannot be used multiple times" + kUsage, 2},
    };
    // The version answer (status 0) goes to standard output, and each refusal (status 2) to
    // standard error.
    for (const auto& c : cases)
        expect_outcome(parse(c.args), c.text, c.status == 0 ? cli::Stream::Stdout : cli::Stream::Stderr, c.status,
                       ::testing::PrintToString(c.args));
}

TEST(SkewmeterConfig, HelpShowsTheTimeFormats) {
    auto r = parse({"-h"});
    ASSERT_FALSE(r.has_value());
    // Help is reported on the error side with status 0; only its -T line is pinned.
    EXPECT_EQ(r.error().status, 0);
    EXPECT_NE(r.error().text.find("  -T <TIME_FORMAT>  Specify display time format, ctime is the default "
                                  "[default: ctime] [possible values: ctime, iso]\n"),
              std::string::npos)
        << r.error().text;
}

// ---------------------------------------------------------------- time of day

TEST(MsOfDay, WrapsAtMidnightAndTruncates) {
    using std::chrono::nanoseconds;
    using std::chrono::system_clock;
    // Nanoseconds since the epoch against the millisecond of the day: wrapping every 86,400,000 ms
    // and truncating, so 20,000 days plus 1.5 ms give 1, and −5 ns gives 0.
    const struct {
        std::int64_t ns;
        std::uint32_t ms;
    } cases[] = {
        {0, 0},
        {999'999, 0},
        {3'600'000'999'999, 3'600'000},
        {86'399'999'000'000, 86'399'999},
        {86'400'000'000'000, 0},
        {20'000LL * 86'400'000'000'000 + 1'500'000, 1},
        {-5, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ms_of_day(std::chrono::duration_cast<system_clock::duration>(nanoseconds(c.ns))), c.ms) << c.ns;
    // The live clock can only be checked for range.
    EXPECT_LT(ms_since_midnight(), 86'400'000u);
}

// ---------------------------------------------------------------- requests

TEST(Requests, IcmpTimestampRequestBytes) {
    // at_one_am fixes the originate time, and the ICMP checksum bytes are taken from pkt itself,
    // then verified by the sum below.
    const ByteVec pkt = build_icmp_timestamp_packet(SRC, DST, 0x1234, 7, at_one_am);
    // clang-format off
    const ByteVec expected = {
        0x45, 0, 0, 40, 0, 0, 0, 0, 64, 1, 0, 0, 10, 0, 1, 2, 10, 0, 2, 2,  // checksum left to the kernel
        13, 0, pkt[22], pkt[23], 0x12, 0x34, 0, 7, 0x00, 0x36, 0xEE, 0x80,   // originate 3,600,000
        0, 0, 0, 0, 0, 0, 0, 0,
    };
    // clang-format on
    EXPECT_EQ(pkt, expected);
    EXPECT_EQ(internet_checksum(Bytes(pkt).subspan(20)), 0);  // sums to 0xffff with the field
}

TEST(Requests, IpTimestampRequestBytesBothSizes) {
    for (bool three : {false, true}) {
        SCOPED_TRACE(three);
        // Both sizes share a 56-byte IP header; only the option length and the zero tail of the
        // echo request differ: 36 + 40 or 28 + 40 bytes in all.
        const ByteVec pkt = build_ip_timestamp_packet(SRC, DST, 0x1234, 7, three, at_one_am);
        const std::uint8_t length = three ? 28 : 36;
        ASSERT_EQ(pkt.size(), length + 40u);
        const ByteVec header = {0x4E, 0, 0, static_cast<std::uint8_t>(length + 40), 0, 0, 0, 0, 64, 1};
        EXPECT_EQ(ByteVec(pkt.begin(), pkt.begin() + 10), header);
        // This header's checksum is filled in, unlike the timestamp request's, so the first 56
        // bytes sum to zero.
        EXPECT_EQ(internet_checksum(Bytes(pkt).first(56)), 0);
        // clang-format off
        ByteVec option = {0x44, length, 13, 0x03,
                          10, 0, 1, 2, 0x00, 0x36, 0xEE, 0x80,
                          10, 0, 2, 2, 0, 0, 0, 0,
                          10, 0, 1, 2, 0, 0, 0, 0};
        // clang-format on
        option.resize(36, 0);  // entry 4 or end-of-list bytes: zero either way
        // Pointer 13 shows one entry used, SRC with originate 3,600,000; the entries for DST and
        // SRC again follow with zero times.
        EXPECT_EQ(ByteVec(pkt.begin() + 20, pkt.begin() + 56), option);
        EXPECT_EQ(ByteVec(pkt.begin() + 12, pkt.begin() + 20), (ByteVec{10, 0, 1, 2, 10, 0, 2, 2}));
        const ByteVec icmp_head = {8, 0, pkt[58], pkt[59], 0x12, 0x34, 0, 7};
        EXPECT_EQ(ByteVec(pkt.begin() + 56, pkt.begin() + 64), icmp_head);
        // The echo request carries only zeros after its 8-byte head.
        EXPECT_EQ(ByteVec(pkt.begin() + 64, pkt.end()), ByteVec(three ? 4 : 12, 0));
        EXPECT_EQ(internet_checksum(Bytes(pkt).subspan(56)), 0);
    }
}

// ---------------------------------------------------------------- decoding

struct DecodeCase {
    const char* name;
    ByteVec datagram;
    bool ip_timestamp;
    // The samples expected, in order, when error is empty.
    std::vector<Sample> samples;
    std::string error;  // empty: samples
    // The exact text decode_reply_packet must write to its stream; empty when nothing is noted.
    std::string stderr_text;
};

TEST(DecodeReplyPacket, Table) {
    // Flag-3 options with three (address, time) entries: SRC at 1000, DST at 1600, then SRC at 0.
    // Decoded with t4 = 1030, this gives delta1 = 1600 − 1000 = 600. Because the third time is
    // zero, delta2 falls back to 1030 − 1600 = −570, and rtt = 1030 − 1000 = 30.
    const ByteVec flag3_no_xmit = ts_option(3, {0x0a000102, 1000, 0x0a000202, 1600, 0x0a000102, 0});
    // The same option, but SRC stamps 1025 last, so delta2 = 1030 − 1025 = 5 while delta1 and rtt
    // stay 600 and 30.
    const ByteVec flag3_xmit = ts_option(3, {0x0a000102, 1000, 0x0a000202, 1600, 0x0a000102, 1025});
    // Used with ip_timestamp false to show that options are then ignored.
    ByteVec ip_ts_in_ts_mode = echo_reply_with(flag3_xmit);
    // For the standard reply t1 = 1000, t2 = 1600, t3 = 1610 and t4 = 1030, so delta1 = t2 − t1 =
    // 600, delta2 = t4 − t3 = −580 and rtt = (t4 − t1) − (t3 − t2) = 20. Short, non-ICMP and echo
    // replies without -o give no samples and no error. Pointer 13 (target not yet stamped) gives
    // none, and pointer 29 behaves like 21.
    const DecodeCase cases[] = {
        {"standard reply", datagram({}, timestamp_reply(20, 1000, 1600, 1610)), false, {{600, -580, 20}}, "", ""},
        {"standard reply, option mode",
         datagram({}, timestamp_reply(20, 1000, 1600, 1610)),
         true,
         {{600, -580, 20}},
         "",
         ""},
        {"ICMP part of 12",
         datagram({}, timestamp_reply(12, 1000, 1600, 1610)),
         false,
         {},
         "Invalid payload length",
         ""},
        {"ICMP part of 16",
         datagram({}, timestamp_reply(16, 1000, 1600, 1610)),
         false,
         {},
         "could not convert slice to array",
         ""},
        {"ICMP part of 24",
         datagram({}, timestamp_reply(24, 1000, 1600, 1610)),
         false,
         {},
         "could not convert slice to array",
         ""},
        {"19 bytes", ByteVec(19, 0x45), true, {}, "", ""},
        {"not ICMP", datagram({}, timestamp_reply(20, 1, 2, 3), 17), false, {}, "", ""},
        {"ICMP of 3 bytes", datagram({}, {14, 0, 0}), false, {}, "", ""},
        {"echo reply", datagram({}, {0, 0, 0, 0, 0x12, 0x34, 0, 1}), false, {}, "", ""},
        {"flag 3, no stamp of ours", echo_reply_with(flag3_no_xmit), true, {{600, -570, 30}}, "", ""},
        {"flag 3 with our stamp", echo_reply_with(flag3_xmit), true, {{600, 5, 30}}, "", ""},
        {"options ignored in timestamp mode", ip_ts_in_ts_mode, false, {}, "", ""},
        // Options without a stamp of the target's give no sample, not a zero one.
        {"flag 0", echo_reply_with(ts_option(0, {1, 2, 3})), true, {}, "", "Unknown timestamp flag: 0x0\n"},
        {"flag 0xf", echo_reply_with(ts_option(15, {})), true, {}, "", "Unknown timestamp flag: 0xf\n"},
        {"flag 1", echo_reply_with(ts_option(1, {0x0a000202, 1600})), true, {}, "", ""},
        // Four data words fill a 20-byte option area: too few for three entries.
        {"flag 3 of 20 bytes", echo_reply_with(ts_option(3, {0x0a000102, 1000, 0x0a000202, 1600})), true, {}, "", ""},
        {"flag 3 the target did not stamp",
         echo_reply_with(ts_option(3, {0x0a000102, 1000, 0x0a000202, 0, 0x0a000102, 1025}, 0, 13)),
         true,
         {},
         "",
         ""},
        {"flag 3 stamped by both", echo_reply_with(ts_option(3, {0x0a000102, 1000, 0x0a000202, 1600, 0x0a000102, 1025}, 0, 29)),
         true, {{600, 5, 30}}, "", ""},
        // The option runs to the area's end: 3 bytes after the no-operation.
        {"option cut short",
         echo_reply_with({1, 1, 1, 1, 1, 0x44, 28, 5}),
         true,
         {},
         "",
         "Invalid timestamp option: too short\n"},
        // A timestamp reply with a timestamp option: both samples, reply first.
        {"reply and option",
         datagram(flag3_xmit, timestamp_reply(20, 1000, 1600, 1610)),
         true,
         {{600, -580, 20}, {600, 5, 30}},
         "",
         ""},
        // Two options, the second misaligned by a no-operation: its remainder
        // of three bytes is left out of the words.
        {"two options",
         echo_reply_with(concat({ts_option(1, {1}), {1}, ts_option(3, {1, 2, 3, 4, 5, 6})})),
         true,
         {{2, 1024, 1028}},
         "",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Exact exact(c.datagram);
        // Starts as an empty success; the capture lambda overwrites it with the decode result.
        probekit::platform::Result<std::vector<Sample>> result = std::vector<Sample>{};
        // Everything written to the stream is collected, so each note must appear exactly once per
        // case.
        const std::string err =
            capture([&](std::FILE* f) { result = decode_reply_packet(exact.span(), DST, c.ip_timestamp, at_1030, f); });
        // An empty error field expects success with these samples in order; otherwise only the
        // error message is compared.
        if (c.error.empty()) {
            ASSERT_TRUE(result.has_value()) << result.error().message();
            EXPECT_EQ(*result, c.samples);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().message(), c.error);
        }
        // The stream text is compared in both branches.
        EXPECT_EQ(err, c.stderr_text);
    }
}

TEST(DecodeReplyPacket, HeaderLengthsThatLie) {
    // Stated header longer than the datagram, total length shorter than the
    // header, header length below five words: never a read outside the bytes.
    ByteVec reply = datagram({}, timestamp_reply(20, 1000, 1600, 1610));
    // first replaces version and header length, total goes into bytes 2 and 3, and keep truncates
    // the datagram or extends it with 0x44 bytes.
    struct Lie {
        std::uint8_t first;
        std::uint16_t total;
        std::size_t keep;
    };
    // {0x4f, 40, 40} states a 60-byte header in 40 bytes, {0x40, 0, 20} states no header words and
    // no length, and {0x4f, 0xffff, 61} states 60 header bytes and 65535 in all with 61 present.
    const Lie lies[] = {{0x4f, 40, 40}, {0x4f, 40, 30}, {0x45, 10, 40}, {0x45, 65535, 40}, {0x43, 40, 40},
                        {0x40, 0, 20},  {0x46, 44, 21}, {0x45, 24, 40}, {0x4f, 0xffff, 61}};
    for (const auto& lie : lies) {
        ByteVec d = reply;
        d[0] = lie.first;
        d[2] = static_cast<std::uint8_t>(lie.total >> 8);
        d[3] = static_cast<std::uint8_t>(lie.total);
        d.resize(lie.keep, 0x44);
        // Option mode reads the option area as well, so each lie is tried in both modes.
        for (bool mode : {false, true}) {
            const Exact exact(d);
            // The result and the notes are discarded: the case only has to return.
            std::string err =
                capture([&](std::FILE* f) { (void)decode_reply_packet(exact.span(), DST, mode, at_1030, f); });
            (void)err;
        }
    }
    // IHL 3 reads as no options: the ICMP part starts at 20 and carries 28 bytes.
    reply[0] = 0x43;
    // reply holds 40 bytes, while the stated total is 48.
    reply[3] = 40 + 8;
    // decode_timestamp_reply is called directly on the whole datagram and still gives the standard
    // sample.
    auto r = decode_timestamp_reply(reply, at_1030);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, (Sample{600, -580, 20}));
}

// Only whole 4-byte groups become words: 3 bytes give none, and of 9 bytes the last one is
// dropped.
TEST(DecodeTimestampWords, WholeWordsOnly) {
    EXPECT_EQ(decode_timestamp_words(ByteVec{}), std::vector<std::uint32_t>{});
    EXPECT_EQ(decode_timestamp_words(ByteVec{1, 2, 3}), std::vector<std::uint32_t>{});
    // Words are read big-endian and unsigned, so four 0xff bytes stay 0xffffffff.
    EXPECT_EQ(decode_timestamp_words(ByteVec{0, 0x36, 0xee, 0x80, 0xff, 0xff, 0xff, 0xff, 9}),
              (std::vector<std::uint32_t>{3'600'000, 0xffffffffu}));
}

// ---------------------------------------------------------------- answers

TEST(IsAnswer, OnlyTheCurrentRequestsAnswerCounts) {
    // Differs from DST only in its last byte.
    const Ipv4Addr other{{10, 0, 2, 9}};
    // Sequence 7 for the timestamp reply, 3 for the echo reply.
    const ByteVec ts = datagram({}, timestamp_reply(20, 1, 2, 3));
    const ByteVec echo = echo_reply_with(ts_option(3, {1, 2, 3, 4, 5, 6}));
    // Each case gives the claimed sender, the identifier and sequence of the current request, and
    // the mode.
    const struct {
        const char* name;
        ByteVec d;
        Ipv4Addr from;
        std::uint16_t id;
        std::uint16_t sequence;
        bool ip_timestamp;
        bool answer;
    } cases[] = {
        {"timestamp reply", ts, DST, 0x1234, 7, false, true},
        {"foreign identifier", ts, DST, 0x1235, 7, false, false},
        {"other source", ts, other, 0x1234, 7, false, false},
        {"earlier attempt's answer", ts, DST, 0x1234, 8, false, false},
        {"sequence differs in the high byte", ts, DST, 0x1234, 0x0107, false, false},
        {"echo reply without -o", echo, DST, 0x1234, 3, false, false},
        {"echo reply with -o", echo, DST, 0x1234, 3, true, true},
        {"echo reply, foreign identifier", echo, DST, 0x4321, 3, true, false},
        {"echo reply, earlier attempt", echo, DST, 0x1234, 4, true, false},
        // -o sends echo requests: a timestamp reply answers none of them.
        {"timestamp reply with -o", ts, DST, 0x1234, 7, true, false},
        {"timestamp request", datagram({}, timestamp_reply(20, 1, 2, 3, 0x1234, 13)), DST, 0x1234, 7, false, false},
        {"short reply still answers", datagram({}, timestamp_reply(12, 1, 2, 3)), DST, 0x1234, 7, false, true},
        {"long reply still answers", datagram({}, timestamp_reply(24, 1, 2, 3)), DST, 0x1234, 7, false, true},
        {"no sequence", datagram({}, {14, 0, 0, 0, 0x12, 0x34, 0}), DST, 0x1234, 7, false, false},
        {"not ICMP", datagram({}, timestamp_reply(20, 1, 2, 3), 6), DST, 0x1234, 7, false, false},
        {"19 bytes", ByteVec(19, 0), DST, 0x1234, 7, false, false},
    };
    for (const auto& c : cases) {
        const Exact exact(c.d);
        // The cases show a match needs the sender to be DST, the identifier and the full 16-bit
        // sequence equal to the request's, and the reply type for the mode: timestamp reply
        // without -o, echo reply with it. The length is not checked here, so 12- and 24-byte
        // replies match and fail later in decoding.
        EXPECT_EQ(is_answer(exact.span(), c.from, DST, c.id, c.sequence, c.ip_timestamp), c.answer) << c.name;
    }
}

// ---------------------------------------------------------------- summary

namespace {

// SumResult for a fixed host with samples recorded in order; none means the unanswered case.
SumResult result_of(std::initializer_list<Sample> samples, std::string format = "ctime") {
    SumResult r;
    r.host_text = "192.0.2.1";
    r.time_format = std::move(format);
    for (const auto& s : samples) r.record(s);
    return r;
}

// Years since 1900 and months from 0 give 2025-01-02; tm_wday 4 prints Thu.
std::tm jan_2_2025(int hour, int min, int sec, long gmtoff = 0) {
    std::tm t{};
    t.tm_year = 125;
    t.tm_mon = 0;
    t.tm_mday = 2;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = sec;
    t.tm_wday = 4;
    t.tm_gmtoff = gmtoff;
    return t;
}

}  // namespace

TEST(Summary, Arithmetic) {
    // As the cases bear out, the expected Summary is mean rtt, rtt deviation, minimum rtt, mean
    // delta1 and mean delta2, all integers truncated toward zero.
    const struct {
        const char* name;
        SumResult r;
        Summary expected;
    } cases[] = {
        {"one sample", result_of({{600, -580, 20}}), {20, 0, 20, 600, -580}},
        {"deviation from the truncated mean", result_of({{0, 0, 1}, {0, 0, 2}}), {1, 1, 1, 0, 0}},
        {"truncation toward zero", result_of({{-1, -3, -1}, {-2, 0, -2}}), {-1, 1, -2, -1, -1}},
        {"zero sample lowers the minimum",
         result_of({{600, -580, 20}, {0, 0, 0}, {600, -580, 20}}),
         {13, 11, 0, 400, -386}},
        {"spread", result_of({{0, 0, 10}, {0, 0, 20}, {0, 0, 30}, {0, 0, 45}}), {26, 14, 10, 0, 0}},
    };
    // Worked example: rtts 20, 0 and 20 give a mean of 40/3 = 13; squared distances from 13 sum to
    // 49 + 169 + 49 = 267, and dividing by n − 1 = 2 gives about 133.5, root 11. delta2 −1160/3
    // truncates to −386. For 10, 20, 30 and 45 the mean is 26, the sum 669, 669 / 3 = 223, root
    // 14.
    for (const auto& c : cases) EXPECT_EQ(summarize(c.r), c.expected) << c.name;
}

TEST(Summary, ResultLines) {
    SumResult fifty = result_of({});
    for (int i = 0; i < 50; ++i) fifty.record({600, -580, 20});
    const std::tm t = jan_2_2025(3, 4, 5);
    // Fifty equal samples print mean 20, deviation 0 in brackets, then minimum 20; a leading
    // newline ends the row of dots.
    EXPECT_EQ(result_text(fifty, t), "\nhost=192.0.2.1 rtt=20(0)ms/20ms delta=600ms/-580ms Thu Jan  2 03:04:05 2025\n");
    fifty.time_format = "iso";
    EXPECT_EQ(result_text(fifty, t), "\nhost=192.0.2.1 rtt=20(0)ms/20ms delta=600ms/-580ms 2025-01-02T03:04:05+0000\n");
    // With no samples the line reports the host down instead.
    EXPECT_EQ(result_text(result_of({}), t), "skewmeter: 192.0.2.1 is down\n");
}

TEST(Summary, TimeFormatsAcrossADateBoundary) {
    // 23:59:59 at UTC−5; the iso offset is taken from tm_gmtoff, printing −0500.
    std::tm before = jan_2_2025(23, 59, 59, -5 * 3600);
    std::tm after{};
    after.tm_year = 125;
    after.tm_mon = 0;
    after.tm_mday = 3;
    after.tm_wday = 5;
    // Midnight of January 3 at UTC+5:30, printed +0530; hours, minutes and seconds stay zero.
    after.tm_gmtoff = 5 * 3600 + 30 * 60;
    EXPECT_EQ(format_local_time(before, "ctime"), "Thu Jan  2 23:59:59 2025");
    EXPECT_EQ(format_local_time(before, "iso"), "2025-01-02T23:59:59-0500");
    EXPECT_EQ(format_local_time(after, "ctime"), "Fri Jan  3 00:00:00 2025");
    EXPECT_EQ(format_local_time(after, "iso"), "2025-01-03T00:00:00+0530");
    // tm_gmtoff stays zero here, so iso shows +0000; tm_mon 11 is December.
    std::tm year_end{};
    year_end.tm_year = 124;
    year_end.tm_mon = 11;
    year_end.tm_mday = 31;
    year_end.tm_hour = 23;
    year_end.tm_min = 59;
    year_end.tm_sec = 59;
    year_end.tm_wday = 2;
    EXPECT_EQ(format_local_time(year_end, "ctime"), "Tue Dec 31 23:59:59 2024");
    EXPECT_EQ(format_local_time(year_end, "iso"), "2024-12-31T23:59:59+0000");
}

// ---------------------------------------------------------------- source address

TEST(ChooseSource, FirstRunningNonLoopbackWithIpv4) {
    using probekit::platform::IpAddr;
    using probekit::platform::Ipv6Addr;
    using probekit::platform::NetInterface;
    // An IPv6 address, which choose_source must pass over.
    const auto v6 = IpAddr(*Ipv6Addr::parse("fd00::1"));
    // lo fails for IFF_LOOPBACK, a0 lacks IFF_RUNNING, and a1 has only IPv6, so a2 is the first
    // interface that qualifies.
    const NetInterface lo{"lo", 1, IFF_UP | IFF_RUNNING | IFF_LOOPBACK, {}, {{IpAddr(Ipv4Addr{{127, 0, 0, 1}}), 8}}};
    const NetInterface down{"a0", 2, IFF_UP, {}, {{IpAddr(Ipv4Addr{{10, 0, 0, 1}}), 24}}};
    const NetInterface only_v6{"a1", 3, IFF_UP | IFF_RUNNING, {}, {{v6, 64}}};
    const NetInterface good{"a2",
                            4,
                            IFF_UP | IFF_RUNNING,
                            {},
                            {{v6, 64}, {IpAddr(Ipv4Addr{{10, 0, 2, 7}}), 24}, {IpAddr(Ipv4Addr{{10, 0, 3, 7}}), 24}}};
    // Of a2's addresses the first IPv4 one wins, skipping the IPv6 entry before it and the later
    // 10.0.3.7.
    EXPECT_EQ(choose_source({lo, down, only_v6, good}), (Ipv4Addr{{10, 0, 2, 7}}));
    // When no interface qualifies, or the list is empty, there is no source.
    EXPECT_EQ(choose_source({lo, down, only_v6}), std::nullopt);
    EXPECT_EQ(choose_source({}), std::nullopt);
}

// ---------------------------------------------------------------- debug records

TEST(DecodeReplyPacket, DebugRecords) {
    // The threadsafe style re-executes the test binary for the child, so the logger set up inside
    // EXPECT_EXIT stays in that process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const ByteVec reply = datagram({}, timestamp_reply(20, 1000, 1600, 1610));
    // Flag-3 option whose last time is zero, so the log shows Transmit Timestamp: 0 ms.
    const ByteVec option = echo_reply_with(ts_option(3, {0x0a000102, 1000, 0x0a000202, 1600, 0x0a000102, 0}));
    // As this head shows, normalise_log_heads reduces each record's time and line number to T and
    // N, so the rest of the text can be pinned.
    const std::string reply_head = "[T DEBUG src/skewmeter/packets.cpp:N] ";
    // The paylod list is the ICMP part after type, code and checksum, one byte per entry:
    // identifier 0x1234 as 18, 52, sequence 7, then 1000, 1600 and 1610 as four bytes each. The
    // Timestamp line prints the option's six words as plain integers.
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
    // The child exits 0 once both decoders have run, and its stderr must equal expected exactly,
    // so an extra or reordered record fails the test.
    EXPECT_EXIT(
        {
            ::setenv("PROBEKIT_LOG", "probekit::skewmeter=debug", 1);
            ::setenv("PROBEKIT_LOG_STYLE", "never", 1);
            probekit::common::logging::init_logger();
            (void)decode_timestamp_reply(reply, at_1030);
            (void)decode_timestamp_options(option, at_1030);
            std::_Exit(0);
        },
        testing::ExitedWithCode(0),
        testing::ResultOf(probekit::test_support::normalise_log_heads, testing::Eq(expected)));
}

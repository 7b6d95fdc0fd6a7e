/*
 * Tests the IPv4 ping engine in three parts. parse_icmp_reply classifies a single datagram. The
 * receive_icmp_reply family reads from a socket until an answer of the run arrives or the wait
 * ends. create_icmpv4_socket applies a PingConfig. Parsing tests build datagrams byte by byte with
 * datagram(), which writes a correct ICMP checksum unless told to damage it and lets ihl and
 * total_length lie. Receive tests push those datagrams through an AF_UNIX datagram socket pair,
 * and socket-creation tests need CAP_NET_RAW and stop early without it.
 */
#include "ping/ipv4_engine.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/bytes.hpp"
#include "platform/checksum.hpp"
#include "platform/packet.hpp"
#include "test_support.hpp"

namespace {

using probekit::ping::IcmpReply;
using probekit::ping::ParsedDatagram;
using probekit::ping::parse_icmp_reply;
using probekit::ping::ReceiveBuffer;
using probekit::ping::PingConfig;
using probekit::ping::PingRunState;
using probekit::ping::PmtuDisc;
using probekit::platform::Fd;
using probekit::platform::record_route_option;
using probekit::platform::Socket;
using Kind = probekit::ping::AnswerKind;
using ByteVec = std::vector<std::uint8_t>;

// The run's identifier; ID + 1 and ID + 7 stand for other programs.
constexpr std::uint16_t ID = 0x4242;
// The run's target, the source of the datagrams below.
const probekit::platform::Ipv4Addr TARGET{{10, 0, 2, 2}};
// A second destination: an error quoting our identifier but addressed here belongs to another run.
const probekit::platform::Ipv4Addr OTHER{{10, 0, 2, 3}};

// An IPv4 datagram as a raw socket hands it over. ihl and total_length are
// written as given, so a test can make them lie.
struct DatagramSpec {
    // Appended after the 20-byte header as given; by default ihl counts them in whole four-byte
    // words, so six bytes give ihl 6 and leave two bytes past the claimed header.
    ByteVec options{};
    ByteVec icmp{};
    int ihl = -1;           // -1: 5 + options / 4
    int total_length = -1;  // -1: the real length
    std::uint8_t ttl = 61;
    bool damaged = false;   // an ICMP checksum that does not hold; else a right one
};

// Only version and ihl, total length, TTL, protocol and the addresses are set; every other header
// byte stays zero. The ICMP checksum is written only when the ICMP part has its four-byte type,
// code and checksum fields, and total length is written last, big-endian at offset 2.
ByteVec datagram(const DatagramSpec& spec) {
    ByteVec out(20, 0);
    const int ihl = spec.ihl >= 0 ? spec.ihl : 5 + static_cast<int>(spec.options.size() / 4);
    out[0] = static_cast<std::uint8_t>(0x40 | (ihl & 0x0f));
    out[8] = spec.ttl;
    out[9] = IPPROTO_ICMP;
    out[12] = 10, out[13] = 0, out[14] = 2, out[15] = 2;  // source 10.0.2.2
    out[16] = 10, out[17] = 0, out[18] = 1, out[19] = 2;
    out.insert(out.end(), spec.options.begin(), spec.options.end());
    const std::size_t icmp_at = out.size();
    out.insert(out.end(), spec.icmp.begin(), spec.icmp.end());
    if (spec.icmp.size() >= 4) {
        auto icmp = std::span(out).subspan(icmp_at);
        probekit::platform::put_be16(icmp, 2, 0);
        // The sum is taken with the field zeroed, so storing it makes the message check out; XOR
        // 0x0100 breaks it by one bit.
        const auto sum = probekit::platform::internet_checksum(icmp);
        probekit::platform::put_be16(icmp, 2, static_cast<std::uint16_t>(spec.damaged ? sum ^ 0x0100 : sum));
    }
    const std::size_t total = spec.total_length >= 0 ? static_cast<std::size_t>(spec.total_length) : out.size();
    probekit::platform::put_be16(out, 2, static_cast<std::uint16_t>(total));
    return out;
}

// Payload bytes are 0xab after the eight-byte header; type, code and checksum start at zero and
// datagram() fills in the checksum. The default 56 bytes make 64 ICMP bytes, 84 with the IPv4
// header.
ByteVec echo_reply(std::uint16_t id, std::uint16_t seq, std::size_t payload = 56) {
    ByteVec m(8 + payload, 0xab);
    m[0] = 0, m[1] = 0, m[2] = 0, m[3] = 0;
    probekit::platform::put_be16(m, 4, id);
    probekit::platform::put_be16(m, 6, seq);
    return m;
}

// Zero-filled after the type, so any quote it seems to carry matches no request.
ByteVec icmp_of_type(std::uint8_t type, std::size_t length = 36) {
    ByteVec m(length, 0);
    m[0] = type;
    return m;
}

struct ErrorCase {
    const char* name;
    ByteVec bytes;
    std::string_view error;
};

TEST(ParseIcmpReply, MalformedAndErrorDatagramsGiveTheirFixedTexts) {
    // Worked sizes: ihl 4 claims 16 header bytes. ihl 15 claims 60 where only 32 or 26 bytes
    // arrived. Total length 22 leaves 2 bytes after the 20-byte header, and 26 leaves 6, short of
    // the 8 echo fields.
    const ErrorCase cases[] = {
        {"empty", {}, "Invalid IPv4 packet"},
        {"shorter than a header", ByteVec(19, 0x45), "Invalid IPv4 packet"},
        {"header length below 20", datagram({.icmp = echo_reply(ID, 1), .ihl = 4}), "Invalid IPv4 packet"},
        {"header alone", datagram({}), "Invalid ICMP packet"},
        {"three ICMP bytes", datagram({.icmp = {0, 0, 0}}), "Invalid ICMP packet"},
        {"header length beyond the datagram", datagram({.icmp = echo_reply(ID, 1, 12), .ihl = 15}),
         "Invalid ICMP packet"},
        {"options cut short by the datagram", datagram({.options = {1, 7, 39, 4, 0, 0}, .ihl = 15}),
         "Invalid ICMP packet"},
        {"total length shorter than the header", datagram({.icmp = echo_reply(ID, 1), .total_length = 12}),
         "Invalid ICMP packet"},
        {"total length leaves two ICMP bytes", datagram({.icmp = echo_reply(ID, 1), .total_length = 22}),
         "Invalid ICMP packet"},
        {"echo reply of seven bytes", datagram({.icmp = {0, 0, 0, 0, 0x42, 0x42, 0}}), "Invalid Echo Reply packet"},
        {"total length cuts the echo fields", datagram({.icmp = echo_reply(ID, 1), .total_length = 26}),
         "Invalid Echo Reply packet"},
        // Errors that quote nothing of ours are another program's.
        {"destination unreachable", datagram({.icmp = icmp_of_type(3)}), "Destination unreachable"},
        {"bare four-byte unreachable", datagram({.icmp = icmp_of_type(3, 4)}), "Destination unreachable"},
        {"time exceeded", datagram({.icmp = icmp_of_type(11)}), "Time exceeded"},
        {"parameter problem", datagram({.icmp = icmp_of_type(12)}), "Parameter problem"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An exact-size heap copy, so the sanitizer sees any read past the end.
        ByteVec bytes = c.bytes;
        auto parsed = parse_icmp_reply(bytes, ID, TARGET);
        // The table mixes both outcomes: foreign errors carry a report, malformed datagrams an
        // error text, and the kind picks which to check.
        if (parsed.kind == Kind::ForeignError) {
            EXPECT_EQ(parsed.report.name(), c.error);
            EXPECT_EQ(parsed.report.sender.to_string(), "10.0.2.2");
            // The type is the first ICMP byte, at offset 20, since every foreign case has a
            // five-word header.
            EXPECT_EQ(parsed.report.type, bytes[20]);
        } else {
            EXPECT_EQ(parsed.kind, Kind::Malformed);
            EXPECT_EQ(parsed.error, c.error);
        }
    }
}

// An ICMP error of type/code quoting an IPv4 datagram of protocol proto
// whose payload is inner, sent to destination, cut to keep bytes of the
// error message when given.
ByteVec icmp_error(std::uint8_t type, std::uint8_t code, const ByteVec& inner, std::uint8_t proto = IPPROTO_ICMP,
                   std::size_t keep = SIZE_MAX, const probekit::platform::Ipv4Addr& destination = TARGET) {
    ByteVec quoted = datagram({.icmp = inner, .ttl = 1});
    quoted[9] = proto;
    std::copy(quoted.begin() + 16, quoted.begin() + 20, quoted.begin() + 12);  // from us
    std::copy(destination.octets.begin(), destination.octets.end(), quoted.begin() + 16);
    // Type and code, then six zero bytes for the checksum and the unused word.
    ByteVec out = {type, code, 0, 0, 0, 0, 0, 0};
    out.insert(out.end(), quoted.begin(), quoted.end());
    // keep counts bytes of the error message, its own eight-byte header included.
    if (keep < out.size()) out.resize(keep);
    return out;
}

ByteVec echo_request(std::uint16_t id, std::uint16_t seq) {
    ByteVec m = echo_reply(id, seq);
    // Type 8 turns the reply layout into a request, keeping identifier and sequence.
    m[0] = 8;
    return m;
}

TEST(ParseIcmpReply, ErrorsCountOnlyWhenTheyQuoteOurRequest) {
    struct Case {
        const char* name;
        ByteVec icmp;
        Kind kind;
        std::optional<std::uint16_t> sequence;
    };
    // The cases pin down what must be quoted: 8 + 20 + 8 bytes still match, while one byte fewer
    // or a cut inside the quoted header makes the error foreign. The quote must also be an ICMP
    // echo request with our identifier sent to TARGET.
    const Case cases[] = {
        {"time exceeded, ours", icmp_error(11, 0, echo_request(ID, 7)), Kind::IcmpError, 7},
        {"unreachable, ours", icmp_error(3, 1, echo_request(ID, 65535)), Kind::IcmpError, 65535},
        {"parameter problem, ours", icmp_error(12, 0, echo_request(ID, 2)), Kind::IcmpError, 2},
        {"quote ends after the echo fields", icmp_error(11, 0, echo_request(ID, 7), IPPROTO_ICMP, 8 + 20 + 8),
         Kind::IcmpError, 7},
        {"quote cut inside the echo fields", icmp_error(11, 0, echo_request(ID, 7), IPPROTO_ICMP, 8 + 20 + 7),
         Kind::ForeignError, std::nullopt},
        {"quote cut inside the IPv4 header", icmp_error(11, 0, echo_request(ID, 7), IPPROTO_ICMP, 8 + 12),
         Kind::ForeignError, std::nullopt},
        {"another program's identifier", icmp_error(11, 0, echo_request(ID + 1, 7)), Kind::ForeignError,
         std::nullopt},
        {"a quoted echo reply", icmp_error(3, 3, echo_reply(ID, 7)), Kind::ForeignError, std::nullopt},
        {"a quoted UDP datagram", icmp_error(3, 3, echo_request(ID, 7), IPPROTO_UDP), Kind::ForeignError,
         std::nullopt},
        // Another run with the same identifier, pinging someone else.
        {"our identifier, another destination", icmp_error(11, 0, echo_request(ID, 7), IPPROTO_ICMP, SIZE_MAX, OTHER),
         Kind::ForeignError, std::nullopt},
        {"unreachable, another destination", icmp_error(3, 1, echo_request(ID, 7), IPPROTO_ICMP, SIZE_MAX, OTHER),
         Kind::ForeignError, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An exact-size heap copy, so the sanitizer sees any read past the end.
        const ByteVec bytes = datagram({.icmp = c.icmp});
        auto parsed = parse_icmp_reply(bytes, ID, TARGET);
        EXPECT_EQ(parsed.kind, c.kind);
        // A foreign error carries no sequence, so the optional is compared whole.
        EXPECT_EQ(parsed.report.sequence, c.sequence);
        EXPECT_EQ(parsed.report.type, c.icmp[0]);
    }
}

TEST(ParseIcmpReply, EchoReplyWithOurIdentifier) {
    // 20 header + 8 echo + 56 payload bytes give 84, and size counts the whole datagram, not only
    // the ICMP part.
    auto bytes = datagram({.icmp = echo_reply(ID, 513), .ttl = 63});
    ASSERT_EQ(bytes.size(), 84u);
    auto parsed = parse_icmp_reply(bytes, ID, TARGET);
    ASSERT_EQ(parsed.kind, Kind::Reply);
    EXPECT_EQ(parsed.reply.size, 84u);
    EXPECT_EQ(parsed.reply.sequence, 513);
    EXPECT_EQ(parsed.reply.ttl, 63);
    EXPECT_EQ(parsed.reply.source.to_string(), "10.0.2.2");
    // Without an options area, no options value is reported at all, not even an empty one.
    EXPECT_FALSE(parsed.reply.ip_options.has_value());
}

// The kernel hands a raw socket its copy before it checks the ICMP checksum.
TEST(ParseIcmpReply, DamagedMessagesAreNobodysWhateverTheyClaim) {
    // Each message is parsed both damaged and intact, so the checksum alone decides Damaged,
    // whatever the type or identifier.
    const ByteVec cases[] = {
        echo_reply(ID, 1),
        echo_reply(ID, 1, 0),
        icmp_error(11, 0, echo_request(ID, 7)),
        icmp_error(3, 1, echo_request(ID, 7)),
        echo_reply(ID + 1, 1),
        icmp_of_type(8),
    };
    for (const auto& icmp : cases) {
        SCOPED_TRACE(int{icmp[0]});
        const ByteVec bytes = datagram({.icmp = icmp, .damaged = true});
        EXPECT_EQ(parse_icmp_reply(bytes, ID, TARGET).kind, Kind::Damaged);
        const ByteVec intact = datagram({.icmp = icmp});
        EXPECT_NE(parse_icmp_reply(intact, ID, TARGET).kind, Kind::Damaged);
    }
}

TEST(ParseIcmpReply, TotalLengthBeyondTheDatagramReadsOnlyWhatArrived) {
    // The header claims 65535 bytes but only 28 arrived; the ICMP span stays at the 8 bytes that
    // are there.
    auto bytes = datagram({.icmp = echo_reply(ID, 9, 0), .total_length = 65535});
    auto parsed = parse_icmp_reply(bytes, ID, TARGET);
    ASSERT_EQ(parsed.kind, Kind::Reply);
    EXPECT_EQ(parsed.reply.sequence, 9);
    EXPECT_EQ(parsed.icmp.size(), 8u);
}

TEST(ParseIcmpReply, ForeignIdentifierAndOtherTypesAreSkipped) {
    auto foreign = datagram({.icmp = echo_reply(ID + 1, 1)});
    auto parsed = parse_icmp_reply(foreign, ID, TARGET);
    EXPECT_EQ(parsed.kind, Kind::ForeignIdentifier);
    // The identifier found is reported along with the kind.
    EXPECT_EQ(parsed.identifier, ID + 1);

    // Our own request, as a ping of a local address reads it first.
    auto own_request = echo_reply(ID, 1);
    own_request[0] = 8;
    auto request = datagram({.icmp = own_request});
    parsed = parse_icmp_reply(request, ID, TARGET);
    EXPECT_EQ(parsed.kind, Kind::OtherType);
    EXPECT_EQ(parsed.type, 8);

    // A 20-byte type-14 message is neither reply nor error and also comes back as OtherType.
    auto timestamp_reply = datagram({.icmp = icmp_of_type(14, 20)});
    EXPECT_EQ(parse_icmp_reply(timestamp_reply, ID, TARGET).kind, Kind::OtherType);
}

struct OptionCase {
    const char* name;
    ByteVec area;
    ByteVec expected;
};

TEST(ParseIcmpReply, OptionsComeBackAsSuffixesOfTheArea) {
    ByteVec rr = record_route_option();
    ByteVec rr_twice = rr;
    rr_twice.insert(rr_twice.end(), rr.begin() + 1, rr.end());  // the area, then its last 39 bytes

    // A 40-byte option filling the area: type 0x44 with length byte 40, so the walk takes a single
    // step.
    ByteVec ts(40, 0);
    ts[0] = 0x44, ts[1] = 40, ts[2] = 5, ts[3] = 1;

    // With {1, 1, 1, 7} the walk steps one byte per NOP and reaches the 7 at offset 3, which has
    // no length byte, giving suffixes of 4, 3, 2 and 1 bytes.
    const OptionCase cases[] = {
        {"no-operation then record route", rr, rr_twice},
        {"one option filling the area", ts, ts},
        // A length byte that claims more than the area stops at its end.
        {"length beyond the area", {7, 200, 4, 0}, {7, 200, 4, 0}},
        // A length byte below 2 still moves the walk on by two bytes.
        {"length below two", {7, 0, 1, 1}, {7, 0, 1, 1, 1, 1, 1}},
        {"option type in the last byte", {1, 1, 1, 7}, {1, 1, 1, 7, 1, 1, 7, 1, 7, 7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = datagram({.options = c.area, .icmp = echo_reply(ID, 2)});
        auto parsed = parse_icmp_reply(bytes, ID, TARGET);
        ASSERT_EQ(parsed.kind, Kind::Reply);
        ASSERT_TRUE(parsed.reply.ip_options.has_value());
        EXPECT_EQ(*parsed.reply.ip_options, c.expected);
        // Options count in size, which covers the whole datagram.
        EXPECT_EQ(parsed.reply.size, bytes.size());
    }
}

TEST(ParseIcmpReply, RandomBytesNeverReadOutOfBounds) {
    // A fixed seed, so every run feeds the same 101 × 200 inputs.
    std::mt19937 rng(1234);
    std::uniform_int_distribution<int> byte(0, 255);
    for (std::size_t length = 0; length <= 100; ++length) {
        for (int round = 0; round < 200; ++round) {
            ByteVec bytes(length);
            for (auto& b : bytes) b = static_cast<std::uint8_t>(byte(rng));
            // Steer half of them towards the interesting paths.
            if (length >= 20 && round % 2 == 0) {
                // Keeps the random ihl nibble but sets version 4, which leaves ihl free to fall
                // below five words or beyond the bytes.
                bytes[0] = static_cast<std::uint8_t>(0x40 | (bytes[0] & 0x0f));
                bytes[2] = 0;
                // Total length equals the real length, which fits in the low byte since length is
                // at most 100.
                bytes[3] = static_cast<std::uint8_t>(length);
                std::size_t ihl = std::size_t{bytes[0] & 0x0fu} * 4;
                // Every fourth round, a zero at offset ihl sets the ICMP type to echo reply, when
                // that offset lies inside the bytes.
                if (ihl < length && round % 4 == 0) bytes[ihl] = 0;
            }
            auto parsed = parse_icmp_reply(bytes, ID, TARGET);
            if (parsed.kind == Kind::Reply) {
                EXPECT_LE(parsed.reply.size, length);
                EXPECT_GE(parsed.icmp.size(), 8u);
            }
            // Whatever the kind, a non-empty ICMP span must lie wholly inside the input.
            if (!parsed.icmp.empty()) {
                EXPECT_GE(parsed.icmp.data(), bytes.data());
                EXPECT_LE(parsed.icmp.data() + parsed.icmp.size(), bytes.data() + bytes.size());
            }
        }
    }
}

// A datagram socket pair stands in for the raw socket: reception only reads
// whole datagrams, whatever their source.
struct SocketPair {
    Socket reader;
    Fd writer;

    SocketPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) != 0) ADD_FAILURE() << "socketpair";
        reader = Socket(Fd(fds[0]));
        writer = Fd(fds[1]);
    }
    // An ASSERT failure here only returns from push; the calling test goes on.
    void push(const ByteVec& bytes) {
        ASSERT_EQ(::send(writer.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }
};

// Reads SO_RCVTIMEO back as seconds plus microseconds; zero is the socket's setting for reads with
// no limit.
std::chrono::microseconds receive_limit(const Socket& s) {
    timeval tv{};
    socklen_t len = sizeof tv;
    EXPECT_EQ(::getsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
    return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
}

TEST(ReceiveIcmpReply, SkipsForeignRepliesAndOtherTypesUntilOurs) {
    SocketPair pair;
    auto own_request = echo_reply(ID, 1);
    own_request[0] = 8;
    pair.push(datagram({.icmp = own_request}));
    pair.push(datagram({.icmp = echo_reply(ID + 7, 1)}));
    // Only the third datagram is ours, so sequence 1 coming back shows the first two were read and
    // dropped.
    pair.push(datagram({.options = record_route_option(), .icmp = echo_reply(ID, 1)}));

    ReceiveBuffer buffer{};
    auto got = probekit::ping::receive_icmp_reply(pair.reader, ID, TARGET, buffer);
    const auto* reply = got.reply();
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->sequence, 1);
    // 20 header bytes + a 40-byte record route area + 64 ICMP bytes = 124.
    EXPECT_EQ(reply->size, 124u);
    EXPECT_TRUE(reply->ip_options.has_value());
    EXPECT_NE(reply->received_at, probekit::ping::Clock::time_point{});
}

TEST(ReceiveIcmpReply, OnlyErrorsAboutOurRequestsEndTheWait) {
    SocketPair pair;
    // All six datagrams wait in order; only the last, an error quoting our request of sequence 4,
    // ends the wait.
    pair.push(datagram({.icmp = icmp_of_type(11)}));                                 // quotes nothing
    pair.push(datagram({.icmp = icmp_error(3, 3, echo_request(ID, 1), IPPROTO_UDP)}));  // about UDP
    pair.push(datagram({.icmp = icmp_error(11, 0, echo_request(ID + 1, 1))}));         // another program's
    pair.push(ByteVec{0x45, 0});                                                     // runt
    pair.push(datagram({.icmp = {0, 0, 0, 0, 0x42}}));                               // short echo reply
    pair.push(datagram({.icmp = icmp_error(11, 0, echo_request(ID, 4))}));
    ReceiveBuffer buffer{};
    auto got = probekit::ping::receive_icmp_reply(pair.reader, ID, TARGET, buffer);
    const auto* report = got.icmp_error();
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->name(), "Time exceeded");
    EXPECT_EQ(report->sequence, 4);
}

TEST(ReceiveIcmpReply, DamagedAnswersNeitherEndNorCountInTheWait) {
    SocketPair pair;
    // The damaged ones come first, with the same sequence; TTL 60 marks the intact reply as the
    // one returned.
    pair.push(datagram({.icmp = icmp_error(11, 0, echo_request(ID, 4)), .damaged = true}));
    pair.push(datagram({.icmp = echo_reply(ID, 4), .damaged = true}));
    pair.push(datagram({.icmp = echo_reply(ID, 4), .ttl = 60}));
    ReceiveBuffer buffer{};
    auto got = probekit::ping::receive_icmp_reply(pair.reader, ID, TARGET, buffer);
    ASSERT_NE(got.reply(), nullptr);
    EXPECT_EQ(got.reply()->ttl, 60);

    // Nothing intact: the wait runs out.
    pair.push(datagram({.icmp = echo_reply(ID, 5), .damaged = true}));
    // The 50 ms wait ends with EAGAIN even though a datagram arrived, since a damaged one does not
    // count.
    auto none = probekit::ping::receive_icmp_reply_with_timeout(pair.reader, ID, TARGET, std::chrono::milliseconds(50),
                                                               buffer);
    ASSERT_NE(none.failure(), nullptr);
    EXPECT_EQ(none.failure()->os_error(), EAGAIN);
}

TEST(ReceiveIcmpReply, ForeignTrafficDoesNotStretchTheWait) {
    SocketPair pair;
    // Other programs' replies keep arriving, each within any per-read limit.
    std::atomic<bool> stop = false;
    // Every 20 ms a foreign reply arrives; MSG_DONTWAIT keeps the thread from blocking if the
    // pair's buffer fills, and send failures are ignored.
    std::thread chatter([&] {
        while (!stop) {
            auto bytes = datagram({.icmp = echo_reply(ID + 1, 1)});
            (void)::send(pair.writer.get(), bytes.data(), bytes.size(), MSG_DONTWAIT);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    probekit::ping::ReadLimit limit(pair.reader);
    ReceiveBuffer buffer{};
    const auto started = probekit::ping::Clock::now();
    // The deadline is 300 ms from the start; a wait restarted on each foreign datagram would run
    // as long as the chatter does.
    auto got = probekit::ping::receive_icmp_reply_until(limit, ID, TARGET, started + std::chrono::milliseconds(300),
                                                                   false, buffer);
    const auto took = probekit::ping::Clock::now() - started;
    // Set before join, so the chatter loop ends and join returns.
    stop = true;
    chatter.join();
    ASSERT_NE(got.failure(), nullptr);
    EXPECT_EQ(got.failure()->os_error(), EAGAIN);
    // Ends near its deadline, with room for a loaded machine.
    EXPECT_GE(took, std::chrono::milliseconds(295));
    EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(ReceiveIcmpReply, LongDatagramIsCutToTheBuffer) {
    SocketPair pair;
    // 20 + 8 + 2000 = 2028 bytes arrive. The size reported is 1024, and the sequence still parses
    // since it lies within the first 28 bytes.
    pair.push(datagram({.icmp = echo_reply(ID, 3, 2000)}));
    ReceiveBuffer buffer{};
    auto got = probekit::ping::receive_icmp_reply(pair.reader, ID, TARGET, buffer);
    ASSERT_NE(got.reply(), nullptr);
    EXPECT_EQ(got.reply()->size, 1024u);
    EXPECT_EQ(got.reply()->sequence, 3);
}

TEST(ReceiveIcmpReplyWithTimeout, TimesOutAndLeavesNoLimit) {
    SocketPair pair;
    // A 3 s limit is set beforehand; after each call SO_RCVTIMEO reads zero, so the call keeps
    // neither its own 10 ms nor the earlier 3 s.
    ASSERT_TRUE(pair.reader.set_receive_timeout(std::chrono::seconds(3)).has_value());
    ReceiveBuffer buffer{};
    auto reply = probekit::ping::receive_icmp_reply_with_timeout(pair.reader, ID, TARGET,
                                                                            std::chrono::milliseconds(10), buffer);
    ASSERT_NE(reply.failure(), nullptr);
    EXPECT_EQ(reply.failure()->os_error(), EAGAIN);
    EXPECT_EQ(receive_limit(pair.reader).count(), 0);

    pair.push(datagram({.icmp = echo_reply(ID, 4)}));
    reply = probekit::ping::receive_icmp_reply_with_timeout(pair.reader, ID, TARGET,
                                                                       std::chrono::milliseconds(10), buffer);
    ASSERT_NE(reply.reply(), nullptr);
    EXPECT_EQ(reply.reply()->sequence, 4);
    EXPECT_EQ(receive_limit(pair.reader).count(), 0);
}

// Raw sockets need CAP_NET_RAW; nothing is sent on them.
std::optional<Socket> raw_socket_or_skip(const PingConfig& config, std::string* error = nullptr,
                                         PingRunState* run = nullptr) {
    // The state creation writes goes to scratch when the caller passes none.
    PingRunState scratch;
    auto s = probekit::ping::create_icmpv4_socket(config, run ? *run : scratch);
    if (!s) {
        if (error) *error = s.error().message();
        return std::nullopt;
    }
    return std::move(*s);
}

bool have_raw_sockets() {
    // Probes by opening and closing a raw ICMP socket, so tests can stop before building a config.
    int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

int int_option(const Socket& s, int level, int name) {
    // Starts at -1 so a failed getsockopt also shows in the returned value.
    int value = -1;
    socklen_t len = sizeof value;
    EXPECT_EQ(::getsockopt(s.fd(), level, name, &value, &len), 0);
    return value;
}

TEST(CreateIcmpv4Socket, AppliesTheConfiguredOptions) {
    if (!have_raw_sockets()) PROBEKIT_CANNOT_RUN("no CAP_NET_RAW");
    PingConfig config;
    config.ttl = 7;
    config.tclass = 0x10;
    config.mark = 5;
    config.pmtudisc_arg = PmtuDisc::Do;
    config.timeout = std::chrono::milliseconds(1500);
    auto s = raw_socket_or_skip(config);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(int_option(*s, IPPROTO_IP, IP_TTL), 7);
    EXPECT_EQ(int_option(*s, IPPROTO_IP, IP_TOS), 0x10);
    EXPECT_EQ(int_option(*s, SOL_SOCKET, SO_MARK), 5);
    EXPECT_EQ(int_option(*s, IPPROTO_IP, IP_MTU_DISCOVER), IP_PMTUDISC_DO);
    // The configured 1500 ms wait becomes the socket's receive limit.
    EXPECT_EQ(receive_limit(*s), std::chrono::milliseconds(1500));
}

TEST(CreateIcmpv4Socket, ZeroWaitStillGivesAFiniteLimit) {
    if (!have_raw_sockets()) PROBEKIT_CANNOT_RUN("no CAP_NET_RAW");
    PingConfig config;
    config.timeout = std::chrono::nanoseconds::zero();
    auto s = raw_socket_or_skip(config);
    ASSERT_TRUE(s.has_value());
    // A zero wait must not leave SO_RCVTIMEO at zero, which would let reads wait with no limit.
    EXPECT_GT(receive_limit(*s).count(), 0);
}

TEST(CreateIcmpv4Socket, RefusedValuesGiveTheirErrors) {
    if (!have_raw_sockets()) PROBEKIT_CANNOT_RUN("no CAP_NET_RAW");
    struct Case {
        const char* name;
        void (*set)(PingConfig&);
        std::string_view error;
    };
    // Each case changes one field through a captureless lambda held as a function pointer, and the
    // error message is compared exactly.
    const Case cases[] = {
        {"strict source not an address", [](PingConfig& c) { c.strictsource = "not-an-address"; },
         "Invalid IPv4 address"},
        {"strict source not local", [](PingConfig& c) { c.strictsource = "192.0.2.77"; },
         "Failed to bind to strict source"},
        {"interface that does not exist", [](PingConfig& c) { c.interface = "pk-no-such0"; },
         "Failed to bind to interface"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PingConfig config;
        config.timeout = std::chrono::seconds(1);
        c.set(config);
        std::string error;
        EXPECT_FALSE(raw_socket_or_skip(config, &error).has_value());
        EXPECT_EQ(error, c.error);
    }
}

TEST(CreateIcmpv4Socket, StrictSourceRecordsTheLocalAddress) {
    if (!have_raw_sockets()) PROBEKIT_CANNOT_RUN("no CAP_NET_RAW");
    PingConfig config;
    config.timeout = std::chrono::seconds(1);
    config.strictsource = "127.0.0.1";
    PingRunState run;
    // "old" shows that binding a strict source clears the interface name, while local_ip takes the
    // bound address.
    run.interface_name = "old";
    auto s = raw_socket_or_skip(config, nullptr, &run);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(run.local_ip, "127.0.0.1");
    EXPECT_EQ(run.interface_name, "");
}

}  // namespace

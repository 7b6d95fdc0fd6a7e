// Error-queue messages as the kernel hands them over: the datagram's
// destination (msg_name) and the control data. Every case is copied to an
// exact-size heap buffer so that the sanitizer sees any read past its end.
#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <memory>
#include <vector>

#include "platform/errqueue.hpp"
#include "errqueue_bytes.hpp"
#include "test_support.hpp"

using namespace probekit::platform;
using ByteVec = std::vector<std::uint8_t>;

namespace {

using probekit::test_support::Exact;
using namespace probekit::test_support::errqueue_bytes;

// Concatenates byte parts in the order given, building one control buffer that holds several
// control messages.
ByteVec join(std::initializer_list<ByteVec> parts) {
    ByteVec out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The spans handed to the parser point into n and c, which are destroyed when this returns.
// Callers therefore read the parsed message only after those buffers are gone.
std::optional<ErrorQueueMessage> parse(const ByteVec& name, const ByteVec& control) {
    Exact n(name), c(control);
    return parse_error_queue_message(n.span(), c.span());
}

// Report shared by several cases, built as report(errno, origin, ICMP type, ICMP code, info,
// offender). Its offender is fd00:11::1 with port 0, and the first test shows how each field lands
// in the parsed message.
const ByteVec kTimeExceeded = report(EHOSTUNREACH, 3, 3, 0, 0, sin6("fd00:11::1", 0));

}  // namespace

// The port comes from the message's name, which is the datagram's destination, not from the
// report. The offender comes from the address stored after the error record.
TEST(ErrorQueueMessage, TimeExceededFromRouter) {
    auto m = parse(sin6("fd00:13::2", 44445), cmsg(SOL_IPV6, IPV6_RECVERR, kTimeExceeded));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->err_no, static_cast<std::uint32_t>(EHOSTUNREACH));
    EXPECT_EQ(m->origin, 3);
    EXPECT_EQ(m->icmp_type, 3);
    EXPECT_EQ(m->icmp_code, 0);
    EXPECT_EQ(m->port, 44445);
    ASSERT_TRUE(m->offender);
    EXPECT_EQ(m->offender->to_string(), "fd00:11::1");
}

TEST(ErrorQueueMessage, Cases) {
    // found false means the parser returns nothing. port, info and scope default to 0 and offender
    // to none, so each case lists only what differs from those.
    struct Case {
        const char* label;
        ByteVec name;
        ByteVec control;
        bool found;
        std::uint16_t port = 0;
        std::optional<std::string> offender = std::nullopt;
        std::uint32_t info = 0;
        std::uint32_t scope = 0;
    };
    // An EMSGSIZE report carrying info 1500. The "local report has no offender" case expects no
    // offender from it, although an address follows its record.
    const ByteVec local_too_big = report(EMSGSIZE, 1, 0, 0, 1500, sin6("fe80::9", 0));
    // A hop-limit control message rather than an error report. The cases use it to check that the
    // walk passes over messages of other types and still finds a report after them.
    const ByteVec other = cmsg(SOL_IPV6, IPV6_HOPLIMIT, bytes_of(std::int32_t{64}));
    // Where only the name or the offender is bad, a message is still returned, with port 0 or no
    // offender. Where the control data is malformed, nothing is returned. A stated length below a
    // header stops the walk instead of skipping ahead. A length of SIZE_MAX - 3 must not wrap into
    // a position that looks valid.
    const std::vector<Case> cases = {
        {"local report has no offender", sin6("fd00::1", 44444), cmsg(SOL_IPV6, IPV6_RECVERR, local_too_big), true,
         44444, std::nullopt, 1500},
        {"IPv4 report with an IPv4 name", sin4("10.0.0.1", 33434),
         cmsg(SOL_IP, IP_RECVERR, report(EHOSTUNREACH, 2, 11, 0, 0, sin4("10.0.0.254", 0))), true, 33434,
         "10.0.0.254"},
        {"report after another message", sin6("fd00::1", 7), join({other, cmsg(SOL_IPV6, IPV6_RECVERR, kTimeExceeded)}),
         true, 7, "fd00:11::1"},
        {"first report wins", sin6("fd00::1", 7),
         join({cmsg(SOL_IPV6, IPV6_RECVERR, local_too_big), cmsg(SOL_IPV6, IPV6_RECVERR, kTimeExceeded)}), true, 7,
         std::nullopt, 1500},
        {"link-local offender keeps its scope", sin6("fd00::1", 9),
         cmsg(SOL_IPV6, IPV6_RECVERR, report(EHOSTUNREACH, 3, 3, 0, 0, sin6("fe80::1", 0, 4))), true, 9, "fe80::1", 0, 4},
        {"unknown name family gives port 0", ByteVec{1, 0, 0x12, 0x34}, cmsg(SOL_IPV6, IPV6_RECVERR, kTimeExceeded),
         true, 0, "fd00:11::1"},
        {"name shorter than its family", [] { auto n = sin6("fd00::1", 5); n.resize(10); return n; }(),
         cmsg(SOL_IPV6, IPV6_RECVERR, kTimeExceeded), true, 0, "fd00:11::1"},
        {"empty name", {}, cmsg(SOL_IPV6, IPV6_RECVERR, kTimeExceeded), true, 0, "fd00:11::1"},
        {"offender of unknown family", sin6("fd00::1", 5),
         cmsg(SOL_IPV6, IPV6_RECVERR, report(EHOSTUNREACH, 3, 3, 0, 0, ByteVec{7, 0, 1, 2, 3, 4, 5, 6})), true, 5},
        {"offender cut short", sin6("fd00::1", 5),
         cmsg(SOL_IPV6, IPV6_RECVERR,
              [] { auto r = kTimeExceeded; r.resize(r.size() - 1); return r; }()),
         true, 5},
        {"IPv6 family with an IPv4-sized offender", sin6("fd00::1", 5),
         cmsg(SOL_IPV6, IPV6_RECVERR,
              [] {
                  auto r = report(EHOSTUNREACH, 3, 3, 0, 0, sin4("10.0.0.1", 0));
                  // Writes AF_INET6 over the family field of the sockaddr_in that follows the
                  // error record. That gives an IPv6 family with only IPv4-sized bytes behind it,
                  // and the case expects no offender.
                  r[sizeof(sock_extended_err)] = AF_INET6;
                  return r;
              }()),
         true, 5},
        {"no report at all", sin6("fd00::1", 5), other, false},
        {"empty control", sin6("fd00::1", 5), {}, false},
        {"header cut short", sin6("fd00::1", 5), ByteVec(10, 0xff), false},
        {"length below a header stops the walk", sin6("fd00::1", 5),
         join({cmsg(SOL_IPV6, IPV6_HOPLIMIT, bytes_of(std::int32_t{64}), 15), cmsg(SOL_IPV6, IPV6_RECVERR, kTimeExceeded)}),
         false},
        {"length past the buffer", sin6("fd00::1", 5), cmsg(SOL_IPV6, IPV6_RECVERR, kTimeExceeded, 4096), false},
        {"report data shorter than the error record", sin6("fd00::1", 5),
         cmsg(SOL_IPV6, IPV6_RECVERR, ByteVec(8, 0)), false},
        {"huge length after a valid message", sin6("fd00::1", 5),
         join({cmsg(SOL_IPV6, IPV6_HOPLIMIT, bytes_of(std::int32_t{64}), SIZE_MAX - 3)}), false},
    };
    // Fields are checked only when a message is expected. When a case gives no offender, the
    // parsed offender must be absent, not a default address.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto m = parse(c.name, c.control);
        ASSERT_EQ(m.has_value(), c.found);
        if (!m) continue;
        EXPECT_EQ(m->port, c.port);
        EXPECT_EQ(m->info, c.info);
        EXPECT_EQ(m->offender_scope, c.scope);
        if (c.offender) {
            ASSERT_TRUE(m->offender);
            EXPECT_EQ(m->offender->to_string(), *c.offender);
        } else {
            EXPECT_FALSE(m->offender);
        }
    }
}

// The timestamp control message may come before or after the report. In both orders the arrival
// time is the timespec's seconds plus nanoseconds: 1700000000 s + 123456789 ns here.
TEST(ErrorQueueMessage, ArrivalTimeAndQuotedDestination) {
    timespec ts{1700000000, 123456789};
    const ByteVec stamp = cmsg(SOL_SOCKET, SCM_TIMESTAMPNS, bytes_of(ts));
    const ByteVec te = cmsg(SOL_IPV6, IPV6_RECVERR, kTimeExceeded);
    const auto expected = std::chrono::seconds(1700000000) + std::chrono::nanoseconds(123456789);
    struct Case {
        const char* label;
        ByteVec control;
        bool stamped;
    };
    // Eight bytes cannot hold a timespec, so this stamp is ignored and the report is still
    // returned.
    ByteVec short_stamp = cmsg(SOL_SOCKET, SCM_TIMESTAMPNS, ByteVec(8, 1));
    // tv_nsec of 1000000000 is one past the largest valid value. The stamp is dropped while the
    // report is kept.
    timespec bad{5, 1000000000};
    // Seconds too large to express in nanoseconds, per the case label. The stamp is dropped rather
    // than overflowing the arrival time.
    timespec far{static_cast<time_t>(4785078848716800), 0};
    const std::vector<Case> cases = {
        {"stamp before the report (the kernel's order)", join({stamp, te}), true},
        {"stamp after the report", join({te, stamp}), true},
        {"no stamp", te, false},
        {"stamp too short for a timespec", join({short_stamp, te}), false},
        {"nanoseconds out of range", join({cmsg(SOL_SOCKET, SCM_TIMESTAMPNS, bytes_of(bad)), te}), false},
        {"seconds past what nanoseconds hold", join({cmsg(SOL_SOCKET, SCM_TIMESTAMPNS, bytes_of(far)), te}), false},
    };
    // Every case still yields a report with its destination and port, whatever its stamp. Only
    // arrived depends on whether the stamp was usable.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto m = parse(sin6("fd00:13::2", 44445), c.control);
        ASSERT_TRUE(m);
        ASSERT_TRUE(m->destination);
        EXPECT_EQ(m->destination->to_string(), "fd00:13::2");
        EXPECT_EQ(m->port, 44445);
        EXPECT_EQ(m->arrived.has_value(), c.stamped);
        if (m->arrived) {
            EXPECT_EQ(*m->arrived, expected);
        }
    }
    // A stamp alone is no report.
    EXPECT_FALSE(parse(sin6("fd00:13::2", 44445), stamp));
    // An IPv4 name gives an IPv4 destination even alongside an IPv6 report, and an empty name
    // leaves the destination absent.
    auto v4 = parse(sin4("10.1.3.2", 44444), te);
    ASSERT_TRUE(v4 && v4->destination);
    EXPECT_EQ(v4->destination->to_string(), "10.1.3.2");
    auto unnamed = parse(ByteVec{}, te);
    ASSERT_TRUE(unnamed);
    EXPECT_FALSE(unnamed->destination);
}

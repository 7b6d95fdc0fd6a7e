// A HopChannel on a fake clock with a scripted network behind it: answers
// are queued with the instant they become readable, waits jump the clock to
// the next one, nothing sleeps. Shared by the hop loop's unit tests and
// fuzz targets; also builds the answers both families read.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../errqueue_bytes.hpp"
#include "common/logging.hpp"
#include "common/signal.hpp"
#include "hopscan/hop_loop.hpp"
#include "platform/checksum.hpp"

namespace probekit::hopscan::fake {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint16_t SOURCE_PORT = 4000;

class FakeHopChannel final : public HopChannel {
public:
    // Called for every probe that leaves, with the probe and its send instant.
    using Network = std::function<void(FakeHopChannel&, const ProbeSend&)>;

    Instant clock = Instant{} + 1000s;
    std::chrono::nanoseconds wall_offset = 1'700'000'000s;  // the real-time clock at `clock`, less `clock`
    std::optional<platform::IpAddr> source;                   // what SentProbe names
    std::optional<std::uint16_t> source_port = SOURCE_PORT;
    Network network;
    int failing_sends = 0;  // the next this many sends fail
    std::vector<ProbeSend> sent;
    std::vector<Bytes> oversized_local_report;  // name, control of the path probe's report (empty: none)

    // Makes msg readable `delay` from now.
    void deliver(std::chrono::nanoseconds delay, Incoming msg) {
        const Instant due = clock + delay;
        if (queue_.empty() || queue_.back().due <= due) {
            queue_.push_back(Queued{due, std::move(msg)});
            return;
        }
        auto at = std::find_if(queue_.begin(), queue_.end(), [&](const Queued& q) { return q.due > due; });
        queue_.insert(at, Queued{due, std::move(msg)});
    }
    std::size_t pending() const { return queue_.size(); }

    Instant now() override { return clock; }
    void pause(std::chrono::nanoseconds span) override { clock += span; }

    platform::Result<SentProbe> send(const ProbeSend& probe) override {
        if (failing_sends > 0) {
            --failing_sends;
            return platform::fail_errno(ENETUNREACH);
        }
        sent.push_back(ProbeSend{probe.ttl, probe.port, probe.slot, {}});
        const Instant at = clock;
        if (network) network(*this, probe);
        return SentProbe{at, source_port, source};
    }

    platform::Result<void> send_oversized(std::uint16_t) override {
        if (oversized_local_report.size() == 2)
            deliver(0ns, Incoming{oversized_local_report[0], oversized_local_report[1], {}, {}});
        return platform::fail_errno(EMSGSIZE);
    }

    platform::Result<std::optional<Incoming>> receive() override {
        if (queue_.empty() || queue_.front().due > clock) return std::optional<Incoming>{};
        Incoming in = std::move(queue_.front().msg);
        queue_.pop_front();
        in.read_at = clock;
        in.read_at_wall = clock.time_since_epoch() + wall_offset;
        return std::optional<Incoming>(std::move(in));
    }

    platform::Result<bool> wait(std::chrono::milliseconds limit) override {
        if (!queue_.empty() && queue_.front().due <= clock + limit) {
            clock = std::max(clock, queue_.front().due);
            return true;
        }
        clock += limit;
        return false;
    }

private:
    struct Queued {
        Instant due;
        Incoming msg;
    };
    std::deque<Queued> queue_;
};

inline void put16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}

inline void put_addr(Bytes& b, std::size_t at, const platform::Ipv4Addr& a) {
    std::copy(a.octets.begin(), a.octets.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}

// An ICMP error from `from` (received with TTL ttl) quoting a UDP datagram
// quoted_source:sport -> quoted_destination:dport; the checksum made right.
inline Bytes icmp4_error(std::uint8_t type, std::uint8_t code, const platform::Ipv4Addr& from,
                         const platform::Ipv4Addr& quoted_source, const platform::Ipv4Addr& quoted_destination,
                         std::uint16_t sport, std::uint16_t dport, std::uint8_t ttl = 64) {
    Bytes d(20 + 8 + 28, 0);
    d[0] = 0x45;
    put16(d, 2, static_cast<std::uint16_t>(d.size()));
    d[8] = ttl;
    d[9] = 1;
    put_addr(d, 12, from);
    put_addr(d, 16, quoted_source);
    d[20] = type;
    d[21] = code;
    d[28] = 0x45;
    put16(d, 30, 1500);
    d[36] = 1;
    d[37] = 17;
    put_addr(d, 40, quoted_source);
    put_addr(d, 44, quoted_destination);
    put16(d, 48, sport);
    put16(d, 50, dport);
    put16(d, 52, 1480);
    const auto icmp = std::span<const std::uint8_t>(d).subspan(20);
    put16(d, 22, platform::internet_checksum(icmp));
    return d;
}

// An error-queue message of an IPv6 UDP socket: the datagram's destination
// and port, the extended error and, for ICMPv6 origins, the offender.
inline Incoming errqueue_message(std::uint32_t err, std::uint8_t origin, std::uint8_t type, std::uint8_t code,
                                 std::uint32_t info, const std::optional<platform::Ipv6Addr>& offender,
                                 const platform::Ipv6Addr& destination, std::uint16_t port) {
    namespace eq = test_support::errqueue_bytes;
    const Bytes off = offender ? eq::sin6(offender->to_string().c_str(), 0) : Bytes(sizeof(sockaddr_in6), 0);
    return Incoming{eq::sin6(destination.to_string().c_str(), port),
                    eq::cmsg(IPPROTO_IPV6, IPV6_RECVERR, eq::report(err, origin, type, code, info, off)), {}, {}};
}

// A FILE* that appends to text, cheaper than a memory stream for a fuzz run.
inline std::FILE* string_stream(std::string& text) {
    cookie_io_functions_t io{};
    io.write = [](void* cookie, const char* data, std::size_t size) -> ssize_t {
        static_cast<std::string*>(cookie)->append(data, size);
        return static_cast<ssize_t>(size);
    };
    return fopencookie(&text, "w", io);
}

// Whether a trace's output keeps its shape: exactly one line per hop (its
// hop, local error or no-reply line) in hop order from hop 1 with none left
// out, the last hop's line before the too-many-hops line, the trace closed by
// a resume, too-many-hops or interrupt line, and nothing after it. A local
// error line of hop 1 first may be the path-MTU probe's, beside hop 1's own.
inline bool well_formed(const std::string& text, unsigned hops) {
    unsigned last = 0;
    bool path_line = false;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) return false;
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        const bool closing = start == text.size();
        if (line.starts_with("     Resume: ")) return closing;
        // A leading local error line of hop 1 alone may have been hop 1's own.
        if (line.starts_with("     Too many hops"))
            return closing && (last == hops || (hops == 1 && path_line && last == 0));
        if (line.empty()) return closing;  // the interrupt line
        const std::size_t mark = line.find_first_of(":?");
        if (mark == std::string::npos || mark == 0 || mark > 3) return false;
        const unsigned hop = static_cast<unsigned>(std::stoul(line.substr(0, mark)));
        if (line[mark] == '?' && hop == 1 && last == 0 && !path_line) {
            path_line = true;
            continue;
        }
        // After a leading line of hop 1 that was hop 1's own, hop 2 follows.
        if (hop == last + 2 && path_line && last == 0) last = 1;
        if (hop != last + 1) return false;
        last = hop;
    }
    return false;
}

// One fuzz run of the loop: `head` (an input's first byte) gives the hops (1
// to 3), Ctrl-C as its send number (bits 4-6) leaves when bit 7 is set, and
// with bit 6 every log record formatted (only for short inputs: the dumps of
// long ones cost more than the rest of the run). Polls once per second of
// fake time, so a silent wait costs a few passes, not hundreds. Aborts when
// the output loses its shape.
inline void fuzz_run(HopPolicy policy, FakeHopChannel& ch, std::uint8_t head, std::size_t size,
                     const platform::IpAddr& destination, std::int32_t empty_probe_length) {
    namespace logging = common::logging;
    const bool logged = (head & 0x40) != 0 && size <= 256;
    logging::MAX_LEVEL.store(static_cast<int>(logged ? logging::Level::Trace : logging::Level::Off));
    const int interrupt_at = (head & 0x80) != 0 ? 1 + ((head >> 4) & 7) : 0;
    int sends = 0;
    ch.network = [&](FakeHopChannel&, const ProbeSend&) {
        if (++sends == interrupt_at) common::signal::RUNNING().store(false);
    };
    HopscanConfig config;
    config.no_dns = true;
    config.length = empty_probe_length;  // the probes' bytes are not what is fuzzed
    config.hops = static_cast<std::uint8_t>(1 + (head & 3) % 3);
    Destination d;
    d.address = destination;
    policy.poll = std::chrono::seconds(1);
    std::string text;
    std::FILE* out = string_stream(text);
    run_hops(policy, ch, config, d, out);
    std::fclose(out);
    common::signal::RUNNING().store(true);
    if (!well_formed(text, *config.hops)) {
        std::fputs(text.c_str(), stderr);
        std::abort();
    }
}

}  // namespace probekit::hopscan::fake

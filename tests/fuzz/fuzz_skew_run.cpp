// pkskew's measurement loop fed arbitrary datagrams in any order through a
// scripted channel whose clocks move only as the loop waits (no sleeping).
//
// Input: one byte of mode (bit 0 -o, bit 1 -1), then events, each a control
// byte, a delay byte (8 ms steps, counted from the start of the receive that
// takes it, so that it may land in a later wait), a big-endian 16-bit length
// and that many datagram bytes. Control: bits 0-1 the kind (0 a datagram,
// 1 nothing within the wait, 2 Ctrl-C, 3 a failed receive); bit 2 fills in
// the ICMP checksum; bit 3 writes the run's identifier and the current
// sequence number; bit 4 sends from the target rather than another address;
// bit 5 adds a line about the time limit. A receive after the last event
// brings Ctrl-C, so that a run lasts only as long as its input.
//
// Checked: the output is a dot per request and one result line; no wait runs
// past its second; a wait ends early only on an intact ICMP message from the
// target; Ctrl-C stops the attempts after the wait in progress; only a failed
// receive fails the run.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/signal.hpp"
#include "platform/bytes.hpp"
#include "platform/checksum.hpp"
#include "platform/packet.hpp"
#include "platform/packet_build.hpp"
#include "skewmeter/run.hpp"

namespace {

namespace pf = probekit::platform;
namespace sk = probekit::skewmeter;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

const pf::Ipv4Addr TARGET{{10, 0, 2, 2}};
const pf::Ipv4Addr OTHER{{10, 0, 2, 3}};
constexpr std::uint16_t ID = 0x1234;

struct Event {
    enum Kind { Datagram, Silence, CtrlC, Failure };
    Kind kind = Datagram;
    Steady::duration delay{};
    std::uint8_t control = 0;
    std::span<const std::uint8_t> bytes;  // within the input, copied only into the receive buffer
};

std::deque<Event> parse_events(std::span<const std::uint8_t> in) {
    std::deque<Event> events;
    std::size_t at = 0;
    while (at + 4 <= in.size()) {
        Event e;
        e.control = in[at];
        e.kind = static_cast<Event::Kind>(e.control & 3);
        e.delay = std::chrono::milliseconds(in[at + 1] * 8);
        const std::size_t length = std::min<std::size_t>(pf::be16(in, at + 2), in.size() - at - 4);
        e.bytes = in.subspan(at + 4, length);
        at += 4 + length;
        events.push_back(e);
    }
    return events;
}

class FuzzChannel final : public sk::ProbeChannel {
public:
    explicit FuzzChannel(std::deque<Event> events) : events_(std::move(events)) {}

    pf::Result<std::size_t> send(std::span<const std::uint8_t> datagram, const pf::Ipv4Addr&) override {
        if (ctrl_c) std::abort();  // no request after the wait Ctrl-C came in
        if (sends > 0) {
            const auto gap = now_ - last_send_;
            if (gap > 1s) std::abort();  // a wait ran past its second
            if (gap < 1s) ++early_ends;
        }
        last_send_ = now_;
        ++sends;
        return datagram.size();
    }

    pf::RawIpv4Channel::Receipt receive(std::span<std::uint8_t> buf, std::chrono::nanoseconds limit) override {
        if (limit <= 0ns || limit > 1s) std::abort();
        auto notice = [](const Event& e) -> std::optional<std::string> {
            if ((e.control & 0x20) == 0) return std::nullopt;
            return "Can not reset socket timeout after receiving: Bad file descriptor (os error 9)";
        };
        if (events_.empty()) events_.push_back({.kind = Event::CtrlC, .delay = {}, .control = 0, .bytes = {}});
        while (!events_.empty() && events_.front().kind == Event::CtrlC) {
            probekit::common::signal::RUNNING().store(false);
            ctrl_c = true;
            events_.pop_front();
        }
        if (events_.empty() || events_.front().delay > limit) {
            if (!events_.empty()) events_.front().delay -= limit;
            now_ += limit;
            return {std::optional<pf::RawIpv4Channel::Datagram>{}, std::nullopt};
        }
        const Event e = events_.front();
        events_.pop_front();
        now_ += e.delay;
        if (e.kind == Event::Failure) {
            failed = true;
            return {std::unexpected(pf::Error::from_errno(EBADF)), notice(e)};
        }
        if (e.kind == Event::Silence) {
            now_ += limit - e.delay;
            return {std::optional<pf::RawIpv4Channel::Datagram>{}, notice(e)};
        }
        return deliver(e, buf, notice(e));
    }

    Steady::time_point now() override { return now_; }
    std::uint32_t time_of_day() override { return static_cast<std::uint32_t>((now_ - Steady::time_point{}) / 1ms); }

    int sends = 0;
    int early_ends = 0;
    int intact_from_target = 0;
    bool ctrl_c = false;
    bool failed = false;

private:
    pf::RawIpv4Channel::Receipt deliver(const Event& e, std::span<std::uint8_t> buf,
                                        std::optional<std::string> notice) {
        const std::size_t length = std::min(e.bytes.size(), buf.size());
        std::copy_n(e.bytes.begin(), length, buf.begin());
        const auto d = buf.first(length);
        const pf::Ipv4Addr from = (e.control & 0x10) != 0 ? TARGET : OTHER;
        if (const auto ip = pf::read_ipv4_lenient(d); ip && ip->payload.size() >= 4) {
            const auto at = static_cast<std::size_t>(ip->payload.data() - d.data());
            const auto message = d.subspan(at, ip->payload.size());
            if ((e.control & 0x08) != 0 && message.size() >= 8) {
                pf::put_be16(message, 4, ID);
                pf::put_be16(message, 6, static_cast<std::uint16_t>(sends - 1));
            }
            const bool filled = (e.control & 0x04) != 0;
            if (filled) pf::fill_icmp_checksum(message);
            if (from == TARGET && ip->header.protocol() == 1 && (filled || pf::icmp_checksum_holds(message)))
                ++intact_from_target;
        }
        return {pf::RawIpv4Channel::Datagram{length, from}, std::move(notice)};
    }

    std::deque<Event> events_;
    Steady::time_point now_{24h};
    Steady::time_point last_send_{};
};

void check_output(const std::string& out, int sends, bool failed) {
    const auto dots = static_cast<std::size_t>(sends);
    if (out.size() < dots || out.find_first_not_of('.') != (out.size() == dots ? std::string::npos : dots))
        std::abort();
    const std::string rest = out.substr(dots);
    if (failed) {
        if (!rest.empty()) std::abort();
        return;
    }
    if (rest == "skewmeter: 10.0.2.2 is down\n") return;
    if (!rest.starts_with("\nhost=10.0.2.2 rtt=") || !rest.ends_with("\n") ||
        rest.find('\n', 1) != rest.size() - 1)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    sk::SkewmeterConfig config;
    config.ip_timestamp = (data[0] & 3) != 0;
    config.three_timestamps = (data[0] & 2) != 0;
    FuzzChannel channel(parse_events(std::span(data, size).subspan(1)));
    probekit::common::signal::RUNNING().store(true);

    // One stream for every run: a new one each time costs more than the run.
    static char text[4096];
    static std::FILE* out = fmemopen(text, sizeof text, "w");
    static std::FILE* err = std::fopen("/dev/null", "w");
    std::rewind(out);
    const auto end = sk::measure(channel, {.target = TARGET, .source = OTHER, .identifier = ID}, config, out, err);
    std::fflush(out);
    const std::string output(text, static_cast<std::size_t>(std::ftell(out)));
    probekit::common::signal::RUNNING().store(true);

    if (end.has_value() == channel.failed) std::abort();
    if (channel.sends > sk::ATTEMPTS) std::abort();
    // Ctrl-C in the last wait comes too late to cut anything short.
    const bool cut_short = channel.ctrl_c && channel.sends < sk::ATTEMPTS;
    if (end && (*end == sk::RunEnd::Interrupted) != cut_short) std::abort();
    if (end && *end == sk::RunEnd::Finished && channel.sends != sk::ATTEMPTS) std::abort();
    // The last wait ends early too when an answer ends it.
    if (channel.early_ends > channel.intact_from_target) std::abort();
    check_output(output, channel.sends, channel.failed);
    return 0;
}

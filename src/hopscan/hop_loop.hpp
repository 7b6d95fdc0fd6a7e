// The hop loop of both families: per hop up to three attempts of a send and
// a reply wait, reports matched to the probes in flight, the hop, no-reply,
// resume and too-many-hops lines. What differs between IPv4 and IPv6 is named
// in HopPolicy; sockets and the clock come through a HopChannel.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/signal.hpp"
#include "hopscan/answer.hpp"
#include "hopscan/config.hpp"
#include "hopscan/destination.hpp"
#include "hopscan/run_state.hpp"
#include "platform/error.hpp"
#include "platform/ipaddr.hpp"

namespace probekit::hopscan {

// One message as read: an IPv4 datagram of the raw receiver (bytes), or an
// error-queue message (bytes: its address, control: its control data).
struct Incoming {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> control;
    Instant read_at{};                     // monotonic, right after the read
    std::chrono::nanoseconds read_at_wall{};  // the same instant on the real-time clock
};

// What the channel needs for one probe.
struct ProbeSend {
    std::uint8_t ttl = 0;
    std::uint16_t port = 0;
    std::size_t slot = 0;
    std::span<const std::uint8_t> payload;
};

// A probe that left: when, and what its answers must quote where known.
struct SentProbe {
    Instant at{};
    std::optional<std::uint16_t> source_port;
    std::optional<platform::IpAddr> source;
};

// The family's sockets and the clock of one run.
class HopChannel {
public:
    virtual ~HopChannel() = default;
    virtual Instant now() = 0;
    virtual void pause(std::chrono::nanoseconds span) = 0;
    virtual platform::Result<SentProbe> send(const ProbeSend& probe) = 0;
    // The oversized path-MTU probe with hop limit 1 to port.
    virtual platform::Result<void> send_oversized(std::uint16_t port) = 0;
    // The next message without blocking, nothing when none is pending.
    virtual platform::Result<std::optional<Incoming>> receive() = 0;
    // Whether a message became pending within limit.
    virtual platform::Result<bool> wait(std::chrono::milliseconds limit) = 0;
};

// Where in an attempt a report was read.
enum class Step { Clearing, Immediate, Wait };

// Every difference between the IPv4 and the IPv6 hop loops.
struct HopPolicy {
    std::size_t headers = 0;  // IP and UDP header bytes, for the payload size
    std::chrono::nanoseconds reply_wait{};
    std::chrono::milliseconds poll{};  // longest wait for a message in one pass
    bool path_probe = false;           // the oversized probe before hop 1
    bool clears_queue = false;         // clearing step before and a read right after each send
    bool drains_queue = false;         // a pass reads until nothing is pending (else one message)
    bool pauses_after_quiet_poll = false;
    bool asymmetry_note = false;            // time-exceeded lines may end with the return estimate
    bool reached_names_destination = false; // else the answering host
    bool estimates_return = false;          // hops_back from the answer's TTL, else 1
    std::string_view read_failure;          // debug record of a failed read; {} = the error
    std::optional<std::string_view> timeout_record;  // debug record before "No response received"

    // The report an incoming message holds, nothing when it holds none. May
    // write the family's debug records about the message.
    std::optional<Report> (*decode)(const Incoming&) = nullptr;
    // Debug record of a report about no probe of this run.
    void (*log_dropped)(const Report&) = nullptr;
    // Debug record of a report about a probe of this run; none: no record.
    void (*log_report)(Step, const Report&, std::uint8_t hop, double rtt_ms) = nullptr;
};

// Traces to destination until it answers, a report ends the trace, the last
// hop is done, or Ctrl-C clears RUNNING (checked once per pass of a wait).
common::signal::RunEnd run_hops(const HopPolicy& policy, HopChannel& channel, const HopscanConfig& config,
                                const Destination& destination, std::FILE* out);

}  // namespace probekit::hopscan

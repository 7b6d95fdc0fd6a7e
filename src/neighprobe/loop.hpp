// The probe loop: one probe per cycle, the answers read until the cycle's
// interval has passed, Ctrl-C and the late replies after it. It reaches the
// link and the clock only through a ProbeChannel.
#pragma once

#include <cstdio>
#include <optional>
#include <span>

#include "common/signal.hpp"
#include "neighprobe/choice.hpp"
#include "neighprobe/config.hpp"
#include "neighprobe/probe.hpp"
#include "platform/error.hpp"

namespace probekit::neighprobe {

// The link and the clock of one run.
class ProbeChannel {
public:
    virtual ~ProbeChannel() = default;
    virtual Clock::time_point now() = 0;
    // One frame to the link; the loop ignores a failure (a lost probe is
    // simply not answered).
    virtual platform::Result<std::size_t> send(std::span<const std::uint8_t> frame, Clock::time_point deadline) = 0;
    // The next frame that arrived, or nothing once deadline passes first. An
    // interrupted wait fails with EINTR. The bytes stay valid until the next call.
    virtual platform::Result<std::optional<std::span<const std::uint8_t>>> receive_until(
        Clock::time_point deadline) = 0;
    // Lets time pass without reading the link.
    virtual void pause(Clock::duration span) = 0;
};

// What set-up hands to the loop besides the channel.
struct LoopStart {
    HardwareAddr own_hw;
    ProbeAddresses addresses;
    Clock::time_point start;       // reference of the -w deadline
    Clock::time_point last_reply;  // when the channel was opened
};

// Runs the cycles to their end, printing the reply lines to out and counting
// into counts; the summary is the caller's.
common::signal::RunEnd probe_loop(const NeighProbeConfig& config, ProbeChannel& channel, const LoopStart& start,
                                  ProbeCounts& counts, std::FILE* out);

}  // namespace probekit::neighprobe

// One run against one target: interface, set-up checks, the probe loop and
// its summary.
#pragma once

#include <cstdio>
#include <expected>
#include <optional>
#include <vector>

#include "common/signal.hpp"
#include "neighprobe/choice.hpp"
#include "neighprobe/config.hpp"
#include "neighprobe/probe.hpp"
#include "platform/ipaddr.hpp"
#include "platform/netif.hpp"

namespace probekit::neighprobe {

// How a run that got past its set-up ended (after Ctrl-C no further target
// is probed), and what its summary showed.
struct TargetRun {
    common::signal::RunEnd end = common::signal::RunEnd::Finished;
    ProbeCounts counts;
};

// Replies, the summary and the set-up warning go to out.
std::expected<TargetRun, Failure> probe_target(const NeighProbeConfig& config, platform::Ipv4Addr target,
                                               std::FILE* out);

// The interface for a run from the system's list.
std::expected<platform::NetInterface, Failure> select_interface(const NeighProbeConfig& config,
                                                                platform::Ipv4Addr target);
// The same choice over a given list, with its debug records.
std::optional<platform::NetInterface> select_interface_from(std::vector<platform::NetInterface> list,
                                                            const NeighProbeConfig& config, platform::Ipv4Addr target);

}  // namespace probekit::neighprobe

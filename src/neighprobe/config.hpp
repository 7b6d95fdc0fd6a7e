// pkneigh's configuration record and its option table.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "platform/cli_table.hpp"

namespace probekit::neighprobe {

struct NeighProbeConfig {
    std::string destination;
    bool quit_on_first_reply = false;
    bool quiet = false;
    bool broadcast_only = false;
    bool duplicate_address_detection = false;
    bool unsolicited_arp = false;
    bool arp_answer = false;
    std::optional<std::uint32_t> count;
    std::optional<std::uint32_t> interval;  // seconds
    std::optional<std::uint32_t> timeout;   // seconds
    std::optional<std::string> device;
    std::optional<std::string> source;      // as typed; read at start-up

    // The command's texts, one row per option (its argument, the field it
    // fills and the field's debug form) and the mode adjustments as the step
    // after parsing. The members below forward to it.
    static const platform::cli::CommandLine<NeighProbeConfig>& command_line();
    static platform::cli::Command command();
    static platform::cli::Command augment_args(platform::cli::Command cmd);
    static std::expected<NeighProbeConfig, platform::cli::Outcome> from_arg_matches_mut(
        platform::cli::Matches& matches);
    static std::expected<NeighProbeConfig, platform::cli::Outcome> try_from_args(std::span<const std::string> args);
    // Ends the process on help, version and usage errors.
    static NeighProbeConfig from_args(int argc, char** argv);
};

// What the modes imply, applied by from_args right after parsing: -D quits on
// the first reply and sends one probe unless a count was given; -A is an
// unsolicited mode. Applying it again changes nothing.
void apply_mode_adjustments(NeighProbeConfig& config);

// "NeighProbeConfig { destination: \"x\", quit_on_first_reply: false, ... }".
std::string debug_string(const NeighProbeConfig& config);

}  // namespace probekit::neighprobe

// pkneigh's configuration record and its option table.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "platform/cli.hpp"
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

    // Each option once: its argument, the field it fills and the field's debug form.
    static const platform::cli::FieldTable<NeighProbeConfig>& option_rows();
    // The parser command: name, version, about text and the option table.
    static platform::cli::Command command();
    // Adds the option table to cmd.
    static platform::cli::Command augment_args(platform::cli::Command cmd);
    // Moves the parsed values into the record in declared order.
    static std::expected<NeighProbeConfig, platform::cli::Outcome> from_arg_matches_mut(
        platform::cli::Matches& matches);
    // The whole command-line step without ending the process.
    static std::expected<NeighProbeConfig, platform::cli::Outcome> try_from_args(std::span<const std::string> args);
    // try_from_args on the process arguments; ends the process on help, version
    // and usage errors.
    static NeighProbeConfig from_args(int argc, char** argv);
};

// What the modes imply, applied once right after parsing: -D quits on the first
// reply and sends one probe unless a count was given; -A is an unsolicited mode.
void apply_mode_adjustments(NeighProbeConfig& config);

// "NeighProbeConfig { destination: \"x\", quit_on_first_reply: false, ... }".
std::string debug_string(const NeighProbeConfig& config);

}  // namespace probekit::neighprobe

// pkbond's option record and its option table.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cli_table.hpp"

namespace probekit::tools::bondset {

struct BondsetConfig {
    bool all_interfaces = false;
    bool change_active = false;
    bool detach = false;
    bool force = false;  // accepted, read by nothing
    bool help = false;
    bool usage = false;
    bool verbose = false;
    bool version = false;
    std::vector<std::string> interfaces;  // master first, then the slaves

    bool operator==(const BondsetConfig&) const = default;

    // The command's texts and one row per flag and for the interface list:
    // its argument, the field it fills and the field's debug form. The
    // members below forward to it.
    static const platform::cli::CommandLine<BondsetConfig>& command_line();
    static platform::cli::Command command();
    static platform::cli::Command augment_args(platform::cli::Command cmd);
    static std::expected<BondsetConfig, platform::cli::Outcome> from_arg_matches_mut(platform::cli::Matches& matches);
    static std::expected<BondsetConfig, platform::cli::Outcome> try_from_args(std::span<const std::string> args);
    // Ends the process on a usage error.
    static BondsetConfig from_args(int argc, char** argv);
};

// "BondsetConfig { all_interfaces: false, ..., interfaces: [\"bond0\"] }"
std::string debug_string(const BondsetConfig& config);

// from_args, then the debug record "opt_args: ...".
BondsetConfig parse_command(int argc, char** argv);

}  // namespace probekit::tools::bondset

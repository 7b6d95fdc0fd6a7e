// pkbond's option record and its option table.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cli.hpp"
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

    // The parser command: name, version, about text, credit and the option table.
    // Each flag once: its argument, the field it fills and the field's debug
    // form. The interface names, a list, are added after them.
    static const platform::cli::FieldTable<BondsetConfig>& flag_rows();
    static platform::cli::Command command();
    static platform::cli::Command augment_args(platform::cli::Command cmd);
    // Moves the parsed values into the record in declared order.
    static std::expected<BondsetConfig, platform::cli::Outcome> from_arg_matches_mut(platform::cli::Matches& matches);
    // The whole command-line step without ending the process.
    static std::expected<BondsetConfig, platform::cli::Outcome> try_from_args(std::span<const std::string> args);
    // try_from_args on the process arguments; ends the process on a usage error.
    static BondsetConfig from_args(int argc, char** argv);
};

// "BondsetConfig { all_interfaces: false, ..., interfaces: [\"bond0\"] }"
std::string debug_string(const BondsetConfig& config);

// from_args, then the debug record "opt_args: ...".
BondsetConfig parse_command(int argc, char** argv);

}  // namespace probekit::tools::bondset

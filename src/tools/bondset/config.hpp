// pkbond's option record, its option table and the texts it prints itself.
#pragma once

#include <cstdio>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cli_table.hpp"

namespace probekit::tools::bondset::config {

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

extern const std::string_view VERSION_TEXT;  // the version line and four credit lines
extern const std::string_view USAGE_TEXT;
extern const std::string_view HELP_TEXT;

void print_version(std::FILE* out);
void print_usage(std::FILE* out);  // with the extra newline that follows it everywhere
void print_help(std::FILE* out);   // with the extra newline that follows it

}  // namespace probekit::tools::bondset::config

// pkskew's configuration record and its option table.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "platform/cli_table.hpp"

namespace probekit::skewmeter {

struct SkewmeterConfig {
    std::string destination;
    bool ip_timestamp = false;      // -o: echo requests with the IP timestamp option
    bool three_timestamps = false;  // -1: the three-entry form of that option
    std::string time_format = "ctime";  // "ctime" or "iso"
    bool iso_format = false;        // -I

    // The command's texts, one row per option (its argument and the field it
    // fills) and the step after parsing that applies -I and -1. The members
    // below forward to it.
    static const platform::cli::CommandLine<SkewmeterConfig>& command_line();
    static platform::cli::Command command();
    static platform::cli::Command augment_args(platform::cli::Command cmd);
    static std::expected<SkewmeterConfig, platform::cli::Outcome> from_arg_matches_mut(
        platform::cli::Matches& matches);
    static std::expected<SkewmeterConfig, platform::cli::Outcome> try_from_args(std::span<const std::string> args);
    // Ends the process on any outcome.
    static SkewmeterConfig from_args(int argc, char** argv);
};

}  // namespace probekit::skewmeter

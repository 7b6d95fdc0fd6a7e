// pkskew's configuration record and its option table.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "platform/cli.hpp"
#include "platform/cli_table.hpp"

namespace probekit::skewmeter {

struct SkewmeterConfig {
    std::string destination;
    bool ip_timestamp = false;      // -o: echo requests with the IP timestamp option
    bool three_timestamps = false;  // -1: the three-entry form of that option
    std::string time_format = "ctime";  // "ctime" or "iso"
    bool iso_format = false;        // -I

    // Each option once: its argument and the field it fills.
    static const platform::cli::FieldTable<SkewmeterConfig>& option_rows();
    // The parser command: name, version and the option table.
    static platform::cli::Command command();
    // Adds the option table and its group to cmd.
    static platform::cli::Command augment_args(platform::cli::Command cmd);
    // Moves the parsed values into the record in field order.
    static std::expected<SkewmeterConfig, platform::cli::Outcome> from_arg_matches_mut(
        platform::cli::Matches& matches);
    // The whole command-line step without ending the process: the record with
    // -I and -1 applied, or what to print and the exit status.
    static std::expected<SkewmeterConfig, platform::cli::Outcome> try_from_args(std::span<const std::string> args);
    // try_from_args on the process arguments; ends the process on any outcome.
    static SkewmeterConfig from_args(int argc, char** argv);
};

}  // namespace probekit::skewmeter

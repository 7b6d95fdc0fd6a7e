/*
 * Builds pkneigh's option table once, and routes every parsing entry point through that one table.
 * command_line holds a single static CommandLine in which each row binds an argument to a
 * NeighProbeConfig field. Its after_parse step applies the mode adjustments, so every entry point
 * returns a record with the mode implications already applied. debug_string reads the same table
 * to render the record.
 */
#include "neighprobe/config.hpp"

#include <vector>

#include "platform/cli_numbers.hpp"
#include "platform/cli_table.hpp"

namespace probekit::neighprobe {

namespace cli = platform::cli;
using cli::Arg;

const cli::CommandLine<NeighProbeConfig>& NeighProbeConfig::command_line() {
    using cli::bind;
    using C = NeighProbeConfig;
    using Text = std::string;
    using Unsigned = std::uint64_t;
    // A function-local static is built on the first call, with initialisation the language makes
    // thread-safe. Every later call returns the same table.
    static const cli::CommandLine<NeighProbeConfig> line{
        .record_name = "NeighProbeConfig",
        .name = "pkneigh",
        .version = "from probekit 1.0.0",
        .about = "NeighProbe utility - probe a neighbour host with ARP requests",
        .rows = {
            bind<Text, &C::destination>(Arg::positional("destination", "DESTINATION", "DNS name or IP address").mandatory()),
            bind<bool, &C::quit_on_first_reply>(Arg::flag("quit_on_first_reply", 'f', "Quit on first reply")),
            bind<bool, &C::quiet>(Arg::flag("quiet", 'q', "Be quiet")),
            bind<bool, &C::broadcast_only>(Arg::flag("broadcast_only", 'b', "Keep on broadcasting, do not unicast")),
            bind<bool, &C::duplicate_address_detection>(
                Arg::flag("duplicate_address_detection", 'D', "Duplicate address detection mode")),
            bind<bool, &C::unsolicited_arp>(
                Arg::flag("unsolicited_arp", 'U', "Unsolicited ARP mode, update your neighbours")),
            bind<bool, &C::arp_answer>(
                Arg::flag("arp_answer", 'A', "ARP answer mode, update your neighbours").needs({"device"})),
            bind<Unsigned, &C::count>(
                Arg::option("count", 'c', "COUNT", "How many packets to send").parsed_by(cli::unsigned_decimal(UINT32_MAX))),
            bind<Unsigned, &C::interval>(
                Arg::option("interval", 'i', "INTERVAL", "Set interval between packets (default: 1 second)")
                    .parsed_by(cli::unsigned_decimal(UINT32_MAX))),
            bind<Unsigned, &C::timeout>(
                Arg::option("timeout", 'w', "TIMEOUT", "How long to wait for a reply").parsed_by(cli::unsigned_decimal(UINT32_MAX))),
            bind<Text, &C::device>(Arg::option("device", 'I', "DEVICE", "Which ethernet device to use")),
            bind<Text, &C::source>(Arg::option("source", 's', "SOURCE", "Source IP address to use")),
        },
        .after_parse = [](NeighProbeConfig& config) -> std::expected<void, cli::Outcome> {
            // Runs for every parse path, not only from_args, so -D and -A take effect however the
            // record is built.
            apply_mode_adjustments(config);
            return {};
        },
    };
    // A reference to the static, so callers must not expect a copy they can change.
    return line;
}

// command, augment_args, from_arg_matches_mut, try_from_args and from_args each forward to the
// same table, so help text, parsing and the debug form cannot drift apart.
cli::Command NeighProbeConfig::command() { return cli::command(command_line()); }
cli::Command NeighProbeConfig::augment_args(cli::Command cmd) {
    return cli::augment_args(command_line(), std::move(cmd));
}
std::expected<NeighProbeConfig, cli::Outcome> NeighProbeConfig::from_arg_matches_mut(cli::Matches& m) {
    return cli::from_arg_matches_mut(command_line(), m);
}
std::expected<NeighProbeConfig, cli::Outcome> NeighProbeConfig::try_from_args(std::span<const std::string> args) {
    return cli::try_from_args(command_line(), args);
}
NeighProbeConfig NeighProbeConfig::from_args(int argc, char** argv) {
    return cli::from_args(command_line(), argc, argv);
}

// Only sets flags and fills an empty count, so a second call finds nothing left to change.
void apply_mode_adjustments(NeighProbeConfig& config) {
    if (config.duplicate_address_detection) {
        // Under -D, quit_on_first_reply is forced on even when -f was not given.
        config.quit_on_first_reply = true;
        // Tests whether a count is present, not its value: -D -c 3 keeps 3, and -D -c 0 keeps 0
        // rather than becoming 1.
        if (!config.count) config.count = 1;
    }
    // Makes choose_probe_addresses take its unsolicited branch in answer mode.
    if (config.arp_answer) config.unsolicited_arp = true;
}

std::string debug_string(const NeighProbeConfig& c) {
    // Each field is rendered by the debug form of its row, in row order.
    return cli::debug_record(NeighProbeConfig::command_line(), c);
}

}  // namespace probekit::neighprobe

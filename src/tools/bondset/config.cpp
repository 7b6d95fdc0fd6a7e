/*
 * Declares the bonding tool's command line as one table that binds each argument to a
 * BondsetConfig field, and sends every parsing entry point through that table. The table is a
 * function-local static, built on the first call and shared by all later ones, so every entry
 * point sees the same definitions. parse_command parses argv and logs the resulting record at
 * debug level.
 */
#include "tools/bondset/config.hpp"

#include <fmt/format.h>

#include "common/logging.hpp"
#include "platform/cli_table.hpp"

namespace probekit::tools::bondset {

namespace {

constexpr std::string_view LOG_TARGET = "probekit::tools::bondset::config";

namespace cli = platform::cli;
using cli::Arg;

}  // namespace

const cli::CommandLine<BondsetConfig>& BondsetConfig::command_line() {
    using cli::bind;
    using C = BondsetConfig;
    // Every flag has a long form and a value name of its own.
    auto flag = [](std::string id, char letter, std::string long_name, std::string value_name, std::string help) {
        // The short letter and help text make the Arg; the long form is chained on, and the value
        // name is set on the returned copy.
        Arg a = Arg::flag(std::move(id), letter, std::move(help)).long_form(std::move(long_name));
        a.value_name = std::move(value_name);
        return a;
    };
    // Each bind ties one argument to the member it fills. The eight flags go to bool fields, and
    // the trailing positional, which takes many values, goes to interfaces.
    static const cli::CommandLine<BondsetConfig> line{
        .record_name = "BondsetConfig",
        .name = "pkbond",
        .version = "from probekit 1.0.0",
        .about = "Network interface bonding configuration tool",
        // The program prints its own help and version texts.
        .builtin_help_version = false,
        .rows = {
            bind<bool, &C::all_interfaces>(
                flag("all_interfaces", 'a', "all-interfaces", "ALL_INTERFACES", "Show all interfaces")),
            bind<bool, &C::change_active>(
                flag("change_active", 'c', "change-active", "CHANGE_ACTIVE", "Change active slave interface")),
            bind<bool, &C::detach>(flag("detach", 'd', "detach", "DETACH", "Detach slave interface")),
            bind<bool, &C::force>(flag("force", 'f', "force", "FORCE", "Force operation")),
            bind<bool, &C::help>(flag("help", 'h', "help", "HELP", "Show detailed help")),
            bind<bool, &C::usage>(flag("usage", 'u', "usage", "USAGE", "Show usage")),
            bind<bool, &C::verbose>(flag("verbose", 'v', "verbose", "VERBOSE", "Verbose output")),
            bind<bool, &C::version>(flag("version", 'V', "version", "VERSION", "Show version information")),
            bind<std::string, &C::interfaces>(Arg::positional("interfaces", "INTERFACES", "Interface names").many()),
        },
    };
    return line;
}

// These wrappers add no logic of their own; each passes the shared table to the matching generic
// routine.
cli::Command BondsetConfig::command() { return cli::command(command_line()); }
cli::Command BondsetConfig::augment_args(cli::Command cmd) { return cli::augment_args(command_line(), std::move(cmd)); }
std::expected<BondsetConfig, cli::Outcome> BondsetConfig::from_arg_matches_mut(cli::Matches& m) {
    return cli::from_arg_matches_mut(command_line(), m);
}
std::expected<BondsetConfig, cli::Outcome> BondsetConfig::try_from_args(std::span<const std::string> args) {
    return cli::try_from_args(command_line(), args);
}
BondsetConfig BondsetConfig::from_args(int argc, char** argv) { return cli::from_args(command_line(), argc, argv); }

// Renders the record through the same table, so the debug text names the same fields the parser
// fills.
std::string debug_string(const BondsetConfig& c) { return cli::debug_record(BondsetConfig::command_line(), c); }

BondsetConfig parse_command(int argc, char** argv) {
    BondsetConfig c = BondsetConfig::from_args(argc, argv);
    // The parsed record is written only at debug level, after parsing has produced it.
    LOG_DEBUG("opt_args: {}", debug_string(c));
    return c;
}

}  // namespace probekit::tools::bondset

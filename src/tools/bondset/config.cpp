#include "tools/bondset/config.hpp"

#include <fmt/format.h>

#include "common/logging.hpp"
#include "platform/cli_table.hpp"
#include "platform/debug_form.hpp"

namespace probekit::tools::bondset {

namespace {

constexpr std::string_view LOG_TARGET = "probekit::tools::bondset::config";

namespace cli = platform::cli;
using cli::Arg;

}  // namespace

cli::Command BondsetConfig::command() {
    cli::Command cmd;
    cmd.name = "pkbond";
    cmd.version = "from probekit 1.0.0";
    cmd.about = "Network interface bonding configuration tool";
    // The program prints its own help and version texts.
    cmd.builtin_help_version = false;
    return augment_args(std::move(cmd));
}

const cli::FieldTable<BondsetConfig>& BondsetConfig::flag_rows() {
    using cli::bind;
    using C = BondsetConfig;
    // Every flag has a long form and a value name of its own.
    auto flag = [](std::string id, char letter, std::string long_name, std::string value_name, std::string help) {
        Arg a = Arg::flag(std::move(id), letter, std::move(help)).long_form(std::move(long_name));
        a.value_name = std::move(value_name);
        return a;
    };
    static const cli::FieldTable<BondsetConfig> rows = {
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
    };
    return rows;
}

cli::Command BondsetConfig::augment_args(cli::Command cmd) {
    cli::add_rows(cmd, flag_rows());
    cmd.arg(Arg::positional("interfaces", "INTERFACES", "Interface names").many());
    return cmd;
}

std::expected<BondsetConfig, cli::Outcome> BondsetConfig::from_arg_matches_mut(cli::Matches& m) {
    BondsetConfig c;
    if (auto missing = cli::store_rows(flag_rows(), m, c)) return std::unexpected(cli::missing_field(command(), *missing));
    c.interfaces = m.remove_many<std::string>("interfaces").value_or(std::vector<std::string>{});
    return c;
}

std::expected<BondsetConfig, cli::Outcome> BondsetConfig::try_from_args(std::span<const std::string> args) {
    auto matches = cli::parse(command(), args);
    if (!matches) return std::unexpected(std::move(matches.error()));
    return from_arg_matches_mut(*matches);
}

BondsetConfig BondsetConfig::from_args(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    auto c = try_from_args(args);
    if (!c) cli::exit_with(c.error());
    return std::move(*c);
}

std::string debug_string(const BondsetConfig& c) {
    using platform::debug_form::debug_text;
    std::vector<std::string> names;
    for (const auto& n : c.interfaces) names.push_back(debug_text(n));
    std::string s = "BondsetConfig { ";
    cli::append_debug_fields(s, BondsetConfig::flag_rows(), c);
    return s + fmt::format("interfaces: [{}] }}", fmt::join(names, ", "));
}

BondsetConfig parse_command(int argc, char** argv) {
    BondsetConfig c = BondsetConfig::from_args(argc, argv);
    LOG_DEBUG("opt_args: {}", debug_string(c));
    return c;
}

}  // namespace probekit::tools::bondset

#include "tools/bondset/config.hpp"

#include <fmt/format.h>

#include "common/logging.hpp"
#include "platform/cli_table.hpp"

namespace probekit::tools::bondset::config {

namespace {

constexpr std::string_view LOG_TARGET = "probekit::tools::bondset::config";

namespace cli = platform::cli;
using cli::Arg;

void write_all(std::FILE* out, std::string_view text) { std::fwrite(text.data(), 1, text.size(), out); }

}  // namespace

const std::string_view VERSION_TEXT =
    "pkbond:v1.0.0 (Mar 17, 2025)\n"
    "o The probekit project: pkbond, attaching and detaching bonding slaves over route netlink, 2025\n"
    "o The probekit project: change of the active slave through the bonding driver, 2025\n"
    "o The probekit project: interface reports from link and address dumps, 2025\n"
    "o The probekit project: command line, texts and tests, 2025\n";

const std::string_view USAGE_TEXT =
    "\n"
    "Usage: pkbond [-f] <master-if> <slave-if> [<slave-if>...]\n"
    "       pkbond -d   <master-if> <slave-if> [<slave-if>...]\n"
    "       pkbond -c   <master-if> <slave-if>\n"
    "       pkbond --help\n";

const std::string_view HELP_TEXT =
    "\n"
    "       To create a bond device, simply follow these three steps :\n"
    "       - ensure that the required drivers are properly loaded :\n"
    "         # modprobe bonding ; modprobe <3c59x|eepro100|pcnet32|tulip|...>\n"
    "       - assign an IP address to the bond device :\n"
    "         # ifconfig bond0 <addr> netmask <mask> broadcast <bcast>\n"
    "       - attach all the interfaces you need to the bond device :\n"
    "         # pkbond [{-f|--force}] bond0 eth0 [eth1 [eth2]...]\n"
    "         If bond0 didn't have a MAC address, it will take eth0's. Then, all\n"
    "         interfaces attached AFTER this assignment will get the same MAC addr.\n"
    "         (except for ALB/TLB modes)\n"
    "\n"
    "       To set the bond device down and automatically release all the slaves :\n"
    "         # ifconfig bond0 down\n"
    "\n"
    "       To detach a dead interface without setting the bond device down :\n"
    "         # pkbond {-d|--detach} bond0 eth0 [eth1 [eth2]...]\n"
    "\n"
    "       To change active slave :\n"
    "         # pkbond {-c|--change-active} bond0 eth0\n"
    "\n"
    "       To show master interface info\n"
    "         # pkbond bond0\n"
    "\n"
    "       To show all interfaces info\n"
    "       # pkbond {-a|--all-interfaces}\n"
    "\n"
    "       To be more verbose\n"
    "       # pkbond {-v|--verbose} ...\n"
    "\n"
    "       # pkbond {-u|--usage}   Show usage\n"
    "       # pkbond {-V|--version} Show version\n"
    "       # pkbond {-h|--help}    This message\n"
    "\n";

void print_version(std::FILE* out) {
    // Each line goes out by itself.
    std::string_view rest = VERSION_TEXT;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        auto line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
        write_all(out, line);
        rest.remove_prefix(line.size());
    }
}

void print_usage(std::FILE* out) {
    write_all(out, USAGE_TEXT);
    write_all(out, "\n");
}

void print_help(std::FILE* out) {
    write_all(out, HELP_TEXT);
    write_all(out, "\n");
}

const cli::CommandLine<BondsetConfig>& BondsetConfig::command_line() {
    using cli::bind;
    using C = BondsetConfig;
    // Every flag has a long form and a value name of its own.
    auto flag = [](std::string id, char letter, std::string long_name, std::string value_name, std::string help) {
        Arg a = Arg::flag(std::move(id), letter, std::move(help)).long_form(std::move(long_name));
        a.value_name = std::move(value_name);
        return a;
    };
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

cli::Command BondsetConfig::command() { return cli::command(command_line()); }
cli::Command BondsetConfig::augment_args(cli::Command cmd) { return cli::augment_args(command_line(), std::move(cmd)); }
std::expected<BondsetConfig, cli::Outcome> BondsetConfig::from_arg_matches_mut(cli::Matches& m) {
    return cli::from_arg_matches_mut(command_line(), m);
}
std::expected<BondsetConfig, cli::Outcome> BondsetConfig::try_from_args(std::span<const std::string> args) {
    return cli::try_from_args(command_line(), args);
}
BondsetConfig BondsetConfig::from_args(int argc, char** argv) { return cli::from_args(command_line(), argc, argv); }

std::string debug_string(const BondsetConfig& c) { return cli::debug_record(BondsetConfig::command_line(), c); }

BondsetConfig parse_command(int argc, char** argv) {
    BondsetConfig c = BondsetConfig::from_args(argc, argv);
    LOG_DEBUG("opt_args: {}", debug_string(c));
    return c;
}

}  // namespace probekit::tools::bondset::config

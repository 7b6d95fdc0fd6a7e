// A small command with every kind of row, shared by the parser and help tests.
#pragma once

#include <string>

#include "platform/cli.hpp"
#include "platform/cli_numbers.hpp"

namespace probekit::test_support {

namespace cli = platform::cli;
using cli::Arg;

// A small tool exercising every kind of row.
inline cli::Command sample() {
    // The name starts the usage and version lines, and the version text follows it, giving "tool
    // from probekit 1.0.0".
    cli::Command cmd;
    cmd.name = "tool";
    cmd.version = "from probekit 1.0.0";
    cmd.about = "Does things";
    // arg returns the command, so rows chain. Rows without a heading are listed under Options in
    // this order, while under("Naming") moves name and loud below their own heading. A short
    // letter of 0 means no short form, so --name shows only its long form. count takes integers
    // from 0 to 10 and "3" when absent; loud refuses quiet and numeric, and user needs group.
    cmd.arg(Arg::positional("target", "TARGET", "Where to go").mandatory())
        .arg(Arg::positional("extra", "EXTRA", "More places").many())
        .arg(Arg::option("count", 'c', "COUNT", "How many").parsed_by(cli::int_range(0, 10)).defaults_to("3"))
        .arg(Arg::flag("numeric", 'n', "Numbers only"))
        .arg(Arg::flag("quiet", 'q', "Say less"))
        .arg(Arg::option("mode", 'M', "MODE", "Mode").one_of({"fast", "slow", "slower"}))
        .arg(Arg::option("name", 0, "NAME", "A name").long_form("name").under("Naming"))
        .arg(Arg::flag("loud", 'l', "Say more").long_form("loud").under("Naming").conflicts({"quiet", "numeric"}))
        .arg(Arg::option("user", 'u', "USER", "Run as").needs({"group"}))
        .arg(Arg::option("group", 'g', "GROUP", "Group"));
    return cmd;
}

// Its help text.
inline const std::string kSampleHelp =
    "Does things\n"
    "\n"
    "Usage: tool [OPTIONS] <TARGET> [EXTRA]...\n"
    "\n"
    "Arguments:\n"
    "  <TARGET>    Where to go\n"
    "  [EXTRA]...  More places\n"
    "\n"
    "Options:\n"
    "  -c <COUNT>     How many [default: 3]\n"
    "  -n             Numbers only\n"
    "  -q             Say less\n"
    "  -M <MODE>      Mode [possible values: fast, slow, slower]\n"
    "  -u <USER>      Run as\n"
    "  -g <GROUP>     Group\n"
    "  -h, --help     Print help\n"
    "  -V, --version  Print version\n"
    "\n"
    "Naming:\n"
    "      --name <NAME>  A name\n"
    "  -l, --loud         Say more\n";

}  // namespace probekit::test_support

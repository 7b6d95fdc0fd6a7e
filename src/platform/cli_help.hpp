// The texts a command shows about itself: usage line, help, version, and an
// argument as messages name it.
#pragma once

#include <string>
#include <string_view>

#include "platform/cli.hpp"

namespace probekit::platform::cli {

std::string usage_line(const Command& cmd, std::string_view bin_name);  // "Usage: ..." without newline
std::string render_help(const Command& cmd, std::string_view bin_name);
std::string render_version(const Command& cmd);
// "{arg}" as error messages show an argument: "-t <TTL>", "-v", "[DESTINATION]".
std::string display_arg(const Arg& a);
// A positional as usage lines show it: "<NAME>" when required, else "[NAME]"; "..." after a list.
std::string positional_form(const Arg& a, bool required);
// "[possible values: fast, slow]" for an argument limited to a list of words.
std::string possible_values_form(const Arg& a);

}  // namespace probekit::platform::cli

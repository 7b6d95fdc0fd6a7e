// The generic command-line parser over pkecho's option table with arbitrary
// arguments, then the conversion of what it accepts into the record and the
// record's debug form. Input: the arguments after the program name, each ended by
// a NUL byte (the last one by the end of the input).
#include <cstddef>
#include <cstdint>

#include "command_line_input.hpp"
#include "ping/config.hpp"
#include "platform/cli.hpp"

namespace pt = probekit::ping;
namespace cli = probekit::platform::cli;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto args = probekit::fuzz::command_line("pkecho", data, size);

    // Built once: the table is fixed, and building it dominates a run.
    static const cli::Command command = pt::PingConfig::command();
    auto matches = cli::parse(command, args);
    if (!matches) {
        probekit::fuzz::check_outcome(matches.error());
        return 0;
    }
    auto config = pt::PingConfig::from_arg_matches_mut(*matches);
    if (!config) {
        probekit::fuzz::check_outcome(config.error());
        return 0;
    }
    (void)pt::debug_string(*config);
    return 0;
}

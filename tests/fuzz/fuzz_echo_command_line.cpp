// pkecho's whole command-line step over arbitrary arguments, including what
// the generic parser leaves to it: the durations, the -p pattern, the -N help
// and the missing destination. Then the record's debug form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "command_line_input.hpp"
#include "ping/config.hpp"

namespace pt = probekit::ping;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto args = probekit::fuzz::command_line("pkecho", data, size);
    // Most inputs end in the generic parser: they are sorted out against a
    // table built once, as building it dominates a run.
    static const probekit::platform::cli::Command command = pt::PingConfig::command();
    if (auto matches = probekit::platform::cli::parse(command, args); !matches) {
        probekit::fuzz::check_outcome(matches.error());
        return 0;
    }
    auto config = pt::PingConfig::try_from_args(args);
    if (!config) {
        probekit::fuzz::check_outcome(config.error());
        return 0;
    }
    if (!config->host || config->domain != *config->host) std::abort();
    if (config->preload > 10) std::abort();
    if (config->pattern_arg && config->pattern.empty() && !config->pattern_arg->empty()) std::abort();
    (void)pt::debug_string(*config);
    return 0;
}

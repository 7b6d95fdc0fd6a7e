// pkneigh's whole command-line step over arbitrary arguments, the mode
// adjustments it makes after conversion, and the record's debug form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "command_line_input.hpp"
#include "neighprobe/config.hpp"

namespace np = probekit::neighprobe;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto args = probekit::fuzz::command_line("pkneigh", data, size);
    auto config = np::NeighProbeConfig::try_from_args(args);
    if (!config) {
        probekit::fuzz::check_outcome(config.error());
        return 0;
    }
    // The record as converted, before the adjustments.
    auto matches = probekit::platform::cli::parse(np::NeighProbeConfig::command(), args);
    if (!matches) std::abort();
    const auto given = np::NeighProbeConfig::from_arg_matches_mut(*matches);
    if (!given) std::abort();
    // -D sends one probe unless a count was given, and quits on the first reply.
    if (given->duplicate_address_detection && (!config->quit_on_first_reply || !config->count)) std::abort();
    if (given->count && config->count != given->count) std::abort();
    auto again = *config;
    np::apply_mode_adjustments(again);
    if (np::debug_string(again) != np::debug_string(*config)) std::abort();
    (void)np::debug_string(*config);
    return 0;
}

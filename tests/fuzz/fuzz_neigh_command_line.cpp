// pkneigh's whole command-line step over arbitrary arguments, the mode
// adjustments made right after it, and the record's debug form.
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
    const auto given = *config;
    np::apply_mode_adjustments(*config);
    // -D sends one probe unless a count was given, and quits on the first reply.
    if (given.duplicate_address_detection && (!config->quit_on_first_reply || !config->count)) std::abort();
    if (given.count && config->count != given.count) std::abort();
    (void)np::debug_string(*config);
    return 0;
}

// pkskew's whole command-line step over arbitrary arguments: the record with
// -I and -1 applied, or what to print instead.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "command_line_input.hpp"
#include "skewmeter/config.hpp"

namespace sk = probekit::skewmeter;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto args = probekit::fuzz::command_line("pkskew", data, size);
    auto config = sk::SkewmeterConfig::try_from_args(args);
    if (!config) {
        probekit::fuzz::check_outcome(config.error());
        return 0;
    }
    if (config->three_timestamps && !config->ip_timestamp) std::abort();
    if (config->iso_format && config->time_format != "iso") std::abort();
    return 0;
}

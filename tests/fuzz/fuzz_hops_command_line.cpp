// pkhops' whole command-line step over arbitrary arguments, then the payload
// its probes would carry and the record's debug form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "command_line_input.hpp"
#include "hopscan/config.hpp"

namespace hs = probekit::hopscan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto args = probekit::fuzz::command_line("pkhops", data, size);
    auto config = hs::HopscanConfig::try_from_args(args);
    if (!config) {
        probekit::fuzz::check_outcome(config.error());
        return 0;
    }
    for (std::size_t headers : {hs::IPV4_HEADERS, hs::IPV6_HEADERS}) {
        const std::size_t n = hs::payload_size(config->length, headers);
        const auto payload = hs::probe_payload(config->length, headers);
        if (payload.size() > hs::PAYLOAD_LIMIT || (n <= hs::PAYLOAD_LIMIT && payload.size() != n)) std::abort();
    }
    (void)hs::debug_string(*config);
    return 0;
}

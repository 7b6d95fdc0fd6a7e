// The error-queue walk over arbitrary message address and control bytes:
// the first byte splits the input into the two. Never reads outside them, and
// a report found carries an offender only for ICMP origins.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "errqueue_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    auto m = probekit::fuzz::error_queue_message(data, size);
    if (m && m->offender && m->origin != 2 && m->origin != 3) std::abort();
    return 0;
}

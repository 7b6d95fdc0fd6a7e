// The error-queue walk over arbitrary message address and control bytes:
// the first byte splits the input into the two. Never reads outside them, and
// a report found carries an offender only for ICMP origins.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "platform/errqueue.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t name_size = std::min<std::size_t>(data[0], size - 1);
    // Copies of exact size, so that any over-read leaves its allocation.
    auto name = std::make_unique<std::uint8_t[]>(name_size);
    auto control = std::make_unique<std::uint8_t[]>(size - 1 - name_size);
    std::memcpy(name.get(), data + 1, name_size);
    std::memcpy(control.get(), data + 1 + name_size, size - 1 - name_size);
    auto m = probekit::platform::parse_error_queue_message({name.get(), name_size},
                                                           {control.get(), size - 1 - name_size});
    if (m && m->offender && m->origin != 2 && m->origin != 3) std::abort();
    return 0;
}

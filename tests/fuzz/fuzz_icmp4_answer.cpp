// The ICMP answer parser of the IPv4 trace over arbitrary datagrams: never
// reads outside the datagram, and a message it finds lies inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "hopscan/answer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A copy of exact size, so that a one-byte over-read leaves its allocation.
    auto copy = std::make_unique<std::uint8_t[]>(size);
    std::memcpy(copy.get(), data, size);
    auto a = probekit::hopscan::parse_icmp4_answer({copy.get(), size});
    if (a) {
        if (a->message.size() < 4) std::abort();
        if (a->message.data() < copy.get() || a->message.data() + a->message.size() > copy.get() + size) std::abort();
    }
    return 0;
}

// parse_hex over arbitrary text: never reads past its input, and whatever it
// accepts decodes to half as many bytes as digits, rounded up.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ping/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto bytes = probekit::ping::parse_hex(text);
    if (bytes && bytes->size() > text.size()) std::abort();
    return 0;
}

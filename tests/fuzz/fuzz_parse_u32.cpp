// parse_u32 (the -Q and -F values) over arbitrary text: whatever it accepts
// reads back the same from its decimal and hexadecimal forms.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "ping/config.hpp"

namespace pt = probekit::ping;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto value = pt::parse_u32(text);
    if (!value) {
        if (value.error().empty()) std::abort();
        return 0;
    }
    if (pt::parse_u32(fmt::format("{}", *value)) != *value) std::abort();
    if (pt::parse_u32(fmt::format("0x{:x}", *value)) != *value) std::abort();
    if (pt::parse_u32(fmt::format("0X{:X}", *value)) != *value) std::abort();
    return 0;
}

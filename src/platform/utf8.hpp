// Strict UTF-8 validation.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace probekit::platform {

// Strict UTF-8: no overlong forms, surrogates or values above U+10FFFF.
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

inline bool is_valid_utf8(std::string_view text) {
    return is_valid_utf8(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace probekit::platform

// escape_controls over arbitrary bytes: the result is valid UTF-8 without a
// single control character, and text that needed nothing comes back as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/utf8.hpp"

namespace {

bool has_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 || b == 0x7f) return true;
        // C1 controls are U+0080 to U+009F: 0xc2 0x80 to 0xc2 0x9f.
        if (b == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string shown = probekit::platform::escape_controls(text);
    if (!probekit::platform::is_valid_utf8(shown) || has_control(shown)) std::abort();
    if (shown.size() > 4 * text.size()) std::abort();
    if (probekit::platform::is_valid_utf8(text) && !has_control(text) && shown != text) std::abort();
    return 0;
}

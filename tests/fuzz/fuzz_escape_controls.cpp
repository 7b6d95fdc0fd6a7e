// escape_controls over arbitrary bytes: the result is valid UTF-8 without a
// single control or invisible format character, and text that needed nothing
// comes back as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/utf8.hpp"

namespace {

// Invisible and bidirectional format characters: U+200B to U+200F, U+202A to
// U+202E, U+2066 to U+2069 and U+FEFF, as their three UTF-8 bytes.
bool is_invisible_format(unsigned char b0, unsigned char b1, unsigned char b2) {
    if (b0 == 0xef) return b1 == 0xbb && b2 == 0xbf;
    if (b0 != 0xe2) return false;
    if (b1 == 0x80) return (b2 >= 0x8b && b2 <= 0x8f) || (b2 >= 0xaa && b2 <= 0xae);
    return b1 == 0x81 && b2 >= 0xa6 && b2 <= 0xa9;
}

bool has_control(std::string_view text) {
    auto at = [text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = at(i);
        if (b < 0x20 || b == 0x7f) return true;
        // C1 controls are U+0080 to U+009F: 0xc2 0x80 to 0xc2 0x9f.
        if (b == 0xc2 && i + 1 < text.size() && at(i + 1) <= 0x9f) return true;
        if (i + 2 < text.size() && is_invisible_format(b, at(i + 1), at(i + 2))) return true;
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

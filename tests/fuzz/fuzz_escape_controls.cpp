// escape_controls over arbitrary bytes: the result is valid UTF-8 without a
// single hidden character (control, format, separator or default-ignorable),
// and text that needed nothing comes back as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/utf8.hpp"

namespace {

// A character the table of hidden ones names: a control, a format
// character, a line or paragraph separator or a default-ignorable one.
bool has_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = probekit::platform::char_at(text, i);
        if (probekit::platform::is_hidden_character(c.code_point)) return true;
        i += c.length;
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

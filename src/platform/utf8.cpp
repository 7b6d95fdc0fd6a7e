#include "platform/utf8.hpp"

namespace probekit::platform {

namespace {

// Length of the valid UTF-8 sequence that starts at bytes[i], with its code
// point; 0 when none starts there.
std::size_t sequence_at(std::span<const std::uint8_t> bytes, std::size_t i, std::uint32_t& value) {
    const std::uint8_t lead = bytes[i];
    if (lead < 0x80) {
        value = lead;
        return 1;
    }
    std::size_t extra;
    std::uint32_t min_value;
    if ((lead & 0xE0) == 0xC0) {
        extra = 1, min_value = 0x80, value = lead & 0x1Fu;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, min_value = 0x800, value = lead & 0x0Fu;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, min_value = 0x10000, value = lead & 0x07u;
    } else {
        return 0;
    }
    if (bytes.size() - i <= extra) return 0;
    for (std::size_t k = 1; k <= extra; ++k) {
        const std::uint8_t next = bytes[i + k];
        if ((next & 0xC0) != 0x80) return 0;
        value = (value << 6) | (next & 0x3Fu);
    }
    if (value < min_value || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    return extra + 1;
}

void append_escape(std::string& out, std::uint32_t value) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[(value >> 4) & 0xF];
    out += kHex[value & 0xF];
}

}  // namespace

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::uint32_t value;
        const std::size_t n = sequence_at(bytes, i, value);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string escape_controls(std::string_view text) {
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::uint32_t value;
        const std::size_t n = sequence_at(bytes, i, value);
        if (n == 0) {
            append_escape(out, bytes[i]);
            ++i;
            continue;
        }
        if (value < 0x20 || (value >= 0x7F && value <= 0x9F))
            append_escape(out, value);
        else
            out.append(text.substr(i, n));
        i += n;
    }
    return out;
}

}  // namespace probekit::platform

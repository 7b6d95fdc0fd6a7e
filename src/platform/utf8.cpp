#include "platform/utf8.hpp"

#include <algorithm>
#include <vector>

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

namespace probekit::platform {

Utf8Char char_at(std::string_view text, std::size_t i) {
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    std::uint32_t value;
    const std::size_t n = sequence_at(bytes, i, value);
    if (n == 0) return {static_cast<char32_t>(0x110000u + bytes[i]), 1};
    return {static_cast<char32_t>(value), n};
}

double jaro(std::string_view a_text, std::string_view b_text) {
    auto characters = [](std::string_view text) {
        std::u32string out;
        for (std::size_t i = 0; i < text.size();) {
            const Utf8Char c = char_at(text, i);
            out.push_back(c.code_point);
            i += c.length;
        }
        return out;
    };
    const std::u32string a = characters(a_text);
    const std::u32string b = characters(b_text);
    if (a.empty() && b.empty()) return 1.0;
    if (a.empty() || b.empty()) return 0.0;
    std::size_t range = std::max(a.size(), b.size()) / 2;
    range = range > 0 ? range - 1 : 0;
    std::vector<bool> a_flags(a.size()), b_flags(b.size());
    std::size_t matches = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        std::size_t lo = i > range ? i - range : 0;
        std::size_t hi = std::min(b.size(), i + range + 1);
        for (std::size_t j = lo; j < hi; ++j) {
            if (!b_flags[j] && a[i] == b[j]) {
                a_flags[i] = b_flags[j] = true;
                ++matches;
                break;
            }
        }
    }
    if (matches == 0) return 0.0;
    std::size_t transpositions = 0, j = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!a_flags[i]) continue;
        while (!b_flags[j]) ++j;
        if (a[i] != b[j]) ++transpositions;
        ++j;
    }
    transpositions /= 2;
    double m = static_cast<double>(matches);
    return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
            (m - static_cast<double>(transpositions)) / m) /
           3.0;
}

}  // namespace probekit::platform

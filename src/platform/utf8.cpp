#include "platform/utf8.hpp"

#include <algorithm>
#include <vector>

namespace probekit::platform {

namespace {

// One step of decoding at bytes[i]: a well-formed sequence and its code
// point, or the longest start of one that is cut off or broken there (at
// least one byte), which the ways of reading below treat each in their own way.
struct Step {
    std::size_t length;
    bool valid;
    std::uint32_t value;  // when valid
};

Step step_at(std::span<const std::uint8_t> bytes, std::size_t i) {
    const std::uint8_t lead = bytes[i];
    if (lead < 0x80) return {1, true, lead};
    // The second byte's range rules out overlong forms, surrogates and values
    // above U+10FFFF before any further byte is read.
    std::size_t need;
    std::uint8_t lo = 0x80, hi = 0xBF;
    std::uint32_t value;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1, value = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2, value = lead & 0x0Fu;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3, value = lead & 0x07u;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return {1, false, 0};
    }
    std::size_t j = i + 1;
    for (std::size_t got = 0; got < need; ++got, ++j) {
        if (j >= bytes.size() || bytes[j] < lo || bytes[j] > hi) return {j - i, false, 0};
        value = (value << 6) | (bytes[j] & 0x3Fu);
        lo = 0x80, hi = 0xBF;
    }
    return {j - i, true, value};
}

void append_escape(std::string& out, std::uint32_t value) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[(value >> 4) & 0xF];
    out += kHex[value & 0xF];
}

// Characters that show nothing themselves but change how the rest of the line
// looks: zero-width spaces and joiners, direction marks, embeddings,
// overrides and isolates, and the byte order mark.
bool is_invisible_format(std::uint32_t value) {
    return (value >= 0x200B && value <= 0x200F) || (value >= 0x202A && value <= 0x202E) ||
           (value >= 0x2066 && value <= 0x2069) || value == 0xFEFF;
}

}  // namespace

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const Step step = step_at(bytes, i);
        if (!step.valid) return false;
        i += step.length;
    }
    return true;
}

std::string escape_controls(std::string_view text) {
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const Step step = step_at(bytes, i);
        if (!step.valid) {
            // Only the first byte: what follows it may start a sequence of its own.
            append_escape(out, bytes[i]);
            ++i;
            continue;
        }
        if (step.value < 0x20 || (step.value >= 0x7F && step.value <= 0x9F)) {
            append_escape(out, step.value);
        } else if (is_invisible_format(step.value)) {
            // Beyond one byte's reach: each byte of the sequence in turn.
            for (std::size_t j = i; j < i + step.length; ++j) append_escape(out, bytes[j]);
        } else {
            out.append(text.substr(i, step.length));
        }
        i += step.length;
    }
    return out;
}

std::string utf8_lossy(std::string_view bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    const std::span data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < data.size()) {
        const Step step = step_at(data, i);
        if (step.valid)
            out.append(bytes.substr(i, step.length));
        else
            out += kReplacement;
        i += step.length;
    }
    return out;
}

}  // namespace probekit::platform

namespace probekit::platform {

Utf8Char char_at(std::string_view text, std::size_t i) {
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    const Step step = step_at(bytes, i);
    if (!step.valid) return {static_cast<char32_t>(0x110000u + bytes[i]), 1};
    return {static_cast<char32_t>(step.value), step.length};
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

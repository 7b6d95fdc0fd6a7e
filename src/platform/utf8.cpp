#include "platform/utf8.hpp"

#include <algorithm>
#include <iterator>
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

struct CodeRange {
    std::uint32_t first, last;
};

// Every character that a line must not carry unseen: general categories Cc
// (controls), Cf (format), Zl and Zp (line and paragraph separators), and
// every default-ignorable code point (fillers, joiners, tags, the ranges kept
// for future ones) but the variation selectors U+FE00 to U+FE0F and U+E0100
// to U+E01EF, which only pick a glyph for the character before them. Taken
// from the Unicode 14 character database; sorted, no two ranges touching.
constexpr CodeRange kHidden[] = {
    {0x0000, 0x001F},    // C0 controls
    {0x007F, 0x009F},    // DEL, C1 controls
    {0x00AD, 0x00AD},    // soft hyphen
    {0x034F, 0x034F},    // combining grapheme joiner
    {0x0600, 0x0605},    // Arabic number signs
    {0x061C, 0x061C},    // Arabic letter mark
    {0x06DD, 0x06DD},    // Arabic end of ayah
    {0x070F, 0x070F},    // Syriac abbreviation mark
    {0x0890, 0x0891},    // Arabic pound and piastre marks above
    {0x08E2, 0x08E2},    // Arabic disputed end of ayah
    {0x115F, 0x1160},    // Hangul choseong and jungseong fillers
    {0x17B4, 0x17B5},    // Khmer inherent vowels
    {0x180B, 0x180F},    // Mongolian free variation selectors, vowel separator
    {0x200B, 0x200F},    // zero-width space, joiners, direction marks
    {0x2028, 0x202E},    // line and paragraph separators, embeddings, overrides
    {0x2060, 0x206F},    // word joiner, invisible operators, isolates, deprecated formats
    {0x3164, 0x3164},    // Hangul filler
    {0xFEFF, 0xFEFF},    // byte order mark
    {0xFFA0, 0xFFA0},    // halfwidth Hangul filler
    {0xFFF0, 0xFFFB},    // reserved ignorables, interlinear annotation
    {0x110BD, 0x110BD},  // Kaithi number sign
    {0x110CD, 0x110CD},  // Kaithi number sign above
    {0x13430, 0x13438},  // Egyptian hieroglyph format controls
    {0x1BCA0, 0x1BCA3},  // shorthand format controls
    {0x1D173, 0x1D17A},  // musical symbol beams, ties, slurs, phrases
    {0xE0000, 0xE00FF},  // language tag, tag characters, reserved ignorables
    {0xE01F0, 0xE0FFF},  // reserved ignorables
};

}  // namespace

bool is_hidden_character(char32_t code_point) {
    const auto value = static_cast<std::uint32_t>(code_point);
    const auto* it = std::upper_bound(std::begin(kHidden), std::end(kHidden), value,
                                      [](std::uint32_t v, const CodeRange& r) { return v < r.first; });
    return it != std::begin(kHidden) && value <= std::prev(it)->last;
}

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
        if (!is_hidden_character(static_cast<char32_t>(step.value))) {
            out.append(text.substr(i, step.length));
        } else if (step.value < 0xA0) {
            append_escape(out, step.value);
        } else {
            // Beyond one byte's reach: each byte of the sequence in turn.
            for (std::size_t j = i; j < i + step.length; ++j) append_escape(out, bytes[j]);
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

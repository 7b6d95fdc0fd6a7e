// Strict UTF-8 validation, and text from outside made safe for a terminal.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace probekit::platform {

// Strict UTF-8: no overlong forms, surrogates or values above U+10FFFF.
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

inline bool is_valid_utf8(std::string_view text) {
    return is_valid_utf8(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Controls, format characters, line and paragraph separators and the
// default-ignorable code points (but the variation selectors): characters
// that show nothing themselves, break the line or change how the rest of it
// looks.
bool is_hidden_character(char32_t code_point);

// Text that a peer, a DNS answer or the kernel supplied, as it may be printed:
// C0 controls, DEL and C1 controls (U+0080 to U+009F) become "\xNN" with the
// code point in lower-case hex, so a name cannot move the cursor, clear the
// screen or retitle the window. Every other hidden character (above) becomes
// the "\xNN" of each of its UTF-8 bytes, so a name cannot break its line,
// reorder it or hide part of it. A byte that is not part of valid UTF-8
// becomes "\xNN" too: a lone 0x9b is a control sequence to some terminals.
// Everything else, a backslash included, is kept as it is; the form is for
// reading, not for decoding back.
std::string escape_controls(std::string_view text);

// bytes as UTF-8 text, each maximal invalid sequence (the longest start of a
// well-formed sequence that is cut off or broken, or else one byte) replaced
// by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace probekit::platform

namespace probekit::platform {

// The character that starts at text[i] (i < text.size()) and its length in
// bytes. A byte that starts no valid sequence is a character by itself, with
// the code point 0x110000 + byte: beyond every real one, so it equals only
// the same stray byte.
struct Utf8Char {
    char32_t code_point;
    std::size_t length;
};
Utf8Char char_at(std::string_view text, std::size_t i);

// Jaro similarity of two texts, by character.
double jaro(std::string_view a, std::string_view b);

}  // namespace probekit::platform

// escape_controls: what text from a peer, a DNS answer or the kernel looks
// like on a terminal; utf8_lossy: names from the system library as text.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "platform/utf8.hpp"
#include "test_support.hpp"

namespace {

using probekit::platform::escape_controls;
using probekit::platform::is_valid_utf8;
using probekit::platform::utf8_lossy;
using probekit::test_support::Exact;

// text in an exact-size heap copy, so the sanitizer sees a read past the end.
struct ExactText {
    Exact copy;
    explicit ExactText(std::string_view text)
        : copy(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) {}
    std::string_view view() const { return {reinterpret_cast<const char*>(copy.data.get()), copy.size}; }
};
using namespace std::string_view_literals;

TEST(EscapeControls, ShowsControlsAsEscapesAndKeepsTheRest) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    const Case cases[] = {
        {"", ""},
        {"host.example", "host.example"},
        {"a b~c", "a b~c"},
        // Window title, screen clear, carriage return, bell, NUL.
        {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
        {"\x1b[2J", "\\x1b[2J"},
        {"ok\rfake", "ok\\x0dfake"},
        {"a\0b"sv, "a\\x00b"},
        {"\x01\x1f\x20\x7e\x7f", "\\x01\\x1f ~\\x7f"},
        {"line\n", "line\\x0a"},
        // C1 controls as UTF-8: U+0080, U+009B (CSI), U+009F; U+00A0 is printable.
        {"\xc2\x80\xc2\x9b\xc2\x9f\xc2\xa0", "\\x80\\x9b\\x9f\xc2\xa0"},
        // Invisible and bidirectional format characters, byte by byte: a
        // right-to-left override that would reorder the rest of the line,
        // each range's ends, the byte order mark; their neighbours stay.
        {"a\xe2\x80\xae" "evil", "a\\xe2\\x80\\xae" "evil"},
        {"\xe2\x80\x8a\xe2\x80\x8b\xe2\x80\x8f\xe2\x80\x90",
         "\xe2\x80\x8a\\xe2\\x80\\x8b\\xe2\\x80\\x8f\xe2\x80\x90"},
        {"\xe2\x80\xa7\xe2\x80\xaa\xe2\x80\xae\xe2\x80\xaf",
         "\xe2\x80\xa7\\xe2\\x80\\xaa\\xe2\\x80\\xae\xe2\x80\xaf"},
        {"\xe2\x81\x9f\xe2\x81\xa6\xe2\x81\xa9\xe2\x81\xb0",
         "\xe2\x81\x9f\\xe2\\x81\\xa6\\xe2\\x81\\xa9\xe2\x81\xb0"},
        {"\xef\xbb\xbe\xef\xbb\xbfx", "\xef\xbb\xbe\\xef\\xbb\\xbfx"},
        // Line-breaking and default-ignorable characters, byte by byte too:
        // soft hyphen, Arabic letter mark, combining grapheme joiner, Hangul
        // filler, line and paragraph separators, word joiner, an invisible
        // operator, interlinear annotation, a tag character and the language
        // tag; a variation selector stays with the character it shapes.
        {"a\xc2\xad" "b\xd8\x9c\xcd\x8f", "a\\xc2\\xadb\\xd8\\x9c\\xcd\\x8f"},
        {"\xe3\x85\xa4\xe2\x80\xa8\xe2\x80\xa9", "\\xe3\\x85\\xa4\\xe2\\x80\\xa8\\xe2\\x80\\xa9"},
        {"\xe2\x81\xa0\xe2\x81\xa4\xef\xbf\xb9", "\\xe2\\x81\\xa0\\xe2\\x81\\xa4\\xef\\xbf\\xb9"},
        {"x\xf3\xa0\x81\xa1\xf3\xa0\x80\x81", "x\\xf3\\xa0\\x81\\xa1\\xf3\\xa0\\x80\\x81"},
        {"\xe2\x9d\xa4\xef\xb8\x8f\xe2\x9d\xa4\xf3\xa0\x84\x80", "\xe2\x9d\xa4\xef\xb8\x8f\xe2\x9d\xa4\xf3\xa0\x84\x80"},
        // Valid UTF-8 beyond: e-acute, a CJK letter, U+10FFFF.
        {"caf\xc3\xa9 \xe5\x90\x8d \xf4\x8f\xbf\xbf", "caf\xc3\xa9 \xe5\x90\x8d \xf4\x8f\xbf\xbf"},
        // Bytes outside valid UTF-8 one by one: a lone 8-bit CSI, an overlong
        // form, a surrogate, a sequence cut short at the end.
        {"\x9b" "2J", "\\x9b2J"},
        {"\xc0\xaf", "\\xc0\\xaf"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"a\xe2\x82", "a\\xe2\\x82"},
        {"\xe2\x82" "a", "\\xe2\\x82a"},
        // The replacement character that earlier repairs leave stays.
        {"\xef\xbf\xbd", "\xef\xbf\xbd"},
        // A backslash stays as it is, also where it reads like an escape.
        {"a\\x1b\\", "a\\x1b\\"},
    };
    for (const auto& c : cases) {
        // An exact-size copy, so the sanitizer sees a read past the end.
        const probekit::test_support::Exact copy(
            std::span(reinterpret_cast<const std::uint8_t*>(c.in.data()), c.in.size()));
        const std::string got =
            escape_controls(std::string_view(reinterpret_cast<const char*>(copy.data.get()), copy.size));
        EXPECT_EQ(got, c.out) << testing::PrintToString(std::string(c.in));
        EXPECT_TRUE(is_valid_utf8(got));
    }
}

// Every character of categories Cc, Cf, Zl and Zp and every default-ignorable
// one is hidden, but the variation selectors; each range's first and last
// member and the characters just outside it.
TEST(HiddenCharacters, ControlsFormatsSeparatorsAndIgnorables) {
    struct Case {
        char32_t code_point;
        bool hidden;
    };
    const Case cases[] = {
        {U'a', false},        {0x1F, true},         {0x20, false},        {0x7E, false},
        {0x7F, true},         {0x9F, true},         {0xA0, false},        {0xAC, false},
        {0xAD, true},         {0xAE, false},        {0x034E, false},      {0x034F, true},
        {0x0350, false},      {0x0600, true},       {0x0605, true},       {0x0606, false},
        {0x061B, false},      {0x061C, true},       {0x061D, false},      {0x06DD, true},
        {0x070F, true},       {0x08E2, true},       {0x115E, false},      {0x115F, true},
        {0x1160, true},       {0x1161, false},      {0x17B4, true},       {0x17B5, true},
        {0x180A, false},      {0x180E, true},       {0x1810, false},      {0x200A, false},
        {0x200B, true},       {0x200F, true},       {0x2010, false},      {0x2027, false},
        {0x2028, true},       {0x2029, true},       {0x202E, true},       {0x202F, false},
        {0x205F, false},      {0x2060, true},       {0x2064, true},       {0x2065, true},
        {0x206A, true},       {0x206F, true},       {0x2070, false},      {0x3163, false},
        {0x3164, true},       {0x3165, false},      {0xFDFF, false},      {0xFE00, false},
        {0xFE0F, false},      {0xFEFE, false},      {0xFEFF, true},       {0xFF9F, false},
        {0xFFA0, true},       {0xFFA1, false},      {0xFFEF, false},      {0xFFF0, true},
        {0xFFF9, true},       {0xFFFB, true},       {0xFFFC, false},      {0xFFFD, false},
        {0x110BD, true},      {0x13430, true},      {0x13438, true},      {0x13439, false},
        {0x1BCA0, true},      {0x1D17A, true},      {0x1D17B, false},     {0x1F600, false},
        {0xDFFFF, false},     {0xE0000, true},      {0xE0001, true},      {0xE0020, true},
        {0xE007F, true},      {0xE00FF, true},      {0xE0100, false},     {0xE01EF, false},
        {0xE01F0, true},      {0xE0FFF, true},      {0xE1000, false},     {0x10FFFF, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(probekit::platform::is_hidden_character(c.code_point), c.hidden)
            << std::hex << static_cast<std::uint32_t>(c.code_point);
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSequence) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    const Case cases[] = {
        {"", ""},
        {"host.test", "host.test"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},                    // U+10FFFF
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xC3", "\xEF\xBF\xBD"},
        {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},                     // truncated sequence: one replacement
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong lead
        {"\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong three-byte form
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
        {"\xF0\x9F\x98" "a", "\xEF\xBF\xBD" "a"},
        {"\xE2\x82\xE2\x82\xAC", "\xEF\xBF\xBD\xE2\x82\xAC"},   // a broken start, then a whole one
        {"\x80", "\xEF\xBF\xBD"},
        {"\xF5\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        const ExactText in(c.in);
        const std::string got = utf8_lossy(in.view());
        EXPECT_EQ(got, c.out) << testing::PrintToString(std::string(c.in));
        EXPECT_TRUE(is_valid_utf8(got));
    }
}

// The three readings share one decoding step: what validation accepts, the
// lossy reading keeps byte for byte and escaping keeps but for controls;
// what it refuses, both change.
TEST(Utf8Readings, AgreeOnWhatIsValid) {
    const std::string_view samples[] = {
        "plain", "caf\xC3\xA9", "\xE5\x90\x8D", "\xF0\x9F\x98\x80", "\xC2\xA0", "\xEF\xBF\xBD",
        "\xC3", "\xC0\x80", "\xE0\x9F\xBF", "\xED\xBF\xBF", "\xEE\x80\x80", "\xF0\x8F\xBF\xBF",
        "\xF4\x90\x80\x80", "\xF8\x88\x80\x80\x80", "\xFE", "\xBF", "a\xE2\x82",
    };
    for (const auto sample : samples) {
        SCOPED_TRACE(testing::PrintToString(std::string(sample)));
        const ExactText in(sample);
        const bool valid = is_valid_utf8(in.view());
        EXPECT_EQ(utf8_lossy(in.view()) == sample, valid);
        EXPECT_EQ(escape_controls(in.view()) == sample, valid);
    }
}

}  // namespace

namespace {

using probekit::platform::char_at;
using probekit::platform::jaro;

TEST(CharAt, WholeCharactersAndStrayBytes) {
    struct Case {
        std::string_view text;
        char32_t code_point;
        std::size_t length;
    };
    const Case cases[] = {
        {"a", U'a', 1},
        {"\xc3\xa9x", U'\u00e9', 2},
        {"\xe2\x82\xac", U'\u20ac', 3},
        {"\xf0\x9f\x98\x80", U'\U0001f600', 4},
        // Broken sequences: the first byte alone, apart from every code point.
        {"\xc3", 0x110000 + 0xc3, 1},
        {"\xe2\x82", 0x110000 + 0xe2, 1},
        {"\x80\x80", 0x110000 + 0x80, 1},
        {"\xc0\xaf", 0x110000 + 0xc0, 1},   // overlong '/'
        {"\xed\xa0\x80", 0x110000 + 0xed, 1},  // surrogate
        {"\xff", 0x110000 + 0xff, 1},
    };
    for (const auto& c : cases) {
        // Exact size: a look past a broken sequence's end shows up under the sanitizer.
        const probekit::test_support::Exact copy(
            std::span(reinterpret_cast<const std::uint8_t*>(c.text.data()), c.text.size()));
        const auto got = char_at(std::string_view(reinterpret_cast<const char*>(copy.data.get()), copy.size), 0);
        EXPECT_EQ(static_cast<std::uint32_t>(got.code_point), static_cast<std::uint32_t>(c.code_point))
            << ::testing::PrintToString(std::string(c.text));
        EXPECT_EQ(got.length, c.length) << ::testing::PrintToString(std::string(c.text));
    }
}

TEST(Jaro, Similarity) {
    struct Case {
        std::string_view a;
        std::string_view b;
        double score;
    };
    const Case cases[] = {
        {"", "", 1.0},
        {"a", "", 0.0},
        {"abc", "abc", 1.0},
        {"abc", "xyz", 0.0},
        {"martha", "marhta", 17.0 / 18.0},
        {"dixon", "dicksonx", 23.0 / 30.0},
        {"doo", "do", 8.0 / 9.0},
        // By character, not by byte: the two share a lead byte only.
        {"\xc3\xa9", "\xc3\xa9", 1.0},
        {"\xc3\xa9", "\xc3\xa8", 0.0},
        // An overlong form is no character: it never passes for the one it spells.
        {"\xc0\xaf", "/", 0.0},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(jaro(c.a, c.b), c.score, 1e-12)
            << ::testing::PrintToString(std::string(c.a)) << " " << ::testing::PrintToString(std::string(c.b));
}

}  // namespace

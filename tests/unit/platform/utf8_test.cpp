// escape_controls: what text from a peer, a DNS answer or the kernel looks
// like on a terminal.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "platform/utf8.hpp"
#include "test_support.hpp"

namespace {

using probekit::platform::escape_controls;
using probekit::platform::is_valid_utf8;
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

}  // namespace

// The bonding driver's ABI-version parameter as the reader takes it: text that
// is valid UTF-8 is parsed, and a number it yields prints back as the text
// with its blanks, a plus sign and leading zeros removed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/utf8.hpp"
#include "tools/bondset/network.hpp"

namespace bn = probekit::tools::bondset;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (!probekit::platform::is_valid_utf8(text)) return 0;
    const auto version = bn::parse_abi_version(text);
    if (!version) return 0;
    std::string_view t = text;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!t.empty() && blank(t.front())) t.remove_prefix(1);
    while (!t.empty() && blank(t.back())) t.remove_suffix(1);
    std::string expected;
    if (!t.empty() && (t.front() == '-' || t.front() == '+')) {
        if (t.front() == '-') expected = "-";
        t.remove_prefix(1);
    }
    while (t.size() > 1 && t.front() == '0') t.remove_prefix(1);
    expected += t;
    if (expected == "-0") expected = "0";
    if (std::to_string(*version) != expected) std::abort();
    return 0;
}

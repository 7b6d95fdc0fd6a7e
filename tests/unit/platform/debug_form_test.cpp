/*
 * Checks the exact text the debug_form helpers produce, covering struct forms with named fields,
 * lists, optional values, escaped text, floats and durations. Every case compares a produced
 * string with a literal, so any change to spacing, quoting or number style shows up here.
 */
#include "platform/debug_form.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace df = probekit::platform::debug_form;

// An empty field list gives the bare name with no braces. Fields are joined with a comma and a
// space inside "{ }", and each field string is used as given, with no quoting.
TEST(DebugForm, StructsAndLists) {
    struct Case {
        std::string name;
        std::vector<std::string> fields;
        std::string form;
    };
    const Case cases[] = {
        {"Empty", {}, "Empty"},
        {"One", {"a: 1"}, "One { a: 1 }"},
        {"Two", {"a: 1", "b: None"}, "Two { a: 1, b: None }"},
    };
    for (const auto& c : cases) EXPECT_EQ(df::debug_struct(c.name, c.fields), c.form);

    // An empty list prints as "[]". Strings inside a list are quoted and escaped like debug_text,
    // so the embedded quote comes back as a backslash before it. Numbers, including 255 in a
    // uint8_t, print as plain decimals.
    EXPECT_EQ(df::debug_value(std::vector<std::string>{}), "[]");
    EXPECT_EQ(df::debug_value(std::vector<std::string>{"bond0", "a\"b"}), "[\"bond0\", \"a\\\"b\"]");
    EXPECT_EQ(df::debug_value(std::vector<std::uint8_t>{1, 255}), "[1, 255]");
    EXPECT_EQ(df::debug_value(std::optional<std::vector<std::string>>{std::vector<std::string>{"x"}}), "Some([\"x\"])");
}

TEST(DebugForm, Scalars) {
    struct Case {
        std::string got;
        std::string want;
    };
    const Case cases[] = {
        {df::debug_text("a\"b\\c\n\t\x01"), "\"a\\\"b\\\\c\\n\\t\\u{1}\""},
        {df::debug_float(1.0), "1.0"},
        {df::debug_float(1.5), "1.5"},
        {df::debug_float(-0.0), "-0.0"},
        {df::debug_float(0.0001), "0.0001"},
        {df::debug_float(0.00001), "1e-5"},
        {df::debug_float(1e16), "1e16"},
        {df::debug_duration(std::chrono::milliseconds(1500)), "1.5s"},
        {df::debug_duration(std::chrono::milliseconds(250)), "250ms"},
        {df::debug_duration(std::chrono::microseconds(10)), "10\u00b5s"},
        {df::debug_duration(std::chrono::nanoseconds(7)), "7ns"},
        {df::debug_value(std::optional<std::uint16_t>{}), "None"},
        {df::debug_value(std::optional<bool>{true}), "Some(true)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace

#pragma once

// Small helpers shared by the unit tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <regex>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cli.hpp"

// Skips a test that this machine cannot run, or fails it with the reason when
// PROBEKIT_REQUIRE_PRIVILEGE is set, so that a CI run which could test nothing
// is never green.
#define PROBEKIT_CANNOT_RUN(reason)                                                              \
    do {                                                                                         \
        const char* required_ = std::getenv("PROBEKIT_REQUIRE_PRIVILEGE");                       \
        if (required_ && *required_ && std::string_view(required_) != "0")                      \
            GTEST_FAIL() << (reason) << " (PROBEKIT_REQUIRE_PRIVILEGE is set)";                  \
        GTEST_SKIP() << (reason);                                                                \
    } while (false)

namespace probekit::test_support {

// One row of a value-or-reason table: an empty `error` means the value must
// come back, otherwise exactly that reason. Failures name the row and the line
// that checked it.
template <class Result, class Value, class Label>
void expect_result(const Result& result, const Value& value, std::string_view error, const Label& label,
                   std::source_location where = std::source_location::current()) {
    const ::testing::ScopedTrace trace(where.file_name(), static_cast<int>(where.line()), label);
    if (error.empty()) {
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, value);
    } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), error);
    }
}

// A command line that ends the run instead: the exact text, its stream and
// the exit status.
template <class T, class Label>
void expect_outcome(const std::expected<T, platform::cli::Outcome>& result, std::string_view text,
                    platform::cli::Stream stream, int status, const Label& label,
                    std::source_location where = std::source_location::current()) {
    const ::testing::ScopedTrace trace(where.file_name(), static_cast<int>(where.line()), label);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, text);
    EXPECT_EQ(result.error().stream, stream);
    EXPECT_EQ(result.error().status, status);
}

// The parts one after another.
inline std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A heap copy of exactly the given bytes, so the sanitizer sees any read past
// the end (one spare byte is allocated for an empty copy but never shown).
struct Exact {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size;
    explicit Exact(std::span<const std::uint8_t> bytes)
        : data(new std::uint8_t[bytes.empty() ? 1 : bytes.size()]), size(bytes.size()) {
        std::copy(bytes.begin(), bytes.end(), data.get());
    }
    std::span<const std::uint8_t> span() const { return {data.get(), size}; }
};

// Everything one print call wrote to its stream.
inline std::string capture(const std::function<void(std::FILE*)>& print) {
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* out = open_memstream(&buf, &len);
    if (out == nullptr) return "<open_memstream failed>";
    print(out);
    std::fclose(out);
    std::string text(buf, len);
    std::free(buf);
    return text;
}

// Log output with the date-time and line number of each line head replaced,
// which a test cannot fix: "[T WARN src/common/signal.cpp:N] message".
inline std::string normalise_log_heads(const std::string& text) {
    static const std::regex head(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ([^\]]*):\d+\] )");
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        end = end == std::string::npos ? text.size() : end + 1;
        out += std::regex_replace(text.substr(pos, end - pos), head, "[T $1:N] ",
                                  std::regex_constants::format_first_only);
        pos = end;
    }
    return out;
}

}  // namespace probekit::test_support

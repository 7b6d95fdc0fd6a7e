#include "platform/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using probekit::platform::Error;

TEST(ErrorValue, PlainAndDebugForms) {
    struct Case {
        std::vector<std::string> chain;  // innermost first, as the layers add context
        std::string debug;
    };
    const Case cases[] = {
        {{"alone"}, "alone"},
        {{"inner", "outer"}, "outer\n\nCaused by:\n    inner"},
        {{"root", "middle", "outer"}, "outer\n\nCaused by:\n    0: middle\n    1: root"},
        // Further lines of a cause stay aligned under its first line.
        {{"two\nlines", "outer"}, "outer\n\nCaused by:\n    two\n    lines"},
        {{"root", "two\nlines", "outer"}, "outer\n\nCaused by:\n    0: two\n       lines\n    1: root"},
    };
    for (const auto& c : cases) {
        Error e(c.chain.front());
        for (std::size_t i = 1; i < c.chain.size(); ++i) e = std::move(e).context(c.chain[i]);
        EXPECT_EQ(e.message(), c.chain.back());
        EXPECT_EQ(e.debug(), c.debug);
    }
}

TEST(ErrorValue, SystemErrorText) {
    const Error e = Error::from_errno(101).context("Failed to send");
    EXPECT_EQ(e.message(), "Failed to send");
    EXPECT_EQ(e.chain().back(), "Network is unreachable (os error 101)");
    EXPECT_EQ(e.os_error(), 101);
}

#include "platform/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>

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

// The tools decide by these tests, never by an error's text; each must hold
// only for its own errno values and for nothing without one.
TEST(ErrorValue, SystemErrorClasses) {
    struct Case {
        const char* label;
        std::optional<int> err;  // nothing: an error of our own
        bool permission_denied, would_block, timed_out;
    };
    const Case cases[] = {
        {"EPERM", EPERM, true, false, false},
        {"EACCES", EACCES, true, false, false},
        {"EAGAIN", EAGAIN, false, true, true},
        {"EWOULDBLOCK", EWOULDBLOCK, false, true, true},
        {"ETIMEDOUT", ETIMEDOUT, false, false, true},
        {"EINTR", EINTR, false, false, false},
        {"ENETUNREACH", ENETUNREACH, false, false, false},
        {"EROFS", EROFS, false, false, false},
        {"no system error", std::nullopt, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Context on top must not hide the system error below.
        const Error e = (c.err ? Error::from_errno(*c.err) : Error("Permission denied")).context("outer");
        EXPECT_EQ(e.permission_denied(), c.permission_denied);
        EXPECT_EQ(e.would_block(), c.would_block);
        EXPECT_EQ(e.timed_out(), c.timed_out);
        if (c.err) {
            EXPECT_EQ(Error::is_permission_denied(*c.err), c.permission_denied);
            EXPECT_EQ(Error::is_would_block(*c.err), c.would_block);
            EXPECT_EQ(Error::is_timeout(*c.err), c.timed_out);
        }
    }
}

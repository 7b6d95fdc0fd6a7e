#include "platform/error.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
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

TEST(ErrorValue, SystemDescriptionHasNoNumber) {
    EXPECT_EQ(probekit::platform::system_description(ENOSPC), "No space left on device");
    EXPECT_EQ(probekit::platform::system_description(101), "Network is unreachable");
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

namespace {

std::string numbered_lines(std::size_t total) {
    std::string text;
    for (std::size_t i = 0; text.size() < total; ++i) text += std::to_string(i) + "\n";
    text.resize(total);
    return text;
}

}  // namespace

// A pipe another program left non-blocking and full, whose reader wakes up
// late: the writer waits for room and every byte arrives in order.
TEST(WriteAll, WaitsOnAFullNonBlockingPipe) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
    std::string filler;
    for (char byte = 'f'; ::write(fds[1], &byte, 1) == 1;) filler += byte;
    ASSERT_EQ(errno, EAGAIN);

    const std::string sent = numbered_lines(1 << 20);  // many times a pipe's capacity
    std::string got;
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        char buf[4096];
        while (got.size() < filler.size() + sent.size()) {
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
    });
    const auto written = probekit::platform::write_all(fds[1], sent);
    reader.join();
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_TRUE(written.has_value());
    EXPECT_EQ(got, filler + sent);
}

// A full pipe whose reader never reads: a write that may give up waits for
// room, blocking descriptor or not, until its give-up descriptor turns
// readable; with room it writes whatever that descriptor says.
TEST(WriteAll, GivesUpWaitingForRoomWhenTold) {
    struct Case {
        const char* label;
        bool blocking;
        bool full;
        bool told;  // the give-up descriptor turns readable 100 ms into the wait
    };
    const Case cases[] = {
        {"blocking, full", true, true, true},
        {"non-blocking, full", false, true, true},
        {"blocking, room, already told", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        ASSERT_EQ(::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
        if (c.full)
            for (char byte = 'f'; ::write(fds[1], &byte, 1) == 1;) {
            }
        if (c.blocking) {
            ASSERT_EQ(::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) & ~O_NONBLOCK), 0);
        }
        int give_up[2];
        ASSERT_EQ(::pipe(give_up), 0);
        if (!c.told) {
            ASSERT_EQ(::write(give_up[1], "x", 1), 1);
        }
        std::thread teller([&] {
            if (!c.told) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            (void)!::write(give_up[1], "x", 1);
        });
        // A watchdog: a write that never gives up ends the test binary.
        ::alarm(10);
        const auto written = probekit::platform::write_all(fds[1], numbered_lines(1 << 14), give_up[0]);
        ::alarm(0);
        teller.join();
        for (int fd : {fds[0], fds[1], give_up[0], give_up[1]}) ::close(fd);
        if (c.full) {
            ASSERT_FALSE(written.has_value());
            EXPECT_EQ(written.error().os_error(), ECANCELED);
        } else {
            // 16 KiB: an empty pipe holds it whole.
            EXPECT_TRUE(written.has_value());
        }
    }
}

TEST(WriteAll, FailsWithTheSystemErrorOfTheWrite) {
    struct Case {
        const char* label;
        int (*open_target)();  // a descriptor the test closes afterwards
        int err;
    };
    const Case cases[] = {
        {"full device", [] { return ::open("/dev/full", O_WRONLY); }, ENOSPC},
        {"pipe without a reader",
         [] {
             int fds[2];
             if (::pipe(fds) != 0) return -1;
             ::close(fds[0]);
             return fds[1];
         },
         EPIPE},
        {"descriptor open for reading only", [] { return ::open("/dev/null", O_RDONLY); }, EBADF},
    };
    // EPIPE comes back as an error only while the signal is ignored.
    const auto old = std::signal(SIGPIPE, SIG_IGN);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const int fd = c.open_target();
        ASSERT_GE(fd, 0);
        const auto written = probekit::platform::write_all(fd, "line\n");
        ::close(fd);
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().os_error(), c.err);
    }
    std::signal(SIGPIPE, old);
}

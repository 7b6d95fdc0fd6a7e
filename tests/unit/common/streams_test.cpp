/*
 * Checks how the standard-stream helpers react to failing, full, closed or missing descriptors.
 * Each test runs its body in a child process with EXPECT_EXIT, redirects a stream there, installs
 * a helper and then writes. The parent judges the result by the child's exit code or signal and by
 * a pattern matched against what the child left on standard error. In the children, exit codes 90
 * and up mark set-up failures or failed checks, so they never pass as the expected code.
 */
#include "common/streams.hpp"

#include "common/logging.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace streams = probekit::common::streams;

namespace {

// Anchored at both ends, so the child's standard error must hold exactly this one line and nothing
// more.
constexpr const char* kFullLine = "^pktest: write error: No space left on device\n$";

class StandardStreams : public testing::Test {
protected:
    // The threadsafe style re-runs the test binary for each death test instead of only forking,
    // which keeps the child sound for the tests that start a reader thread.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Points standard output at the given file, such as /dev/full or /dev/null; stdout keeps its own
// copy of the descriptor, so the opened one is closed.
void stdout_to(const char* path) {
    const int fd = ::open(path, O_WRONLY);
    // _Exit skips stdio flushing and atexit handlers, so a failed set-up cannot be confused with
    // the write error under test.
    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) std::_Exit(90);
    ::close(fd);
}

struct WriteCase {
    const char* name;
    // Runs inside the child after the helper is installed; it must not return if its write failed.
    std::function<void()> write;
};

// Each way the programs write; none may come back once the write failed.
const WriteCase kWriteCases[] = {
    {"fmt on a line-buffered stream",
     [] {
         // With line buffering the newline makes fmt::print hand the text to the descriptor at
         // once, so the failure surfaces inside this call.
         std::setvbuf(stdout, nullptr, _IOLBF, 0);
         fmt::print(stdout, "64 bytes from {}\n", "10.0.0.1");
     }},
    {"fwrite and fflush",
     [] {
         // One byte stays in stdout's buffer until the fflush below writes it and fails.
         std::fwrite(".", 1, 1, stdout);
         std::fflush(stdout);
     }},
    {"text left for the flush of exit()",
     [] {
         // Nothing flushes this text before exit(), so the error can only appear while exit()
         // flushes the stream.
         fmt::print(stdout, "report\n");
         std::exit(0);
     }},
};

// The child reaches std::_Exit(0) only when a write returned after failing, and that exit code
// makes the case fail.
TEST_F(StandardStreams, FailedWriteEndsTheProcessWithOneLine) {
    for (const auto& c : kWriteCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                stdout_to("/dev/full");
                streams::end_on_stdout_write_error("pktest");
                c.write();
                std::_Exit(0);
            },
            testing::ExitedWithCode(1), kFullLine);
    }
}

TEST_F(StandardStreams, WritesThatSucceedGoOnQuietly) {
    // A write that succeeds must leave the exit code alone and put nothing on standard error,
    // which "^$" demands.
    EXPECT_EXIT(
        {
            stdout_to("/dev/null");
            streams::end_on_stdout_write_error("pktest");
            fmt::print(stdout, "line\n");
            std::fflush(stdout);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "^$");
}

// A pipe left non-blocking by another process fills up: the writer waits for
// room instead of reporting a write error, and every byte arrives in order.
TEST_F(StandardStreams, NonBlockingPipeIsWaitedFor) {
    // The pipe's write end becomes standard output, and the duplicate from pipe() is closed so
    // that it is not a second writer.
    EXPECT_EXIT(
        {
            int fds[2];
            if (::pipe(fds) != 0 || ::dup2(fds[1], STDOUT_FILENO) < 0) std::_Exit(90);
            ::close(fds[1]);
            ::fcntl(STDOUT_FILENO, F_SETFL, ::fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
            streams::end_on_stdout_write_error("pktest");
            constexpr std::size_t kTotal = 1 << 20;  // many times a pipe's capacity
            std::string got;
            std::thread reader([&] {
                // The reader drains the pipe on its own thread while the main thread blocks in
                // fwrite or fflush on the full pipe.
                char buf[4096];
                // Stops once every byte has arrived, or on end of file or a read error.
                while (got.size() < kTotal) {
                    const ssize_t n = ::read(fds[0], buf, sizeof buf);
                    if (n <= 0) break;
                    // Only the n bytes actually read are appended, since the final read may be
                    // shorter than the buffer.
                    got.append(buf, static_cast<std::size_t>(n));
                }
            });
            std::string sent;
            for (std::size_t i = 0; sent.size() < kTotal; ++i) sent += fmt::format("{:07}\n", i % 10000000);
            sent.resize(kTotal);
            std::fwrite(sent.data(), 1, sent.size(), stdout);
            std::fflush(stdout);
            reader.join();
            std::_Exit(got == sent ? 0 : 91);
        },
        testing::ExitedWithCode(0), "^$");
}

constexpr std::string_view LOG_TARGET = "probekit::common::streams_test";

struct ErrorWriteCase {
    const char* name;
    std::function<void()> write;
    const char* shown;  // a pattern of what reaches the pipe
};

// Each way an error line reaches standard error.
const ErrorWriteCase kErrorWriteCases[] = {
    {"the stream, as the parser and the tools write",
     [] { fmt::print(stderr, "error: unexpected argument '{}' found\n", "--bogus"); },
     "error: unexpected argument '--bogus' found\n"},
    {"a logger record",
     [] {
         ::setenv("PROBEKIT_LOG", "error", 1);
         ::setenv("PROBEKIT_LOG_STYLE", "never", 1);
         // The logger reads PROBEKIT_LOG and PROBEKIT_LOG_STYLE at set-up; the "never" style keeps
         // the pattern below free of colour sequences.
         probekit::common::logging::init_logger();
         // The expected pattern wants the level, this file's name and a line number inside the
         // brackets, followed by the formatted text.
         LOG_ERROR("Failed to {}", "send");
     },
     "\\[[0-9: -]+ ERROR [^ ]+streams_test\\.cpp:[0-9]+\\] Failed to send\n"},
    {"a warning of the logger's set-up",
     [] {
         ::setenv("PROBEKIT_LOG", "a/b/c", 1);
         // Three slashes in the spec make set-up print the warning named in the pattern and go on.
         probekit::common::logging::init_logger();
     },
     "warning: invalid logging spec 'a/b/c' \\(too many '/'s\\), ignoring it\n"},
};

// Standard error on a full pipe that another program left non-blocking, whose
// reader wakes up late: the line waits for room instead of being lost.
TEST_F(StandardStreams, NonBlockingErrorPipeIsWaitedFor) {
    // Every case gets its own child, so environment variables and logger state set by one case
    // never reach another.
    for (const auto& c : kErrorWriteCases) {
        SCOPED_TRACE(c.name);
        // The filler loop writes single bytes until the non-blocking pipe refuses one, so the pipe
        // is full when the guard is installed; the count tells how many bytes come before the
        // case's line.
        EXPECT_EXIT(
            {
                int fds[2];
                if (::pipe(fds) != 0 || ::dup2(fds[1], STDERR_FILENO) < 0) std::_Exit(90);
                ::close(fds[1]);
                ::fcntl(STDERR_FILENO, F_SETFL, ::fcntl(STDERR_FILENO, F_GETFL) | O_NONBLOCK);
                std::size_t filler = 0;
                for (char byte = 'f'; ::write(STDERR_FILENO, &byte, 1) == 1;) ++filler;
                streams::guard_standard_streams("pktest");
                std::string got;
                std::thread reader([&] {
                    // The delay keeps the pipe full while c.write() runs, so the line must wait
                    // for room instead of being dropped.
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    char buf[4096];
                    // Reads until end of file, which comes when the main thread closes standard
                    // error, the last write end of the pipe.
                    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
                        got.append(buf, static_cast<std::size_t>(n));
                });
                c.write();
                ::close(STDERR_FILENO);  // the reader's end of file
                reader.join();
                if (got.size() < filler) std::_Exit(91);
                std::_Exit(std::regex_match(got.substr(filler), std::regex(c.shown)) ? 0 : 92);
            },
            testing::ExitedWithCode(0), "");
    }
}

// A reader that went away ends the writer by the signal, without a message.
TEST_F(StandardStreams, ClosedPipeKeepsTheSignal) {
    // Both pipe ends are closed, so the write end survives only as standard output with no reader.
    // The write must end the child by SIGPIPE, which also shows the guard leaves that signal's
    // default action in place and prints nothing.
    EXPECT_EXIT(
        {
            int fds[2];
            if (::pipe(fds) != 0 || ::dup2(fds[1], STDOUT_FILENO) < 0) std::_Exit(90);
            ::close(fds[0]);
            ::close(fds[1]);
            streams::guard_standard_streams("pktest");
            fmt::print(stdout, "line\n");
            std::fflush(stdout);
            std::_Exit(0);
        },
        testing::KilledBySignal(SIGPIPE), "^$");
}

// An error line that cannot be shown changes nothing about the ending.
TEST_F(StandardStreams, FailedErrorLineIsDropped) {
    // The error line cannot reach /dev/full, yet the child must still end with its own exit code
    // 7, so a failed error line changes nothing.
    EXPECT_EXIT(
        {
            const int fd = ::open("/dev/full", O_WRONLY);
            if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) std::_Exit(90);
            streams::guard_standard_streams("pktest");
            fmt::print(stderr, "pktest: {}\n", "Name or service not known");
            std::_Exit(7);
        },
        testing::ExitedWithCode(7), "");
}

// Compares the device number of fd with that of /dev/null, and only for character devices, so a
// closed descriptor or an ordinary file never matches.
bool is_dev_null(int fd) {
    struct stat got {};
    struct stat null {};
    return ::fstat(fd, &got) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(got.st_mode) &&
           got.st_rdev == null.st_rdev;
}

// A closed standard descriptor would become the lowest free number, which is where the next socket
// would land.
TEST_F(StandardStreams, ClosedDescriptorsGetDevNullBeforeAnySocket) {
    // Covers each single slot, all three slots, and two slots at once; the guard must fill every
    // closed one with /dev/null.
    const std::vector<std::vector<int>> kClosedSets = {{1}, {0}, {2}, {0, 1, 2}, {1, 2}};
    for (const auto& closed : kClosedSets) {
        SCOPED_TRACE(testing::PrintToString(closed));
        EXPECT_EXIT(
            {
                for (int fd : closed) ::close(fd);
                streams::guard_standard_streams("pktest");
                for (int fd : closed)
                    if (!is_dev_null(fd)) std::_Exit(91);
                const int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
                if (sock >= 0 && sock <= STDERR_FILENO) std::_Exit(92);
                std::_Exit(0);
            },
            testing::ExitedWithCode(0), "");
    }
}

TEST_F(StandardStreams, OpenDescriptorsAreLeftAlone) {
    // Standard output is open on /dev/full, so replacing it with /dev/null makes the child exit
    // with 91.
    EXPECT_EXIT(
        {
            stdout_to("/dev/full");
            streams::ensure_standard_descriptors();
            std::_Exit(is_dev_null(STDOUT_FILENO) ? 91 : 0);
        },
        testing::ExitedWithCode(0), "^$");
}

// Builds the line from the program name, the fixed text "write error" and the system description
// of the errno value, ending in a newline.
TEST(WriteErrorLine, NamesProgramAndSystemDescription) {
    EXPECT_EQ(streams::write_error_line("pkecho", ENOSPC), "pkecho: write error: No space left on device\n");
    EXPECT_EQ(streams::write_error_line("pkbond", EIO), "pkbond: write error: Input/output error\n");
}

}  // namespace

#include "common/signal.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/logging.hpp"
#include "common/streams.hpp"
#include "test_support.hpp"

namespace sig = probekit::common::signal;
namespace lg = probekit::common::logging;
using testing::Eq;

namespace {

constexpr auto kPatience = std::chrono::seconds(10);

// Ends the scenario process with a code and a reason on the real standard error.
[[noreturn]] void bail(int fd, int code, std::string_view why) {
    (void)!::write(fd, why.data(), why.size());
    (void)!::write(fd, "\n", 1);
    std::_Exit(code);
}

// Sends the process's standard error into a pipe so the scenario can wait for
// each record, then hands what it read to the real standard error at the end.
class StderrCapture {
public:
    StderrCapture() {
        int fds[2];
        if (::pipe(fds) != 0) std::_Exit(90);
        real_ = ::dup(STDERR_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        ::close(fds[1]);
        read_ = fds[0];
    }

    int real_stderr() const { return real_; }

    // Reads until the text holds `lines` newlines; false on timeout.
    bool wait_for_lines(std::size_t lines, std::chrono::milliseconds patience = kPatience) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (std::count(text_.begin(), text_.end(), '\n') < static_cast<long>(lines)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{read_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[512];
            const ssize_t n = ::read(read_, buf, sizeof buf);
            if (n <= 0) return false;
            text_.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }

    [[noreturn]] void finish(int code) {
        (void)!::write(real_, text_.data(), text_.size());
        std::_Exit(code);
    }

private:
    int real_ = -1;
    int read_ = -1;
    std::string text_;
};

// The scenario's start: warnings shown without colour, the handler installed,
// standard error captured.
StderrCapture start_with_warnings() {
    ::setenv("PROBEKIT_LOG", "warn", 1);
    ::setenv("PROBEKIT_LOG_STYLE", "never", 1);
    lg::init_logger();
    sig::initialize_signal_handler();
    return StderrCapture{};
}

bool wait_until_stopped() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (sig::RUNNING().load()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Thread id of the thread whose name is `name`, from /proc.
std::optional<pid_t> thread_named(const std::string& name) {
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return std::nullopt;
    std::optional<pid_t> found;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string comm_name;
        if (std::getline(comm, comm_name) && comm_name == name) found = static_cast<pid_t>(std::atoi(entry->d_name));
    }
    ::closedir(dir);
    return found;
}

constexpr const char* kWarning = "[T WARN src/common/signal.cpp:N] Ctrl-C pressed! Shutting down...\n";

class CtrlC : public testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST(RunningFlag, TrueBeforeSetUpAndOneObject) {
    EXPECT_EQ(&sig::RUNNING(), &sig::RUNNING());
    EXPECT_TRUE(sig::RUNNING().load());
    EXPECT_TRUE(sig::is_running());
}

TEST_F(CtrlC, EachInterruptLogsOnceAndClearsTheFlag) {
    EXPECT_EXIT(
        {
            StderrCapture capture = start_with_warnings();
            const int err = capture.real_stderr();

            struct sigaction current {};
            ::sigaction(SIGINT, nullptr, &current);
            if (!(current.sa_flags & SA_RESTART) || (current.sa_flags & SA_SIGINFO)) bail(err, 3, "flags");
            if (!sigisemptyset(&current.sa_mask)) bail(err, 4, "mask not empty");
            if (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN) bail(err, 5, "no handler");
            if (!thread_named("ctrl-c")) bail(err, 6, "no thread named ctrl-c");

            if (!sig::is_running()) bail(err, 7, "flag cleared before any interrupt");
            ::raise(SIGINT);
            if (!wait_until_stopped()) bail(err, 8, "flag still set");
            if (!capture.wait_for_lines(1)) bail(err, 9, "no first record");
            ::raise(SIGINT);
            if (!capture.wait_for_lines(2)) bail(err, 10, "no second record");
            if (sig::is_running()) bail(err, 11, "flag set again");
            capture.finish(0);
        },
        testing::ExitedWithCode(0), testing::ResultOf(probekit::test_support::normalise_log_heads, Eq(std::string(kWarning) + kWarning)));
}

TEST_F(CtrlC, InterruptOnTheWatcherThreadIsHandledOnce) {
    // The kernel may pick the watcher itself, in the middle of its wait: the
    // interrupt still yields exactly one record.
    EXPECT_EXIT(
        {
            StderrCapture capture = start_with_warnings();
            const int err = capture.real_stderr();
            const auto watcher = thread_named("ctrl-c");
            if (!watcher) bail(err, 3, "no thread named ctrl-c");
            if (::syscall(SYS_tgkill, ::getpid(), *watcher, SIGINT) != 0) bail(err, 4, "tgkill");
            if (!wait_until_stopped()) bail(err, 5, "flag still set");
            if (!capture.wait_for_lines(1)) bail(err, 6, "no record");
            // A second record would follow at once; give it a moment to show.
            capture.wait_for_lines(2, std::chrono::milliseconds(200));
            capture.finish(0);
        },
        testing::ExitedWithCode(0), testing::ResultOf(probekit::test_support::normalise_log_heads, Eq(kWarning)));
}

TEST_F(CtrlC, DefaultFilterHidesTheWarning) {
    EXPECT_EXIT(
        {
            ::unsetenv("PROBEKIT_LOG");
            lg::init_logger();
            sig::initialize_signal_handler();
            ::kill(::getpid(), SIGINT);
            // The record follows the cleared flag: give it a moment to show.
            const bool stopped = wait_until_stopped();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            std::_Exit(stopped ? 0 : 3);
        },
        testing::ExitedWithCode(0), Eq(""));
}

// Standard error on a full pipe that nobody reads, blocking or not: the
// watcher clears the flag though its own record cannot be written, and a
// line waiting for room there gives up.
TEST_F(CtrlC, FullErrorOutputHoldsUpNeitherTheFlagNorTheRun) {
    for (const bool blocking : {true, false}) {
        EXPECT_EXIT(
            {
                ::setenv("PROBEKIT_LOG", "warn", 1);
                lg::init_logger();
                sig::initialize_signal_handler();
                int fds[2];
                if (::pipe(fds) != 0) std::_Exit(3);
                ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
                for (char byte = 'f'; ::write(fds[1], &byte, 1) == 1;) {
                }
                if (blocking) ::fcntl(fds[1], F_SETFL, 0);
                const int err = ::dup(STDERR_FILENO);
                ::dup2(fds[1], STDERR_FILENO);
                // A line that cannot be written yet while Ctrl-C comes; the
                // alarm ends a wait that never gives up.
                ::alarm(10);
                std::thread ctrl_c([] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    ::kill(::getpid(), SIGINT);
                });
                probekit::common::streams::write_stderr("a line nobody reads\n");
                ctrl_c.join();
                if (!wait_until_stopped()) bail(err, 4, "flag still set");
                bail(err, 0, "ended");
            },
            testing::ExitedWithCode(0), Eq("ended\n"))
            << (blocking ? "blocking" : "non-blocking");
    }
}

TEST_F(CtrlC, WorksWithoutALogger) {
    EXPECT_EXIT(
        {
            sig::initialize_signal_handler();
            ::raise(SIGINT);
            ::raise(SIGINT);
            std::_Exit(wait_until_stopped() ? 0 : 3);
        },
        testing::ExitedWithCode(0), Eq(""));
}

TEST_F(CtrlC, SecondSetUpIsFatal) {
    EXPECT_EXIT(
        {
            sig::initialize_signal_handler();
            sig::initialize_signal_handler();
        },
        testing::ExitedWithCode(101), Eq("Error setting Ctrl-C handler: Ctrl-C signal handler already registered\n"));
}

}  // namespace

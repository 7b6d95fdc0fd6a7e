#include "common/signal.hpp"

#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <semaphore.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "common/logging.hpp"
#include "platform/error.hpp"

namespace probekit::common::signal {

namespace {

constexpr std::string_view LOG_TARGET = "probekit::common::signal";

// Posted once per delivered SIGINT; sem_post is async-signal-safe, so the
// handler can hand the work to the watcher without touching anything else.
sem_t g_interrupts;
std::atomic<bool> g_installed{false};
// An eventfd never read: once written it stays readable.
std::atomic<int> g_interrupted{-1};

extern "C" void on_sigint(int) {
    const int saved = errno;
    ::sem_post(&g_interrupts);
    errno = saved;
}

extern "C" void* watch_interrupts(void* arg) {
    auto& running = *static_cast<std::atomic<bool>*>(arg);
    for (;;) {
        // EINTR when a SIGINT lands on this very thread; the post is already done.
        if (::sem_wait(&g_interrupts) != 0) continue;
        // The flag first, then the wake-up of any write waiting for room, and
        // only then the record, which may itself find standard error full.
        running.store(false);
        const std::uint64_t one = 1;
        (void)!::write(g_interrupted.load(), &one, sizeof one);
        LOG_WARN("Ctrl-C pressed! Shutting down...");
    }
    return nullptr;
}

[[noreturn]] void setup_failed(std::string_view cause) {
    platform::fatal(fmt::format("Error setting Ctrl-C handler: {}", cause));
}

}  // namespace

std::atomic<bool>& RUNNING() {
    static std::atomic<bool> running{true};
    return running;
}

bool is_running() { return RUNNING().load(); }

int interrupted_fd() { return g_interrupted.load(); }

void initialize_signal_handler() {
    std::atomic<bool>& running = RUNNING();
    if (g_installed.exchange(true)) setup_failed("Ctrl-C signal handler already registered");

    if (::sem_init(&g_interrupts, 0, 0) != 0) setup_failed(platform::os_error_text(errno));
    // Non-blocking: the watcher never waits on it.
    const int interrupted = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (interrupted < 0) setup_failed(platform::os_error_text(errno));
    g_interrupted.store(interrupted);

    struct sigaction action {};
    action.sa_handler = on_sigint;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &action, nullptr) != 0) setup_failed(platform::os_error_text(errno));

    pthread_t watcher;
    if (int err = ::pthread_create(&watcher, nullptr, watch_interrupts, &running); err != 0)
        setup_failed(platform::os_error_text(err));
    // Named and detached here rather than by the thread itself, so the name is
    // in place when this returns; the thread never ends, so the id stays valid.
    ::pthread_setname_np(watcher, "ctrl-c");
    ::pthread_detach(watcher);
}

}  // namespace probekit::common::signal

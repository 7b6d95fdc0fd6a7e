#include "common/streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "common/signal.hpp"
#include "platform/error.hpp"

namespace probekit::common::streams {

namespace {

[[noreturn]] void end_with_write_error(const char* program, int err) {
    write_stderr(write_error_line(program, err));
    // _exit, not exit: exit() would flush this very stream again, and the
    // output is lost anyway.
    ::_exit(1);
}

// The write hook of the stdout stream. It never reports a failure back to
// stdio: the callers (fmt::print throws, plain fwrite is mostly unchecked)
// would each need their own handling, and a run that goes on after its
// output is gone only hides the fault.
ssize_t write_or_end(void* cookie, const char* data, std::size_t size) {
    // Standard output inherited in non-blocking mode is waited on, not failed.
    if (auto written = platform::write_all(STDOUT_FILENO, std::string_view(data, size)); !written)
        end_with_write_error(static_cast<const char*>(cookie), written.error().os_error().value_or(EIO));
    return static_cast<ssize_t>(size);
}

// The write hook of the stderr stream: like standard output it waits for
// room (until Ctrl-C), but a failure is dropped, since there is nowhere left
// to report it, and the program's own status stands.
ssize_t write_or_drop(void*, const char* data, std::size_t size) {
    write_stderr(std::string_view(data, size));
    return static_cast<ssize_t>(size);
}

}  // namespace

void write_stderr(std::string_view bytes) { platform::write_stderr(bytes, common::signal::interrupted_fd()); }

std::string write_error_line(const char* program, int err) {
    return std::string(program) + ": write error: " + platform::system_description(err) + "\n";
}

void ensure_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is fd itself, since those below it are open.
        const int null = ::open("/dev/null", O_RDWR);
        if (null < 0) ::_exit(1);
        if (null != fd) {
            (void)::dup2(null, fd);
            ::close(null);
        }
    }
}

void end_on_stdout_write_error(const char* program) {
    const cookie_io_functions_t hooks{nullptr, write_or_end, nullptr, nullptr};
    std::FILE* checked = ::fopencookie(const_cast<char*>(program), "w", hooks);
    if (checked == nullptr) return;  // out of memory at start-up: keep the plain stream
    // stdio's own rule for stdout: line-buffered on a terminal only.
    if (::isatty(STDOUT_FILENO) != 0) std::setvbuf(checked, nullptr, _IOLBF, BUFSIZ);
    // glibc's stdout is an assignable variable; the original stream is never
    // written, so it has nothing to flush at exit.
    stdout = checked;
}

void drop_stderr_write_errors() {
    const cookie_io_functions_t hooks{nullptr, write_or_drop, nullptr, nullptr};
    std::FILE* quiet = ::fopencookie(nullptr, "w", hooks);
    if (quiet == nullptr) return;
    // Unbuffered like the original, so its lines keep their order with the
    // logger's, which go to descriptor 2 directly.
    std::setvbuf(quiet, nullptr, _IONBF, 0);
    stderr = quiet;
}

void guard_standard_streams(const char* program) {
    ensure_standard_descriptors();
    end_on_stdout_write_error(program);
    drop_stderr_write_errors();
}

}  // namespace probekit::common::streams

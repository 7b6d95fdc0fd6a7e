#include "platform/error.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

namespace probekit::platform {

std::string system_description(int err) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    return strerror_r(err, buf, sizeof buf);
}

std::string os_error_text(int err) { return system_description(err) + " (os error " + std::to_string(err) + ")"; }

Error Error::from_errno(int err) {
    Error e(os_error_text(err));
    e.os_error_ = err;
    return e;
}

Error Error::last_os_error() { return from_errno(errno); }

bool Error::is_permission_denied(int err) { return err == EPERM || err == EACCES; }

// EAGAIN and EWOULDBLOCK share a value on Linux, but not by any promise.
bool Error::is_would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

bool Error::is_timeout(int err) { return is_would_block(err) || err == ETIMEDOUT; }

Error Error::context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
}

Error Error::context(std::string outer) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(outer));
}

std::string Error::debug() const {
    std::string out = chain_.front();
    if (chain_.size() < 2) return out;
    out += "\n\nCaused by:";
    // Several causes are numbered; lines of a multi-line cause stay under its text.
    const bool numbered = chain_.size() > 2;
    const std::string continuation(numbered ? 7 : 4, ' ');
    for (std::size_t i = 1; i < chain_.size(); ++i) {
        out += numbered ? fmt::format("\n{:>5}: ", i - 1) : std::string("\n    ");
        for (char c : chain_[i]) {
            out += c;
            if (c == '\n') out += continuation;
        }
    }
    return out;
}

namespace {

// Until fd has room, or an error the write is left to report; false when
// give_up turned readable first. poll skips a negative give_up.
bool wait_for_room(int fd, int give_up) {
    for (;;) {
        pollfd fds[2]{{fd, POLLOUT, 0}, {give_up, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return true;
        }
        if (fds[0].revents != 0) return true;
        if (fds[1].revents != 0) return false;
    }
}

}  // namespace

Result<void> write_all(int fd, std::string_view bytes, int give_up) {
    const bool may_give_up = give_up >= 0;
    while (!bytes.empty()) {
        if (may_give_up && !wait_for_room(fd, give_up)) return fail_errno(ECANCELED);
        // A pipe with room takes up to PIPE_BUF bytes without blocking, so a
        // blocking descriptor never holds a write that waited for room.
        const std::size_t piece = may_give_up ? std::min<std::size_t>(bytes.size(), PIPE_BUF) : bytes.size();
        const ssize_t n = ::write(fd, bytes.data(), piece);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && Error::is_would_block(errno)) {
            if (!may_give_up) (void)wait_for_room(fd, give_up);
            continue;
        }
        return fail_errno(n < 0 ? errno : EIO);
    }
    return {};
}

void write_stderr(std::string_view bytes, int give_up) { (void)write_all(STDERR_FILENO, bytes, give_up); }

void fatal(std::string_view message) {
    // Output written so far still reaches its reader.
    std::fflush(stdout);
    std::string line(message);
    line += '\n';
    write_stderr(line);
    std::_Exit(101);
}

}  // namespace probekit::platform

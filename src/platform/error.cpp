#include "platform/error.hpp"

#include <cerrno>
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

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && Error::is_would_block(errno)) {
            pollfd room{fd, POLLOUT, 0};
            (void)::poll(&room, 1, -1);
            continue;
        }
        return fail_errno(n < 0 ? errno : EIO);
    }
    return {};
}

void write_stderr(std::string_view bytes) { (void)write_all(STDERR_FILENO, bytes); }

void fatal(std::string_view message) {
    // Output written so far still reaches its reader.
    std::fflush(stdout);
    std::string line(message);
    line += '\n';
    write_stderr(line);
    std::_Exit(101);
}

}  // namespace probekit::platform

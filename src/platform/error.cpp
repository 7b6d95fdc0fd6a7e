#include "platform/error.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <fmt/format.h>

namespace probekit::platform {

std::string os_error_text(int err) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    return std::string(text) + " (os error " + std::to_string(err) + ")";
}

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

void fatal(std::string_view message) {
    // Output written so far still reaches its reader.
    std::fflush(stdout);
    std::string line(message);
    line += '\n';
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    std::_Exit(101);
}

}  // namespace probekit::platform

#include "platform/error.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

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
    if (chain_.size() > 1) {
        out += "\n\nCaused by:";
        for (std::size_t i = 1; i < chain_.size(); ++i) {
            out += "\n    ";
            out += chain_[i];
        }
    }
    return out;
}

void fatal(std::string_view message) {
    std::string line(message);
    line += '\n';
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    std::_Exit(101);
}

}  // namespace probekit::platform

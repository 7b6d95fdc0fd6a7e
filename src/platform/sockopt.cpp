/*
 * Changes socket flags and time limits and waits on one socket with poll. Both waits go through
 * wait_for, which answers true when poll reports any requested event within the limit, or one of
 * the conditions poll reports unasked, such as an error or a hangup.
 */
#include "platform/sockopt.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

#include "platform/duration.hpp"

namespace probekit::platform {

Result<void> set_nonblocking(const Socket& socket, bool nonblocking) {
    const int flags = ::fcntl(socket.fd(), F_GETFL);
    if (flags < 0) return fail(Error::last_os_error());
    const int wanted = nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    // F_SETFL is called only when the flag differs from what it should be, which saves a system
    // call.
    if (wanted != flags && ::fcntl(socket.fd(), F_SETFL, wanted) != 0) return fail(Error::last_os_error());
    return {};
}

Result<void> set_send_timeout(const Socket& socket, std::chrono::nanoseconds limit) {
    const timeval tv = to_timeval_limit(limit);
    if (::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return fail(Error::last_os_error());
    return {};
}

namespace {

Result<bool> wait_for(const Socket& socket, short events, std::chrono::milliseconds limit) {
    pollfd p{socket.fd(), events, 0};
    // The millisecond count is narrowed to int for poll, and a negative limit makes poll wait
    // without end.
    const int n = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (n < 0) {
        if (errno == EINTR) return false;
        return fail(Error::last_os_error());
    }
    return n > 0;
}

}  // namespace

Result<bool> wait_readable(const Socket& socket, std::chrono::milliseconds limit) {
    return wait_for(socket, POLLIN, limit);
}

// POLLERR is reported whatever the events asked for.
Result<bool> wait_error(const Socket& socket, std::chrono::milliseconds limit) { return wait_for(socket, 0, limit); }

}  // namespace probekit::platform

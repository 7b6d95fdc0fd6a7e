// Socket settings and waits beyond what Socket itself offers.
#pragma once

#include <chrono>

#include "platform/error.hpp"
#include "platform/socket.hpp"

namespace probekit::platform {

Result<void> set_nonblocking(const Socket& socket, bool nonblocking);
// SO_SNDTIMEO; a zero duration means no limit, as the system defines it.
Result<void> set_send_timeout(const Socket& socket, std::chrono::nanoseconds limit);
// Whether a datagram is ready to read within `limit` (poll; an interrupted
// wait reads as nothing ready).
Result<bool> wait_readable(const Socket& socket, std::chrono::milliseconds limit);
// Whether the socket reports an error (a pending socket error or a message on
// its error queue) within `limit`; an interrupted wait reads as none.
Result<bool> wait_error(const Socket& socket, std::chrono::milliseconds limit);

}  // namespace probekit::platform

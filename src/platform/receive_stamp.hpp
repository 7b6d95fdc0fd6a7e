// When the kernel received a datagram: the SO_TIMESTAMPNS stamp it attaches
// (CLOCK_REALTIME), and that stamp as an instant of the steady clock that
// round trips are measured with. The kernel stamps a datagram as it arrives,
// so a reader that was busy elsewhere still learns when its answer came.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/error.hpp"
#include "platform/socket.hpp"

namespace probekit::platform {

// One control message of a received message (recvmsg's msg_control).
struct ControlMessage {
    int level = 0;
    int type = 0;
    std::span<const std::uint8_t> data;
};

// The whole control messages in a message's control data, in order. The
// kernel's own layout (native byte order, word-aligned headers); a header whose
// length is below a header's or runs past the data ends the walk.
std::vector<ControlMessage> control_messages(std::span<const std::uint8_t> control);

// The stamp in the data of an SCM_TIMESTAMPNS control message, as time since
// the epoch; nothing when the data is short of a timespec or the stamp is
// absurd (negative, nanoseconds out of range, past what nanoseconds hold).
std::optional<std::chrono::nanoseconds> realtime_stamp(std::span<const std::uint8_t> data);

// The steady-clock instant at which a wall-clock stamp fell, given both
// clocks read at one moment; a stamp after that moment counts as that moment.
std::chrono::steady_clock::time_point steady_instant(std::chrono::nanoseconds stamp,
                                                     std::chrono::system_clock::time_point wall_now,
                                                     std::chrono::steady_clock::time_point steady_now);

// The same, against the clocks as they read now.
std::chrono::steady_clock::time_point steady_instant(std::chrono::nanoseconds stamp);

// Asks the kernel to stamp every datagram the socket receives, then waits
// (see await_arrival_stamps, with a budget of a few tens of milliseconds)
// until the kernel stamps datagrams as they arrive. Fails only when the
// socket refuses the option.
Result<void> enable_receive_stamps(Socket& socket);

// The kernel stamps arriving datagrams only while some socket on the machine
// (in any namespace) has asked for stamps, and the first such socket turns
// stamping on in deferred work; a datagram that arrives before that work has
// run is stamped when it is read. Sends datagrams to itself over loopback
// until one comes back stamped at its arrival, for at most budget; false when
// none did (stamping still off, or no loopback to send over: lo down).
bool await_arrival_stamps(std::chrono::nanoseconds budget);

// Whether a datagram whose stamp gives arrived, read by a call that began at
// read_started (both on the steady clock), was stamped as it arrived: one
// stamped by the read itself is never earlier than the read.
bool stamped_on_arrival(std::chrono::steady_clock::time_point arrived,
                        std::chrono::steady_clock::time_point read_started);

struct StampedDatagram {
    std::size_t size = 0;  // as Socket::recv_from counts it
    // When the kernel received it; nothing when the socket gives no stamps
    // (or an absurd one).
    std::optional<std::chrono::steady_clock::time_point> arrived;
};

// Reads one datagram like Socket::recv_from, with its receive stamp.
Result<StampedDatagram> recv_stamped(Socket& socket, std::span<std::uint8_t> buf, SocketAddr* from = nullptr);

}  // namespace probekit::platform

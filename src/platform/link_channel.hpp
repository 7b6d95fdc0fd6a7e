// A link-layer channel on one interface: whole Ethernet frames in and out
// through a raw packet socket that sees every protocol, with the interface
// promiscuous while the channel is open.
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

class LinkChannel {
public:
    using Clock = std::chrono::steady_clock;
    // A received frame longer than this is cut to it; a longer frame is not sent.
    static constexpr std::size_t BUFFER_SIZE = 4096;

    // Fails with the plain system error of the step that failed (creating,
    // binding, the promiscuous membership, non-blocking mode), so callers can
    // tell a missing privilege apart by its errno.
    static Result<LinkChannel> open(std::uint32_t ifindex);

    // One frame to the bound interface. A full send queue is waited on until
    // deadline; a deadline already passed makes one attempt.
    Result<std::size_t> send(std::span<const std::uint8_t> frame, Clock::time_point deadline);

    // The next frame that arrived on the interface (frames this host sends
    // itself are skipped), waiting no longer than deadline: nothing when it
    // passes first. A deadline already passed takes only a frame that is
    // already waiting. An interrupted wait is a failure (EINTR). The bytes
    // stay valid until the next call.
    Result<std::optional<std::span<const std::uint8_t>>> receive_until(Clock::time_point deadline);

    int fd() const { return socket_.fd(); }

private:
    explicit LinkChannel(Socket socket) : socket_(std::move(socket)), buffer_(BUFFER_SIZE) {}

    Socket socket_;
    std::vector<std::uint8_t> buffer_;
};

}  // namespace probekit::platform

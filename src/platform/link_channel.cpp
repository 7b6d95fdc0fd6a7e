#include "platform/link_channel.hpp"

#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/duration.hpp"
#include "platform/sockopt.hpp"

namespace probekit::platform {

namespace {

// Time left until deadline, never negative.
timespec remaining(LinkChannel::Clock::time_point deadline) {
    return to_timespec(deadline - LinkChannel::Clock::now());
}

// Waits for events on fd until deadline: true when they came, false when the
// time ran out.
Result<bool> wait_for(int fd, short events, LinkChannel::Clock::time_point deadline) {
    pollfd p{fd, events, 0};
    const timespec left = remaining(deadline);
    const int r = ::ppoll(&p, 1, &left, nullptr);
    if (r < 0) return fail(Error::last_os_error());
    return r > 0;
}

}  // namespace

Result<LinkChannel> LinkChannel::open(std::uint32_t ifindex) {
    // Protocol 0 at creation takes no frames before the bind; frames of other
    // interfaces can therefore never sit in the queue.
    auto socket = Socket::open(AF_PACKET, SOCK_RAW, 0);
    if (!socket) return fail(std::move(socket.error()));

    sockaddr_ll local{};
    local.sll_family = AF_PACKET;
    local.sll_protocol = htons(ETH_P_ALL);
    local.sll_ifindex = static_cast<int>(ifindex);
    SocketAddr address;
    std::memcpy(&address.storage, &local, sizeof local);
    address.length = sizeof local;
    if (auto r = socket->bind(address); !r) return fail(std::move(r.error()));

    packet_mreq membership{};
    membership.mr_ifindex = static_cast<int>(ifindex);
    membership.mr_type = PACKET_MR_PROMISC;
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&membership);
    if (auto r = socket->set_bytes(SOL_PACKET, PACKET_ADD_MEMBERSHIP, {raw, sizeof membership}); !r)
        return fail(std::move(r.error()));

    if (auto r = set_nonblocking(*socket, true); !r) return fail(std::move(r.error()));
    return LinkChannel(std::move(*socket));
}

Result<std::size_t> LinkChannel::send(std::span<const std::uint8_t> frame, Clock::time_point deadline) {
    if (frame.size() > BUFFER_SIZE) return fail_errno(EMSGSIZE);
    for (;;) {
        auto ready = wait_for(socket_.fd(), POLLOUT, deadline);
        if (!ready) return fail(std::move(ready.error()));
        if (!*ready) return fail_errno(EAGAIN);
        const ssize_t n = ::send(socket_.fd(), frame.data(), frame.size(), 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (!Error::is_would_block(errno)) return fail(Error::last_os_error());
        if (Clock::now() >= deadline) return fail_errno(EAGAIN);
    }
}

Result<std::optional<std::span<const std::uint8_t>>> LinkChannel::receive_until(Clock::time_point deadline) {
    for (;;) {
        auto ready = wait_for(socket_.fd(), POLLIN, deadline);
        if (!ready) return fail(std::move(ready.error()));
        if (!*ready) return std::nullopt;
        sockaddr_ll from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = ::recvfrom(socket_.fd(), buffer_.data(), buffer_.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) {
            if (Error::is_would_block(errno)) continue;
            return fail(Error::last_os_error());
        }
        // The socket also sees the frames this host sends, our own probes
        // among them; they are not something the interface received.
        if (from.sll_pkttype == PACKET_OUTGOING) continue;
        return std::span<const std::uint8_t>(buffer_.data(), static_cast<std::size_t>(n));
    }
}

}  // namespace probekit::platform

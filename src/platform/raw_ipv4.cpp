/*
 * Wraps a raw IPv4 socket with IP_HDRINCL set, so every datagram sent must carry its own IPv4
 * header. It also receives one datagram within a time limit. receive_within borrows the socket's
 * receive timeout and puts the previous value back afterwards. It returns the outcome together
 * with a notice text for failures of those timeout steps.
 */
#include "platform/raw_ipv4.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace probekit::platform {

Result<RawIpv4Channel> RawIpv4Channel::open(int protocol) {
    auto sock = Socket::open(AF_INET, SOCK_RAW, protocol);
    if (!sock) return fail(std::move(sock.error()));
    // Without IP_HDRINCL the kernel would put its own header in front of the one the caller wrote.
    if (auto r = sock->set_int(IPPROTO_IP, IP_HDRINCL, 1); !r) return fail(std::move(r.error()));
    return RawIpv4Channel(std::move(*sock));
}

Result<std::size_t> RawIpv4Channel::send_to(std::span<const std::uint8_t> datagram, const Ipv4Addr& destination) {
    const SocketAddr peer = SocketAddr::from_ip(IpAddr(destination));
    while (true) {
        ssize_t n = ::sendto(fd(), datagram.data(), datagram.size(), 0, peer.addr(), peer.length);
        if (n >= 0) return static_cast<std::size_t>(n);
        // EINTR retries the send; any other error is returned as the OS error.
        if (errno != EINTR) return fail(Error::last_os_error());
    }
}

RawIpv4Channel::Receipt RawIpv4Channel::receive_within(std::span<std::uint8_t> buf, std::chrono::nanoseconds limit) {
    timeval previous{};
    socklen_t previous_length = sizeof previous;
    // The current timeout is saved first so the socket's own setting survives the call; if it
    // cannot be read, nothing has been changed yet.
    if (::getsockopt(fd(), SOL_SOCKET, SO_RCVTIMEO, &previous, &previous_length) != 0) {
        Error e = Error::last_os_error();
        std::string notice = fmt::format("Can not get socket timeout before receiving: {}", e.message());
        return {fail(std::move(e)), std::move(notice)};
    }
    if (auto r = socket_.set_receive_timeout(limit); !r) {
        std::string notice = fmt::format("Can not set socket timeout for receiving: {}", r.error().message());
        return {fail(std::move(r.error())), std::move(notice)};
    }

    Receipt receipt;
    auto& result = receipt.datagram;
    while (true) {
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        // SO_RCVTIMEO makes an interrupted receive fail with EINTR even under
        // SA_RESTART; starting again re-arms the whole limit.
        ssize_t n = ::recvfrom(fd(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
        if (n >= 0) {
            result = Datagram{static_cast<std::size_t>(n), Ipv4Addr::from_in_addr(from.sin_addr)};
            break;
        }
        if (errno == EINTR) continue;
        // When the limit passes, recvfrom fails with EAGAIN or EWOULDBLOCK, and that is reported
        // as an empty optional rather than an error.
        if (Error::is_would_block(errno)) {
            result = std::optional<Datagram>{};
            break;
        }
        result = fail(Error::last_os_error());
        break;
    }

    // A failed restore does not replace the receive result; it only sets the notice, so a datagram
    // already read is still returned.
    if (::setsockopt(fd(), SOL_SOCKET, SO_RCVTIMEO, &previous, previous_length) != 0)
        receipt.notice =
            fmt::format("Can not reset socket timeout after receiving: {}", Error::last_os_error().message());
    return receipt;
}

}  // namespace probekit::platform

// Sockets as move-only owners and socket addresses.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/fd.hpp"
#include "platform/ipaddr.hpp"

namespace probekit::platform {

// What an IPv4 or IPv6 socket address names.
struct Endpoint {
    IpAddr ip;
    std::uint16_t port = 0;
    std::uint32_t scope_id = 0;  // IPv6 only
    bool operator==(const Endpoint&) const = default;
};

// The endpoint of the socket address in name (a sockaddr_in or sockaddr_in6
// as the system fills it); nothing for another family or a name too short for
// its family.
std::optional<Endpoint> endpoint_of(std::span<const std::uint8_t> name);
// The same for a name of `length` bytes.
std::optional<Endpoint> endpoint_of(const sockaddr* name, std::size_t length);
// The same for a name the system hands over without its length (getifaddrs),
// which always holds the whole structure of its family.
std::optional<Endpoint> endpoint_of(const sockaddr& name);

// An IPv4 or IPv6 socket address.
struct SocketAddr {
    sockaddr_storage storage{};
    socklen_t length = 0;

    static SocketAddr from_ip(const IpAddr& ip, std::uint16_t port = 0, std::uint32_t flowinfo = 0,
                              std::uint32_t scope_id = 0);
    const sockaddr* addr() const { return reinterpret_cast<const sockaddr*>(&storage); }
    sa_family_t family() const { return storage.ss_family; }
    // The address, when this is an IPv4 or IPv6 socket address.
    std::optional<IpAddr> ip() const;
    std::optional<Endpoint> endpoint() const;
};

class Socket {
public:
    Socket() = default;
    explicit Socket(Fd fd) : fd_(std::move(fd)) {}

    static Result<Socket> open(int domain, int type, int protocol);

    int fd() const { return fd_.get(); }
    bool valid() const { return fd_.valid(); }
    void close() { fd_.reset(); }

    Result<void> set_int(int level, int name, int value);
    Result<void> set_bytes(int level, int name, std::span<const std::uint8_t> value);
    // SO_RCVTIMEO; a zero duration means no limit, as the system defines it.
    Result<void> set_receive_timeout(std::chrono::nanoseconds limit);
    Result<void> bind(const SocketAddr& local);
    Result<void> bind_to_device(std::string_view name);
    Result<void> connect(const SocketAddr& peer);
    Result<std::size_t> send_to(std::span<const std::uint8_t> data, const SocketAddr& peer);
    // One datagram into buf (cut to its size); the datagram's length as received
    // is at most buf.size(). from receives the sender when given.
    Result<std::size_t> recv_from(std::span<std::uint8_t> buf, SocketAddr* from = nullptr);

private:
    Fd fd_;
};

// The address and port the socket is bound to (getsockname); after a
// connect, the source address the kernel chose for the peer. Fails with
// EAFNOSUPPORT for a socket that is neither IPv4 nor IPv6.
Result<Endpoint> local_endpoint(const Socket& socket);
// The port alone.
Result<std::uint16_t> local_port(const Socket& socket);

}  // namespace probekit::platform

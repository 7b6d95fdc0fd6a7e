/*
 * Wraps the BSD socket calls. SocketAddr packs an IPv4 or IPv6 address into sockaddr_storage with
 * its length, and endpoint_of unpacks such a name back into an Endpoint after checking family and
 * size. Each Socket method turns a failing system call into an error carrying errno. The three
 * endpoint_of overloads all end in the byte-span one, so every length check lives there. Calls
 * that have the kernel fill a SocketAddr set its length to the whole storage first and let the
 * kernel shrink it.
 */
#include "platform/socket.hpp"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "platform/duration.hpp"

namespace probekit::platform {

// Port and flowinfo are stored in network byte order, while scope_id stays in host order as
// sockaddr_in6 defines it; the zeroed structures leave every field not set here at zero.
SocketAddr SocketAddr::from_ip(const IpAddr& ip, std::uint16_t port, std::uint32_t flowinfo, std::uint32_t scope_id) {
    SocketAddr out;
    if (ip.is_v4()) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        sin.sin_addr = ip.v4().to_in_addr();
        std::memcpy(&out.storage, &sin, sizeof sin);
        out.length = sizeof sin;
    } else {
        sockaddr_in6 sin6{};
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = htons(port);
        sin6.sin6_flowinfo = htonl(flowinfo);
        sin6.sin6_addr = ip.v6().to_in6_addr();
        sin6.sin6_scope_id = scope_id;
        std::memcpy(&out.storage, &sin6, sizeof sin6);
        out.length = sizeof sin6;
    }
    return out;
}

std::optional<Endpoint> endpoint_of(std::span<const std::uint8_t> name) {
    sa_family_t family;
    // The family field leads both layouts, so it is read before the size its family needs is
    // known.
    if (name.size() < sizeof family) return std::nullopt;
    std::memcpy(&family, name.data(), sizeof family);
    if (family == AF_INET && name.size() >= sizeof(sockaddr_in)) {
        sockaddr_in sin;
        std::memcpy(&sin, name.data(), sizeof sin);
        return Endpoint{IpAddr(Ipv4Addr::from_in_addr(sin.sin_addr)), ntohs(sin.sin_port), 0};
    }
    if (family == AF_INET6 && name.size() >= sizeof(sockaddr_in6)) {
        sockaddr_in6 sin6;
        std::memcpy(&sin6, name.data(), sizeof sin6);
        return Endpoint{IpAddr(Ipv6Addr::from_in6_addr(sin6.sin6_addr)), ntohs(sin6.sin6_port), sin6.sin6_scope_id};
    }
    return std::nullopt;
}

std::optional<Endpoint> endpoint_of(const sockaddr* name, std::size_t length) {
    if (name == nullptr) return std::nullopt;
    return endpoint_of(std::span(reinterpret_cast<const std::uint8_t*>(name), length));
}

std::optional<Endpoint> endpoint_of(const sockaddr& name) {
    switch (name.sa_family) {
        // With no length given, the name is read as the full structure of its family, for example
        // sizeof(sockaddr_in) bytes for AF_INET.
        case AF_INET: return endpoint_of(&name, sizeof(sockaddr_in));
        case AF_INET6: return endpoint_of(&name, sizeof(sockaddr_in6));
        default: return std::nullopt;
    }
}

std::optional<Endpoint> SocketAddr::endpoint() const { return endpoint_of(addr(), length); }

std::optional<IpAddr> SocketAddr::ip() const {
    if (auto e = endpoint()) return e->ip;
    return std::nullopt;
}

Result<Socket> Socket::open(int domain, int type, int protocol) {
    // SOCK_CLOEXEC keeps the descriptor from passing into programs this process later executes.
    int fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) return fail(Error::last_os_error());
    return Socket(Fd(fd));
}

Result<void> Socket::set_int(int level, int name, int value) {
    if (::setsockopt(fd(), level, name, &value, sizeof value) != 0) return fail(Error::last_os_error());
    return {};
}

Result<void> Socket::set_bytes(int level, int name, std::span<const std::uint8_t> value) {
    if (::setsockopt(fd(), level, name, value.data(), static_cast<socklen_t>(value.size())) != 0)
        return fail(Error::last_os_error());
    return {};
}

Result<void> Socket::set_receive_timeout(std::chrono::nanoseconds limit) {
    const timeval tv = to_timeval_limit(limit);
    if (::setsockopt(fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return fail(Error::last_os_error());
    return {};
}

Result<void> Socket::bind(const SocketAddr& local) {
    if (::bind(fd(), local.addr(), local.length) != 0) return fail(Error::last_os_error());
    return {};
}

Result<void> Socket::bind_to_device(std::string_view name) {
    // The name is copied into a std::string to get a null-terminated buffer; the length passed
    // leaves the terminator out.
    std::string dev(name);
    if (::setsockopt(fd(), SOL_SOCKET, SO_BINDTODEVICE, dev.c_str(), static_cast<socklen_t>(dev.size())) != 0)
        return fail(Error::last_os_error());
    return {};
}

Result<void> Socket::connect(const SocketAddr& peer) {
    if (::connect(fd(), peer.addr(), peer.length) != 0) return fail(Error::last_os_error());
    return {};
}

Result<std::size_t> Socket::send_to(std::span<const std::uint8_t> data, const SocketAddr& peer) {
    ssize_t n = ::sendto(fd(), data.data(), data.size(), 0, peer.addr(), peer.length);
    if (n < 0) return fail(Error::last_os_error());
    return static_cast<std::size_t>(n);
}

Result<std::size_t> Socket::recv_from(std::span<std::uint8_t> buf, SocketAddr* from) {
    SocketAddr scratch;
    SocketAddr& src = from ? *from : scratch;
    // The kernel writes the sender's address length back here; resetting it to the full storage
    // before each call lets a reused SocketAddr take an address longer than its last one.
    src.length = sizeof src.storage;
    ssize_t n = ::recvfrom(fd(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&src.storage), &src.length);
    if (n < 0) return fail(Error::last_os_error());
    return static_cast<std::size_t>(n);
}

Result<Endpoint> local_endpoint(const Socket& socket) {
    SocketAddr local;
    local.length = sizeof local.storage;
    if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&local.storage), &local.length) < 0)
        return fail(Error::last_os_error());
    if (auto endpoint = local.endpoint()) return *endpoint;
    // getsockname succeeded, but the name is of another family or too short for its own, so the
    // call reports EAFNOSUPPORT.
    return fail_errno(EAFNOSUPPORT);
}

Result<std::uint16_t> local_port(const Socket& socket) {
    auto local = local_endpoint(socket);
    if (!local) return fail(std::move(local.error()));
    return local->port;
}

}  // namespace probekit::platform

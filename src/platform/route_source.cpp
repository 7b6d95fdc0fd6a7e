#include "platform/route_source.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/socket.hpp"

namespace probekit::platform {

Result<Ipv4Addr> route_source(const Ipv4Addr& destination) {
    auto socket = Socket::open(AF_INET, SOCK_DGRAM, 0);
    if (!socket) return fail(std::move(socket.error()));
    // Any port will do: nothing is sent, only the route is looked up.
    constexpr std::uint16_t DISCARD_PORT = 9;
    if (auto r = socket->connect(SocketAddr::from_ip(IpAddr(destination), DISCARD_PORT)); !r)
        return fail(std::move(r.error()));
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(socket->fd(), reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return fail(Error::last_os_error());
    return Ipv4Addr::from_in_addr(local.sin_addr);
}

}  // namespace probekit::platform

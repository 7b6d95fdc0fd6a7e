/*
 * Finds the local address the kernel would use toward a destination by connecting a fresh UDP
 * socket of the destination's family and reading its bound name back; the IPv4 overload goes
 * through the general one with no device.
 */
#include "platform/route_source.hpp"

#include <sys/socket.h>

#include "platform/socket.hpp"

namespace probekit::platform {

Result<IpAddr> route_source(const IpAddr& destination, std::string_view device) {
    auto socket = Socket::open(destination.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM, 0);
    if (!socket) return fail(std::move(socket.error()));
    if (!device.empty()) {
        if (auto r = socket->bind_to_device(device); !r) return fail(std::move(r.error()));
    }
    // Any port will do: nothing is sent, only the route is looked up.
    constexpr std::uint16_t DISCARD_PORT = 9;
    if (auto r = socket->connect(SocketAddr::from_ip(destination, DISCARD_PORT)); !r)
        return fail(std::move(r.error()));
    auto local = local_endpoint(*socket);
    if (!local) return fail(std::move(local.error()));
    return local->ip;
}

Result<Ipv4Addr> route_source(const Ipv4Addr& destination) {
    auto source = route_source(IpAddr(destination), {});
    if (!source) return fail(std::move(source.error()));
    // The socket was opened AF_INET for an IPv4 destination, so its local endpoint is an IPv4
    // address too.
    return source->v4();
}

}  // namespace probekit::platform

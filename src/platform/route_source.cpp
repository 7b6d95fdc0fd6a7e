#include "platform/route_source.hpp"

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
    auto local = local_endpoint(*socket);
    if (!local) return fail(std::move(local.error()));
    return local->ip.v4();
}

}  // namespace probekit::platform

/*
 * Checks how raw socket names become endpoints: both address families are read, and names that are
 * cut short, empty or of another family are refused. The helpers build sockaddr_in and
 * sockaddr_in6 images as byte vectors, which can then be cut to any length. SocketAddr::from_ip
 * must read back its own address, port and scope. On loopback sockets, the bound name must come
 * back through local_endpoint and local_port, and route_source must pick loopback for a loopback
 * destination.
 */
#include "platform/socket.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "platform/route_source.hpp"
#include "test_support.hpp"

namespace {

using namespace probekit::platform;
using probekit::test_support::Exact;

// Copies the object's bytes, padding included; value-initialised structures keep that padding
// zero.
template <class T>
std::vector<std::uint8_t> bytes_of(const T& value) {
    std::vector<std::uint8_t> out(sizeof value);
    std::memcpy(out.data(), &value, sizeof value);
    return out;
}

// The port is stored in network byte order, just as the system hands it back in a received name.
std::vector<std::uint8_t> v4_name(const char* address, std::uint16_t port) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr = Ipv4Addr::parse(address)->to_in_addr();
    return bytes_of(sin);
}

// The flow value is set nonzero, but the expected endpoints hold only address, port and scope, so
// it must not change the result.
std::vector<std::uint8_t> v6_name(const char* address, std::uint16_t port, std::uint32_t scope) {
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(port);
    sin6.sin6_flowinfo = htonl(0x12345);
    sin6.sin6_addr = Ipv6Addr::parse(address)->to_in6_addr();
    sin6.sin6_scope_id = scope;
    return bytes_of(sin6);
}

// Keeps the first n bytes, and n must not exceed the vector's size; the tests use it to cut names
// short.
std::vector<std::uint8_t> first(const std::vector<std::uint8_t>& bytes, std::size_t n) {
    return {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n)};
}

TEST(EndpointOf, ReadsBothFamiliesAndNothingElse) {
    sockaddr_un unix_name{};
    unix_name.sun_family = AF_UNIX;
    struct Case {
        const char* label;
        std::vector<std::uint8_t> name;
        std::optional<Endpoint> endpoint;
    };
    // Any name shorter than its family's whole structure is refused, down to an empty one, and so
    // is a complete name of another family. The 0x0102 port would read back as 0x0201 if the
    // network byte order were not undone.
    const Case cases[] = {
        {"IPv4", v4_name("192.0.2.7", 33434), Endpoint{*IpAddr::parse("192.0.2.7"), 33434, 0}},
        {"IPv4 port in network order", v4_name("10.1.2.3", 0x0102), Endpoint{*IpAddr::parse("10.1.2.3"), 0x0102, 0}},
        {"IPv6 with scope", v6_name("fe80::1", 80, 7), Endpoint{*IpAddr::parse("fe80::1"), 80, 7}},
        {"IPv6", v6_name("2001:db8::9", 53, 0), Endpoint{*IpAddr::parse("2001:db8::9"), 53, 0}},
        {"IPv4 one byte short", first(v4_name("192.0.2.7", 1), sizeof(sockaddr_in) - 1), std::nullopt},
        {"IPv6 one byte short", first(v6_name("fe80::1", 1, 1), sizeof(sockaddr_in6) - 1), std::nullopt},
        {"family only", first(v4_name("192.0.2.7", 1), sizeof(sa_family_t)), std::nullopt},
        {"half a family", first(v4_name("192.0.2.7", 1), 1), std::nullopt},
        {"empty", {}, std::nullopt},
        {"another family", bytes_of(unix_name), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Exact name(c.name);
        EXPECT_EQ(endpoint_of(name.span()), c.endpoint);
        if (!c.name.empty()) {
            // The same through a system name and its length.
            EXPECT_EQ(endpoint_of(reinterpret_cast<const sockaddr*>(name.span().data()), name.size), c.endpoint);
        }
    }
    // A null name with zero length gives no endpoint.
    EXPECT_EQ(endpoint_of(nullptr, 0), std::nullopt);
}

// A name without its length (getifaddrs) is read as its family's whole structure.
TEST(EndpointOf, NameWithoutLengthReadsItsFamilysSize) {
    // Each name is read once through its raw bytes and once through a bare sockaddr reference, and
    // both reads must agree.
    for (const auto& bytes : {v4_name("198.51.100.1", 9), v6_name("2001:db8::1", 9, 3)}) {
        const Exact name(bytes);
        const auto* sa = reinterpret_cast<const sockaddr*>(name.span().data());
        EXPECT_EQ(endpoint_of(*sa), endpoint_of(name.span()));
        EXPECT_TRUE(endpoint_of(*sa).has_value());
    }
}

TEST(SocketAddr, FromIpReadsBack) {
    struct Case {
        const char* address;
        std::uint16_t port;
        std::uint32_t scope;
    };
    const Case cases[] = {{"192.0.2.1", 0, 0}, {"203.0.113.9", 65535, 0}, {"fe80::2", 33434, 4}, {"::", 1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const IpAddr ip = *IpAddr::parse(c.address);
        // Scope is passed only for IPv6, and the stored length must be the family's whole
        // structure.
        const SocketAddr sa = SocketAddr::from_ip(ip, c.port, 0, ip.is_v6() ? c.scope : 0);
        EXPECT_EQ(sa.length, ip.is_v4() ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        EXPECT_EQ(sa.ip(), ip);
        EXPECT_EQ(sa.endpoint(), (Endpoint{ip, c.port, ip.is_v6() ? c.scope : 0}));
    }
    // A default SocketAddr holds no address.
    EXPECT_EQ(SocketAddr{}.ip(), std::nullopt);
}

// The bound address and port come back as the system holds them; a socket of
// another family is no endpoint.
TEST(LocalEndpoint, ReadsTheBoundNameOfEitherFamily) {
    for (const char* address : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(address);
        const IpAddr ip = *IpAddr::parse(address);
        auto sock = Socket::open(ip.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM, 0);
        ASSERT_TRUE(sock.has_value());
        ASSERT_TRUE(sock->bind(SocketAddr::from_ip(ip)).has_value());
        const auto local = local_endpoint(*sock);
        ASSERT_TRUE(local.has_value());
        EXPECT_EQ(local->ip, ip);
        // The system gives back a real port, and local_port must report the same one.
        EXPECT_NE(local->port, 0);
        EXPECT_EQ(local_port(*sock), local->port);
    }
    auto unix_sock = Socket::open(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_TRUE(unix_sock.has_value());
    // A Unix-domain socket is no IP endpoint, and both readers report EAFNOSUPPORT.
    EXPECT_EQ(local_endpoint(*unix_sock).error().os_error(), EAFNOSUPPORT);
    EXPECT_EQ(local_port(*unix_sock).error().os_error(), EAFNOSUPPORT);
}

// A connect on loopback sends nothing and picks the loopback address.
TEST(RouteSource, LoopbackIsItsOwnSource) {
    const Ipv4Addr loopback = *Ipv4Addr::parse("127.0.0.1");
    EXPECT_EQ(route_source(loopback), loopback);
}

}  // namespace

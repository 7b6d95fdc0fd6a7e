#include "ping/socket_setup.hpp"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "ping/ipv6_engine.hpp"
#include "ping/ipv4_engine.hpp"
#include "platform/netif.hpp"
#include "test_support.hpp"

namespace {

using namespace probekit::ping;
using probekit::platform::IpAddr;

struct RefusalCase {
    const char* what;
    const SocketPolicy* policy;
    bool unprivileged;
    const char* strictsource;
    std::vector<std::string> chain;  // of the error, outermost first
};

// One set-up; true when it failed with the expected error chain.
bool fails_as(const RefusalCase& c) {
    PingConfig config;
    config.timeout = std::chrono::seconds(1);
    config.strictsource = c.strictsource;
    PingRunState run;
    auto s = set_up_socket(*c.policy, config, run, *IpAddr::parse("::1"));
    return !s && s.error().chain() == c.chain;
}

// The classification follows the error number of the failed step: a raw
// socket refused for lack of privilege is the refused socket in both
// families (over the IPv4 open's own context), a bad -B never is.
TEST(EchoSocket, RefusedSocketIsDecidedByTheErrorNumber) {
    const SocketPolicy& v4 = probekit::ping::ipv4_socket_policy();
    const SocketPolicy& v6 = probekit::ping::ipv6_socket_policy();
    const RefusalCase cases[] = {
        {"ipv4 without privilege", &v4, true, "",
         {"socket: Operation not permitted", "Failed to create socket", "Operation not permitted (os error 1)"}},
        {"ipv6 without privilege", &v6, true, "",
         {"socket: Operation not permitted", "Operation not permitted (os error 1)"}},
        {"ipv4 source of the other family", &v4, false, "::1", {"Invalid IPv4 address"}},
        {"ipv6 source of the other family", &v6, false, "127.0.0.1", {"Invalid IPv6 address"}},
    };
    if (::geteuid() != 0) PROBEKIT_CANNOT_RUN("needs root to open raw sockets and to give the privilege up");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.unprivileged) {
            EXPECT_TRUE(fails_as(c));
            continue;
        }
        // Give the privilege up in a child, so the test process keeps it.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const bool dropped = ::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
                                 ::setresuid(65534, 65534, 65534) == 0;
            ::_exit(!dropped ? 2 : fails_as(c) ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

using ByteVec = std::vector<std::uint8_t>;
using probekit::platform::Socket;
using namespace std::chrono_literals;

IpAddr ip(const char* text) { return *IpAddr::parse(text); }

Socket udp_socket(int family) {
    auto s = Socket::open(family, SOCK_DGRAM, 0);
    EXPECT_TRUE(s.has_value());
    return s ? std::move(*s) : Socket{};
}

ByteVec ip_options_of(const Socket& s) {
    ByteVec buf(40);
    socklen_t len = static_cast<socklen_t>(buf.size());
    if (::getsockopt(s.fd(), IPPROTO_IP, IP_OPTIONS, buf.data(), &len) != 0) return {};
    buf.resize(len);
    return buf;
}

// ---- socket options -------------------------------------------------------

TEST(SocketOptions, RecordRoute) {
    Socket s = udp_socket(AF_INET);
    auto v6 = set_record_route_option(s, true);
    ASSERT_FALSE(v6.has_value());
    EXPECT_EQ(v6.error().message(), "IPv6 record route is deprecated");
    EXPECT_TRUE(ip_options_of(s).empty()) << "touched the socket";

    ASSERT_TRUE(set_record_route_option(s, false).has_value());
    ByteVec expected(40, 0);
    expected[0] = 1;
    expected[1] = 7;
    expected[2] = 39;
    expected[3] = 4;
    EXPECT_EQ(ip_options_of(s), expected);
}

TEST(SocketOptions, TimestampKinds) {
    struct Case {
        TimestampType kind;
        std::uint8_t flag, length;
    };
    // Address-carrying kinds hold four 8-byte entries: length 36 in the 40-byte area.
    for (auto c : {Case{TimestampType::Tsonly, 0, 40}, Case{TimestampType::Tsandaddr, 1, 36},
                   Case{TimestampType::Tsprespec, 3, 36}}) {
        SCOPED_TRACE(to_string(c.kind));
        Socket s = udp_socket(AF_INET);
        ASSERT_TRUE(set_timestamp_option(s, c.kind).has_value());
        ByteVec expected(40, 0);
        expected[0] = 0x44;
        expected[1] = c.length;
        expected[2] = 5;
        expected[3] = c.flag;
        EXPECT_EQ(ip_options_of(s), expected);
    }
}

TEST(SocketOptions, IntegerOptionAndSystemError) {
    Socket s = udp_socket(AF_INET);
    ASSERT_TRUE(set_socket_option(s, IPPROTO_IP, IP_TTL, 17).has_value());
    int ttl = 0;
    socklen_t len = sizeof ttl;
    ASSERT_EQ(::getsockopt(s.fd(), IPPROTO_IP, IP_TTL, &ttl, &len), 0);
    EXPECT_EQ(ttl, 17);
    auto bad = set_socket_option(s, IPPROTO_IP, IP_TTL, 1000);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "Invalid argument (os error 22)");
}

TEST(BindToInterfaceOrIp, AddressesAndDevices) {
    Socket v4 = udp_socket(AF_INET);
    auto r = bind_to_interface_or_ip(v4, "127.0.0.1");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->first, ip("127.0.0.1"));
    EXPECT_EQ(r->second, "");

    Socket foreign = udp_socket(AF_INET);
    auto f = bind_to_interface_or_ip(foreign, "198.51.100.77");
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().message(), "Cannot assign requested address (os error 99)");

    Socket missing = udp_socket(AF_INET);
    auto m = bind_to_interface_or_ip(missing, "nosuchdev0");
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message(), "No such device (os error 19)");

    // The interface's first address in the system's list, whatever family.
    auto list = probekit::platform::interfaces();
    ASSERT_TRUE(list.has_value());
    auto lo = std::find_if(list->begin(), list->end(), [](const auto& e) { return e.name == "lo"; });
    ASSERT_NE(lo, list->end());
    ASSERT_FALSE(lo->networks.empty());
    Socket dev = udp_socket(AF_INET);
    auto d = bind_to_interface_or_ip(dev, "lo");
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_EQ(d->first, lo->networks.front().address);
    EXPECT_EQ(d->second, "lo");
}

TEST(BindToInterfaceOrIp, Ipv6Loopback) {
    Socket v6 = udp_socket(AF_INET6);
    auto r = bind_to_interface_or_ip(v6, "::1");
    if (!r && r.error().os_error() == EADDRNOTAVAIL) PROBEKIT_CANNOT_RUN("no IPv6 loopback here");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->first, ip("::1"));
    EXPECT_EQ(r->second, "");
}

TEST(EffectiveReceiveTimeout, ZeroBecomesSmallestLimit) {
    EXPECT_EQ(effective_receive_timeout(0ns), std::chrono::nanoseconds(1us));
    EXPECT_EQ(effective_receive_timeout(-5ns), std::chrono::nanoseconds(1us));
    EXPECT_EQ(effective_receive_timeout(2500ms), std::chrono::nanoseconds(2500ms));
}

}  // namespace

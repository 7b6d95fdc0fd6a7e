/*
 * Checks the socket set-up helpers: refusal of a raw socket once privilege is given up, the IP
 * option bytes written for record route and time stamps, and integer options. It also covers
 * binding to an address or a device, choosing an interface's source address, and a receive wait
 * that must survive a stop and continue yet end on Ctrl-C. Most tests use plain UDP sockets on
 * loopback and read the result back with getsockopt. Tests that need root or IPv6 on loopback
 * report that they cannot run instead of failing.
 */
#include "ping/socket_setup.hpp"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "common/signal.hpp"

#include "ping/ipv6_engine.hpp"
#include "ping/ipv4_engine.hpp"
#include "platform/netif.hpp"
#include "test_support.hpp"

namespace {

using namespace probekit::ping;
using probekit::platform::IpAddr;

// One set-up attempt that is expected to fail. Unprivileged cases run in a child process that has
// dropped root first, and strictsource is the source address text handed to the configuration.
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
    // A successful set-up does not count as failing as expected, and the whole chain of error
    // messages must match in order.
    return !s && s.error().chain() == c.chain;
}

// The classification follows the error number of the failed step: a raw
// socket refused for lack of privilege is the refused socket in both
// families (over the IPv4 open's own context), a bad -B never is.
TEST(EchoSocket, RefusedSocketIsDecidedByTheErrorNumber) {
    const SocketPolicy& v4 = probekit::ping::ipv4_socket_policy();
    const SocketPolicy& v6 = probekit::ping::ipv6_socket_policy();
    // The IPv4 chain carries an extra "Failed to create socket" context that the IPv6 chain lacks.
    const RefusalCase cases[] = {
        {"ipv4 without privilege", &v4, true, "",
         {"socket: Operation not permitted", "Failed to create socket", "Operation not permitted (os error 1)"}},
        {"ipv6 without privilege", &v6, true, "",
         {"socket: Operation not permitted", "Operation not permitted (os error 1)"}},
        {"ipv4 source of the other family", &v4, false, "::1", {"Invalid IPv4 address"}},
        {"ipv6 source of the other family", &v6, false, "127.0.0.1", {"Invalid IPv6 address"}},
    };
    // Even the unprivileged cases need root to start with, since the child can only drop a
    // privilege it holds.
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
            // Supplementary groups, then group ids, then user ids are dropped; the user id goes
            // last because once it is dropped the process can no longer change its groups.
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

// Returns an empty Socket when opening fails, so the test can go on after recording the failure.
Socket udp_socket(int family) {
    auto s = Socket::open(family, SOCK_DGRAM, 0);
    EXPECT_TRUE(s.has_value());
    return s ? std::move(*s) : Socket{};
}

// Reads the socket's IP options into a 40-byte buffer, the most an IPv4 header carries, and trims
// it to the length the kernel reports; it returns empty when no options are set or the call fails.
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
    // Asking for the IPv6 form fails with an error and must leave the socket's options empty.
    ASSERT_FALSE(v6.has_value());
    EXPECT_EQ(v6.error().message(), "IPv6 record route is deprecated");
    EXPECT_TRUE(ip_options_of(s).empty()) << "touched the socket";

    ASSERT_TRUE(set_record_route_option(s, false).has_value());
    // The IPv4 form fills the whole 40-byte option area: four leading bytes, then zeros.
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
        // Every kind writes the same first and third bytes and differs only in the length byte and
        // the flag byte.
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
    // The kernel does not accept 1000 for IP_TTL, so the call fails with EINVAL; the error message
    // carries the system text and the error number.
    auto bad = set_socket_option(s, IPPROTO_IP, IP_TTL, 1000);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "Invalid argument (os error 22)");
}

TEST(BindToInterfaceOrIp, AddressesAndDevices) {
    Socket v4 = udp_socket(AF_INET);
    // Text that parses as an address is bound as an address and gives an empty device name.
    auto r = bind_to_interface_or_ip(v4, "127.0.0.1");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->first, ip("127.0.0.1"));
    EXPECT_EQ(r->second, "");

    Socket foreign = udp_socket(AF_INET);
    // An address not assigned to this host fails with EADDRNOTAVAIL.
    auto f = bind_to_interface_or_ip(foreign, "198.51.100.77");
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().message(), "Cannot assign requested address (os error 99)");

    Socket missing = udp_socket(AF_INET);
    // Text that is not an address is taken as a device name, and an unknown device fails with
    // ENODEV.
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
    // Binding to a device reports the first address listed for it, together with the device name.
    EXPECT_EQ(d->first, lo->networks.front().address);
    EXPECT_EQ(d->second, "lo");
}

TEST(BindToInterfaceOrIp, Ipv6Loopback) {
    Socket v6 = udp_socket(AF_INET6);
    auto r = bind_to_interface_or_ip(v6, "::1");
    // Hosts without an IPv6 loopback address skip this test instead of failing it.
    if (!r && r.error().os_error() == EADDRNOTAVAIL) PROBEKIT_CANNOT_RUN("no IPv6 loopback here");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->first, ip("::1"));
    EXPECT_EQ(r->second, "");
}

TEST(InterfaceSource, Ipv6RunsNameTheirIpv6Source) {
    const auto net = [](const char* text) { return probekit::platform::IpNetwork{*IpAddr::parse(text), 64}; };
    const std::vector<probekit::platform::IpNetwork> dual = {net("10.0.1.2"), net("fd00:1::2"), net("fe80::2")};
    const std::vector<probekit::platform::IpNetwork> v4_only = {net("10.0.1.2")};
    const std::vector<probekit::platform::IpNetwork> v6_only = {net("fe80::2")};
    struct Case {
        const char* label;
        const std::vector<probekit::platform::IpNetwork>* networks;
        std::optional<IpAddr> routed;
        bool ipv6;
        std::optional<IpAddr> named;
    };
    // An IPv6 run prefers the routed source, otherwise takes the first IPv6 address in list order,
    // and gives nothing when there is no IPv6 address. An IPv4 run takes the first address of
    // either family, even an IPv6 one.
    const Case cases[] = {
        {"ipv6 run: the routed source", &dual, ip("fe80::2"), true, ip("fe80::2")},
        {"ipv6 run without a route: the first IPv6 address", &dual, std::nullopt, true, ip("fd00:1::2")},
        {"ipv6 run, no IPv6 address", &v4_only, std::nullopt, true, std::nullopt},
        {"ipv4 run: the first address", &dual, std::nullopt, false, ip("10.0.1.2")},
        {"ipv4 run, only IPv6 addresses", &v6_only, std::nullopt, false, ip("fe80::2")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(interface_source(*c.networks, c.routed, c.ipv6), c.named);
    }
}

TEST(BindToInterfaceOrIp, Ipv6TargetNamesTheSourceTowardIt) {
    Socket v6 = udp_socket(AF_INET6);
    // The third argument is the target; with an IPv6 target the source must be the interface's
    // IPv6 address, not its first listed one.
    auto r = bind_to_interface_or_ip(v6, "lo", ip("::1"));
    if (!r && r.error().message() == "Failed to get IP from interface") PROBEKIT_CANNOT_RUN("no IPv6 on lo here");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // lo lists 127.0.0.1 first; an IPv6 run sends from ::1.
    EXPECT_EQ(r->first, ip("::1"));
    EXPECT_EQ(r->second, "lo");
}

TEST(WaitGoesOn, OnlyACtrlCEndsAnInterruptedWait) {
    struct Case {
        const char* label;
        std::optional<int> os_error;
        bool interrupted_before;
        bool before_deadline;
        bool running;
        bool goes_on;
    };
    // EINTR goes on unless RUNNING is clear. EAGAIN goes on only after an earlier interruption,
    // before the deadline and while running. Any other error, or one with no system error number,
    // ends the wait.
    const Case cases[] = {
        {"interrupted (stop and continue)", EINTR, false, true, true, true},
        {"interrupted after the deadline: armed again, it ends", EINTR, false, false, true, true},
        {"interrupted by Ctrl-C", EINTR, false, true, false, false},
        {"short read of an interrupted wait ran out", EAGAIN, true, true, true, true},
        {"short read ran out, Ctrl-C meanwhile", EAGAIN, true, true, false, false},
        {"interrupted wait reached its deadline", EAGAIN, true, false, true, false},
        {"plain time-out", EAGAIN, false, true, true, false},
        {"another failure", ENETDOWN, true, true, true, false},
        {"not a system error", std::nullopt, true, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(wait_goes_on(c.os_error, c.interrupted_before, c.before_deadline, c.running), c.goes_on);
    }
}

// Does nothing. Because it is installed without SA_RESTART, a blocking read returns EINTR when the
// signal arrives instead of restarting.
extern "C" void ignore_signal(int) {}

// One wait on a real socket whose read is interrupted by a signal that
// restarts nothing (as a stop and continue leaves a read with a time limit).
struct InterruptedWait {
    const char* label;
    // All times are offsets from the moment the wait starts, and signal_at is when SIGUSR1 is sent
    // to the reading thread.
    std::chrono::milliseconds signal_at;
    std::optional<std::chrono::milliseconds> running_cleared_at;  // Ctrl-C's flag
    std::optional<std::chrono::milliseconds> datagram_at;
    // The deadline handed to ReadLimit::read, counted from the start.
    std::chrono::milliseconds wait;
    // Outcome.
    bool read;
    int os_error;  // of a failed wait
    std::chrono::milliseconds at_least;
    std::chrono::milliseconds below;
};

TEST(ReadLimit, AnInterruptedReadWaitsOnUntilCtrlC) {
    using std::chrono::milliseconds;
    // In the first case the signal at 100 ms interrupts the read, and the wait resumes and reads
    // the datagram sent at 400 ms. In the second, RUNNING is already clear when the signal lands,
    // so the read ends with EINTR. In the third, the flag clears at 200 ms, after the resumed read
    // began, so the wait ends with EAGAIN well before its 10 s deadline.
    const InterruptedWait cases[] = {
        {"stop and continue: the datagram that comes later is read", milliseconds(100), std::nullopt,
         milliseconds(400), milliseconds(3000), true, 0, milliseconds(390), milliseconds(3000)},
        {"Ctrl-C: the interrupted read ends the wait", milliseconds(100), milliseconds(50), milliseconds(2000),
         milliseconds(3000), false, EINTR, milliseconds(90), milliseconds(1500)},
        {"Ctrl-C whose flag comes just after the signal: the wait ends soon", milliseconds(100), milliseconds(200),
         std::nullopt, milliseconds(10000), false, EAGAIN, milliseconds(190), milliseconds(5000)},
    };
    auto& running = probekit::common::signal::RUNNING();
    const bool saved = running.load();
    // Value-initialisation leaves sa_flags zero, so SA_RESTART is not set.
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = ignore_signal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        running.store(true);
        Socket rx = udp_socket(AF_INET);
        Socket tx = udp_socket(AF_INET);
        // Port 0 lets the system choose a free port, which local_port reads back so the sender can
        // aim at it.
        ASSERT_TRUE(rx.bind(probekit::platform::SocketAddr::from_ip(ip("127.0.0.1"), 0)));
        const auto port = probekit::platform::local_port(rx);
        ASSERT_TRUE(port);
        const auto to = probekit::platform::SocketAddr::from_ip(ip("127.0.0.1"), *port);

        const auto start = Clock::now();
        // The signal must reach this thread, the one blocked in the read, so its handle is taken
        // before the helper thread starts.
        const pthread_t reader = ::pthread_self();
        std::thread other([&] {
            struct Event {
                std::chrono::milliseconds at;
                int what;  // 0 signal, 1 flag, 2 datagram
            };
            std::vector<Event> events{{c.signal_at, 0}};
            if (c.running_cleared_at) events.push_back({*c.running_cleared_at, 1});
            if (c.datagram_at) events.push_back({*c.datagram_at, 2});
            // Events fire in time order, each after sleeping until its offset from start.
            std::ranges::sort(events, {}, &Event::at);
            for (const auto& e : events) {
                std::this_thread::sleep_until(start + e.at);
                if (e.what == 0) ::pthread_kill(reader, SIGUSR1);
                if (e.what == 1) running.store(false);
                if (e.what == 2) (void)tx.send_to(std::vector<std::uint8_t>{7}, to);
            }
        });
        ReadLimit limit(rx);
        std::vector<std::uint8_t> buffer(16);
        // The lambda is the read that the limit performs and retries; the deadline is an absolute
        // time.
        auto got = limit.read(start + c.wait, [&] { return rx.recv_from(buffer); });
        const auto took = Clock::now() - start;
        // The helper is joined before the checks, so it never outlives the sockets and the case it
        // refers to.
        other.join();
        EXPECT_EQ(got.has_value(), c.read);
        if (!got) {
            EXPECT_EQ(got.error().os_error(), c.os_error) << got.error().message();
        }
        EXPECT_GE(took, c.at_least);
        EXPECT_LT(took, c.below);
    }
    ::sigaction(SIGUSR1, &previous, nullptr);
    running.store(saved);
}

TEST(EffectiveReceiveTimeout, ZeroBecomesSmallestLimit) {
    // Zero and negative timeouts both become 1 µs, and positive ones pass through unchanged.
    EXPECT_EQ(effective_receive_timeout(0ns), std::chrono::nanoseconds(1us));
    EXPECT_EQ(effective_receive_timeout(-5ns), std::chrono::nanoseconds(1us));
    EXPECT_EQ(effective_receive_timeout(2500ms), std::chrono::nanoseconds(2500ms));
}

}  // namespace

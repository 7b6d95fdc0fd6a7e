#include "ping/socket_setup.hpp"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "ping/ipv6_engine.hpp"
#include "ping/ipv4_engine.hpp"
#include "test_support.hpp"

namespace {

using probekit::ping::set_up_socket;
using probekit::ping::SocketPolicy;
using probekit::ping::PingConfig;
using probekit::ping::PingRunState;
using probekit::platform::IpAddr;

struct RefusalCase {
    const char* what;
    const SocketPolicy* policy;
    bool unprivileged;
    const char* strictsource;
    std::string message;
    bool refused;
};

// One set-up; true when it failed with the expected message and classification.
bool fails_as(const RefusalCase& c) {
    PingConfig config;
    config.timeout = std::chrono::seconds(1);
    config.strictsource = c.strictsource;
    PingRunState run;
    auto s = set_up_socket(*c.policy, config, run, *IpAddr::parse("::1"));
    return !s && s.error().error.message() == c.message && s.error().socket_refused == c.refused;
}

// The classification follows the error number of the failed step: a raw
// socket refused for lack of privilege is the refused socket in both
// families (IPv4 names it under its context), a bad -B never is.
TEST(EchoSocket, RefusedSocketIsDecidedByTheErrorNumber) {
    const SocketPolicy& v4 = probekit::ping::ipv4_socket_policy();
    const SocketPolicy& v6 = probekit::ping::ipv6_socket_policy();
    const RefusalCase cases[] = {
        {"ipv4 without privilege", &v4, true, "", "Failed to create socket", true},
        {"ipv6 without privilege", &v6, true, "", "Operation not permitted (os error 1)", true},
        {"ipv4 source of the other family", &v4, false, "::1", "Invalid IPv4 address", false},
        {"ipv6 source of the other family", &v6, false, "127.0.0.1", "Invalid IPv6 address", false},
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

}  // namespace

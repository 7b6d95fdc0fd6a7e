/*
 * Checks the set-up before probing: choosing the source address, the answer-mode and hardware
 * checks, the unsolicited-target check, the text and exit status of each failure, and the order in
 * which an interface is picked for a target. Failures are compared by the full text print_failure
 * writes, so the prefix, wording and trailing hint lines are all fixed here.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "neighprobe/choice.hpp"
#include "neighprobe/output.hpp"

#include "fixture.hpp"

using namespace probekit::neighprobe;
using namespace neigh_test;
using probekit::test_support::capture;
using namespace std::chrono_literals;

namespace {

// The whole text a failure puts on standard error.
std::string shown(const Failure& failure) {
    // Rendering goes to a captured stream rather than the process's standard error, so tests may
    // call it freely.
    return capture([&](std::FILE* f) { print_failure(f, failure); });
}

}  // namespace

TEST(NeighSetup, ChecksAndTheirStatuses) {
    const NetInterface no_v4 = make_iface("v6only", kUp, kOwn, {{IpAddr(*Ipv6Addr::parse("fd00::1")), 64}});
    const NetInterface no_mac = make_iface("tun0", kUp, std::nullopt, {net4("192.168.1.10", 24)});
    struct Case {
        std::vector<std::string> args;
        const NetInterface* on;
        const char* target;
        std::string failure;  // empty: the set-up passes
        int status;
        std::optional<std::string> warning;
    };
    // A source that does not parse, including a dotted quad with a leading zero, fails with status
    // 2. A valid source outside the interface's networks only warns, and -q silences the warning.
    // An interface without IPv4 fails with status 1 unless -s supplies the source.
    const std::vector<Case> cases = {
        {{"-s", "not-an-address", "x"}, &kEnp, "192.168.1.20", "pkneigh: invalid source not-an-address\n", 2, {}},
        {{"-s", "192.168.01.9", "x"}, &kEnp, "192.168.1.20", "pkneigh: invalid source 192.168.01.9\n", 2, {}},
        {{"-s", "192.168.1.99", "x"}, &kEnp, "192.168.1.20", "", 0, {}},
        {{"-s", "10.1.1.1", "x"}, &kEnp, "192.168.1.20", "", 0,
         "Warning: Source IP 10.1.1.1 may not be reachable via interface enp3s0\n"},
        {{"-q", "-s", "10.1.1.1", "x"}, &kEnp, "192.168.1.20", "", 0, {}},
        {{"x"}, &no_v4, "192.168.1.20", "pkneigh: Interface v6only has no IPv4 address\n", 1, {}},
        // -s takes the place of the interface's address.
        {{"-s", "10.1.1.1", "x"}, &no_v4, "192.168.1.20", "", 0,
         "Warning: Source IP 10.1.1.1 may not be reachable via interface v6only\n"},
        {{"-A", "-I", "enp3s0", "x"}, &kEnp, "192.168.1.20", "pkneigh: bind: Cannot assign requested address\n", 2, {}},
        {{"-A", "-I", "enp3s0", "x"}, &kEnp, "192.168.1.10", "", 0, {}},
        // The source check comes first.
        {{"-A", "-I", "enp3s0", "-s", "bad", "x"}, &kEnp, "192.168.1.20", "pkneigh: invalid source bad\n", 2, {}},
        // The warning is written before the answer-mode check fails.
        {{"-A", "-I", "enp3s0", "-s", "10.1.1.1", "x"}, &kEnp, "192.168.1.20",
         "pkneigh: bind: Cannot assign requested address\n", 2,
         "Warning: Source IP 10.1.1.1 may not be reachable via interface enp3s0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args) + " " + c.target);
        const auto config = parsed(c.args);
        // The two steps in the order of a run: the warning of the first is
        // out before the second can fail.
        auto base = choose_base(config, *c.on);
        std::optional<Failure> failure;
        std::optional<std::string> warning;
        if (!base) {
            failure = base.error();
        } else {
            warning = base->warning;
            auto own = check_answer_mode(config, *c.on, ip(c.target), base->base);
            if (!own) failure = own.error();
        }
        EXPECT_EQ(warning, c.warning);
        if (c.failure.empty()) {
            // The streamed message is evaluated only when the expectation fails, which is exactly
            // when failure holds a value, so the dereference is reached only then.
            EXPECT_FALSE(failure.has_value()) << shown(*failure);
        } else {
            ASSERT_TRUE(failure.has_value());
            EXPECT_EQ(shown(*failure), c.failure);
            EXPECT_EQ(failure->status, c.status);
        }
    }
    // The hardware check returns an optional failure: none for kEnp, and status 1 for an interface
    // without a MAC.
    EXPECT_FALSE(check_hardware_address(kEnp).has_value());
    auto missing = check_hardware_address(no_mac);
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(shown(*missing), "pkneigh: Interface tun0 has no MAC address\n");
    EXPECT_EQ(missing->status, 1);
}

TEST(NeighSetup, UnsolicitedTargetMustBeOnTheInterface) {
    auto r = choose_probe_addresses(parsed({"-U", "x"}), kEnp, ip("192.168.1.20"), ip("192.168.1.10"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(shown(r.error()), "pkneigh: Target IP address 192.168.1.20 is not on interface enp3s0\n");
    EXPECT_EQ(r.error().status, 1);
}

// Failures that end a run before its set-up checks: each one's text and status.
TEST(NeighSetup, ChannelAndInterfaceFailures) {
    using probekit::platform::Error;
    const std::string denied = "pkneigh: Operation not permitted\nTry running with sudo or as root user\n";
    struct Case {
        const char* label;
        Failure failure;
        std::string text;
    };
    // EPERM and EACCES share the permission text and its root hint. Another errno adds the system
    // message and its number, and an error without an errno shows its own text. Every case here
    // exits with status 1.
    const std::vector<Case> cases = {
        {"EPERM", channel_failure(Error::from_errno(EPERM)), denied},
        {"EACCES", channel_failure(Error::from_errno(EACCES)), denied},
        {"other errno", channel_failure(Error::from_errno(ENODEV)),
         "pkneigh: Failed to create channel: No such device (os error 19)\n"},
        {"no errno", channel_failure(Error("socket closed")), "pkneigh: Failed to create channel: socket closed\n"},
        {"named interface missing", no_interface("eth9", ip("192.168.1.20")), "pkneigh: Interface eth9 not found\n"},
        {"nothing suitable", no_interface(std::nullopt, ip("192.168.1.20")),
         "pkneigh: No suitable network interface found for target 192.168.1.20\n"
         "Try specifying an interface with -I option\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(shown(c.failure), c.text);
        EXPECT_EQ(c.failure.status, 1);
    }
}

TEST(NeighSelect, SearchOrder) {
    const NetInterface down = make_iface("eth0", 0, kOwn, {net4("192.168.1.11", 24)});
    const NetInterface no_mac = make_iface("eth0", kUp, std::nullopt, {net4("192.168.1.12", 24)});
    const NetInterface v6 = make_iface("eth0", kUp, kOwn, {{IpAddr(*Ipv6Addr::parse("fd00::1")), 64}});
    const NetInterface wlp = make_iface("wlp2s0", kUp, kOwn, {net4("10.5.0.2", 16)});
    const NetInterface multi = make_iface("br0", kUp, kOwn, {net4("10.0.0.5", 24), net4("192.168.1.10", 24)});
    struct Case {
        const char* label;
        std::vector<NetInterface> list;
        std::optional<std::string> device;
        const char* target;
        std::optional<std::string> chosen;
        Pick how;
    };
    // Without a device, an interface on the target's network wins, then one matching a preferred
    // prefix in the prefixes' order, then the first suitable one. An interface that is down, has
    // no MAC or has no IPv4 address is skipped, and loopback is never picked. A named device is
    // taken by exact name even when it is down or loopback.
    const std::vector<Case> cases = {
        {"same network", {kLo, kDocker, kEnp}, {}, "192.168.1.20", "enp3s0", Pick::SameNetwork},
        {"preferred prefix", {kLo, kDocker, kEnp}, {}, "10.9.9.9", "enp3s0", Pick::Preferred},
        {"first suitable", {kLo, kDocker}, {}, "10.9.9.9", "docker0", Pick::FirstSuitable},
        {"prefixes in their order, not the list's", {kLo, wlp, kEnp}, {}, "10.9.9.9", "enp3s0", Pick::Preferred},
        {"second network counts", {kLo, kDocker, multi}, {}, "192.168.1.20", "br0", Pick::SameNetwork},
        {"unsuitable skipped", {down, no_mac, v6, kDocker}, {}, "192.168.1.20", "docker0", Pick::FirstSuitable},
        {"loopback never chosen", {kLo}, {}, "127.0.0.2", std::nullopt, Pick::Named},
        {"empty list", {}, {}, "10.9.9.9", std::nullopt, Pick::Named},
        {"device taken as it is", {kLo, kDocker, down}, "eth0", "10.9.9.9", "eth0", Pick::Named},
        {"device by exact name", {kLo, kDocker}, "docker", "10.9.9.9", std::nullopt, Pick::Named},
        {"device lo", {kLo, kDocker}, "lo", "10.9.9.9", "lo", Pick::Named},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto found = find_interface(c.list, c.device, ip(c.target));
        // When no interface is expected, how is never checked, so Pick::Named in those cases
        // carries no meaning.
        if (!c.chosen) {
            EXPECT_FALSE(found.has_value());
            continue;
        }
        ASSERT_TRUE(found.has_value());
        // found->index points into the list passed in, so the name is read back from that list.
        EXPECT_EQ(c.list[found->index].name, *c.chosen);
        EXPECT_EQ(found->how, c.how);
    }
}

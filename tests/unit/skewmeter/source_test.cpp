/*
 * Checks that choose_source passes over loopback, not-running and IPv6-only interfaces and returns
 * the first IPv4 address of the first interface left, or nothing when none is left.
 */
#include "skewmeter/source.hpp"

#include <net/if.h>

#include <gtest/gtest.h>

using namespace probekit::skewmeter;
using probekit::platform::Ipv4Addr;

TEST(ChooseSource, FirstRunningNonLoopbackWithIpv4) {
    using probekit::platform::IpAddr;
    using probekit::platform::Ipv6Addr;
    using probekit::platform::NetInterface;
    const auto v6 = IpAddr(*Ipv6Addr::parse("fd00::1"));
    // lo is passed over for its loopback flag, down for lacking IFF_RUNNING, and only_v6 for
    // having no IPv4 address.
    const NetInterface lo{"lo", 1, IFF_UP | IFF_RUNNING | IFF_LOOPBACK, {}, {{IpAddr(Ipv4Addr{{127, 0, 0, 1}}), 8}}};
    const NetInterface down{"a0", 2, IFF_UP, {}, {{IpAddr(Ipv4Addr{{10, 0, 0, 1}}), 24}}};
    const NetInterface only_v6{"a1", 3, IFF_UP | IFF_RUNNING, {}, {{v6, 64}}};
    const NetInterface good{"a2",
                            4,
                            IFF_UP | IFF_RUNNING,
                            {},
                            {{v6, 64}, {IpAddr(Ipv4Addr{{10, 0, 2, 7}}), 24}, {IpAddr(Ipv4Addr{{10, 0, 3, 7}}), 24}}};
    // Of good's two IPv4 addresses, the earlier one is expected.
    EXPECT_EQ(choose_source({lo, down, only_v6, good}), (Ipv4Addr{{10, 0, 2, 7}}));
    EXPECT_EQ(choose_source({lo, down, only_v6}), std::nullopt);
    EXPECT_EQ(choose_source({}), std::nullopt);
}

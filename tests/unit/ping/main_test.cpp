#include "ping/main.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace {

TEST(PingStartup, MappedAddressesStandForTheirIpv4Address) {
    using probekit::platform::IpAddr;
    struct Case {
        const char* address;
        const char* target;
    };
    const Case cases[] = {
        {"::ffff:10.77.0.2", "10.77.0.2"},
        {"::ffff:0:0", "0.0.0.0"},
        {"::ffff:ffff:ffff", "255.255.255.255"},
        {"10.77.0.2", "10.77.0.2"},
        {"fd00::ffff:a4d:2", "fd00::ffff:a4d:2"},
        {"::a4d:2", "::a4d:2"},                // IPv4-compatible, not mapped
        {"::fffe:a4d:2", "::fffe:a4d:2"},
        {"64:ff9b::a4d:2", "64:ff9b::a4d:2"},  // a translation prefix is IPv6
    };
    for (const auto& c : cases) {
        const IpAddr target = probekit::ping::unmapped(*IpAddr::parse(c.address));
        EXPECT_EQ(target.to_string(), c.target) << c.address;
        EXPECT_EQ(target.is_v4(), std::string_view(c.target).find(':') == std::string_view::npos) << c.address;
    }
}

}  // namespace

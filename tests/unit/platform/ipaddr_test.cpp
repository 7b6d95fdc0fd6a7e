#include "platform/ipaddr.hpp"

#include <gtest/gtest.h>

using probekit::platform::IpAddr;

struct AddrCase {
    const char* text;
    const char* normalised;  // nullptr: not an address
};

constexpr AddrCase kAddrCases[] = {
    {"192.0.2.1", "192.0.2.1"},
    {"0.0.0.0", "0.0.0.0"},
    {"255.255.255.255", "255.255.255.255"},
    {"01.2.3.4", nullptr},
    {"1.2.3", nullptr},
    {"1.2.3.4.5", nullptr},
    {"256.1.1.1", nullptr},
    {"1.2.3.4 ", nullptr},
    {"::1", "::1"},
    {"::", "::"},
    {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
    {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
    {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
    {"::1.2.3.4", "::102:304"},
    {"fe80::1%eth0", nullptr},
    {"::ffff:1.2.3.04", nullptr},
    {"example.com", nullptr},
    {"", nullptr},
};

TEST(IpAddr, ParsesAndNormalises) {
    for (const auto& c : kAddrCases) {
        auto parsed = IpAddr::parse(c.text);
        if (c.normalised == nullptr) {
            EXPECT_FALSE(parsed.has_value()) << c.text;
        } else {
            ASSERT_TRUE(parsed.has_value()) << c.text;
            EXPECT_EQ(parsed->to_string(), c.normalised) << c.text;
        }
    }
}

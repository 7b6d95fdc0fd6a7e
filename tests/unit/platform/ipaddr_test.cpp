/*
 * Checks IpAddr::parse against a table of accepted and rejected text forms, and the normalised
 * text that to_string gives back. It then checks that mapped_ipv4 answers only for addresses under
 * the ::ffff: mapped prefix.
 */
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

TEST(IpAddr, MappedIpv4OnlyForTheMappedPrefix) {
    struct Case {
        const char* text;
        const char* v4;  // nullptr: not mapped
    };
    constexpr Case cases[] = {
        {"::ffff:192.0.2.1", "192.0.2.1"},
        {"::ffff:0.0.0.0", "0.0.0.0"},
        {"::1.2.3.4", nullptr},             // the old compatible form
        {"::fffe:192.0.2.1", nullptr},
        {"64:ff9b::192.0.2.1", nullptr},    // translated, not mapped
        {"1::ffff:192.0.2.1", nullptr},
    };
    for (const auto& c : cases) {
        auto parsed = IpAddr::parse(c.text);
        // Asserting that each text parses as IPv6 first ensures a nullptr expectation tests
        // mapped_ipv4 itself, not a parse failure.
        ASSERT_TRUE(parsed && parsed->is_v6()) << c.text;
        auto v4 = parsed->v6().mapped_ipv4();
        if (c.v4 == nullptr) {
            EXPECT_FALSE(v4) << c.text;
        } else {
            ASSERT_TRUE(v4) << c.text;
            EXPECT_EQ(v4->to_string(), c.v4) << c.text;
        }
    }
}

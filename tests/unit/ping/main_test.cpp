/*
 * Checks nodeinfo_target, which accepts only IPv6 literals and returns them in lowercase
 * compressed form. It refuses IPv4-mapped addresses, IPv4 literals, host names, the empty string
 * and scoped addresses, each with the error "<host>: Address family for hostname not supported".
 * IPv4-compatible addresses and the 64:ff9b:: translation prefix still count as IPv6.
 */
#include "ping/main.hpp"

#include <gtest/gtest.h>

namespace {

TEST(PingStartup, NodeinfoQueriesOnlyAnIpv6Host) {
    struct Case {
        const char* host;
        const char* target;  // nullptr: refused
    };
    // Refusal is keyed to the ::ffff: mapped form in any letter case; the neighbouring ::fffe:
    // prefix is accepted.
    const Case cases[] = {
        {"fd00::ffff:a4d:2", "fd00::ffff:a4d:2"},
        {"FD00:2::2", "fd00:2::2"},
        {"::1", "::1"},
        {"::a4d:2", "::a4d:2"},                // IPv4-compatible, not mapped
        {"::fffe:a4d:2", "::fffe:a4d:2"},
        {"64:ff9b::a4d:2", "64:ff9b::a4d:2"},  // a translation prefix is IPv6
        // A mapped address names an IPv4 host, like an IPv4 literal.
        {"::ffff:10.77.0.2", nullptr},
        {"::FFFF:a4d:2", nullptr},
        {"::ffff:0:0", nullptr},
        {"::ffff:ffff:ffff", nullptr},
        {"10.77.0.2", nullptr},
        {"bee.test", nullptr},
        {"", nullptr},
        {"fe80::1%lo", nullptr},
    };
    for (const auto& c : cases) {
        const auto target = probekit::ping::nodeinfo_target(c.host);
        if (c.target) {
            ASSERT_TRUE(target.has_value()) << c.host;
            EXPECT_EQ(target->to_string(), c.target) << c.host;
        } else {
            ASSERT_FALSE(target.has_value()) << c.host;
            EXPECT_EQ(target.error().message(), std::string(c.host) + ": Address family for hostname not supported");
        }
    }
}

}  // namespace

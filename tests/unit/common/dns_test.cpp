/*
 * Tests the resolver entry points on inputs that need no network query. resolve_ipv4_addr must
 * accept dotted IPv4 literals, returning their display text with the parsed address. It must
 * reject every IPv6 form, the IPv4-mapped one included, with a single-entry error chain.
 * reverse_dns_lookup must reject text that isn't an address, and lookup_host must return one entry
 * per address text, with its scope ID.
 */
#include "common/dns.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dns = probekit::common::dns;
using probekit::platform::Ipv4Addr;

// Only literals here: a host name would query the machine's resolver.
TEST(ResolveIpv4Addr, Literals) {
    struct Case {
        const char* target;
        // A null display means the target must fail with the given error text.
        const char* display;  // nullptr: error
        const char* error;
    };
    constexpr Case cases[] = {
        {"192.0.2.1", "192.0.2.1", nullptr},
        {"0.0.0.0", "0.0.0.0", nullptr},
        {"::1", nullptr, "Invalid IPv4 address: ::1"},
        {"0:0::1", nullptr, "Invalid IPv4 address: 0:0::1"},
        {"::ffff:192.0.2.1", nullptr, "Invalid IPv4 address: ::ffff:192.0.2.1"},
    };
    for (const auto& c : cases) {
        auto r = dns::resolve_ipv4_addr(c.target);
        if (c.display != nullptr) {
            ASSERT_TRUE(r.has_value()) << c.target;
            EXPECT_EQ(r->first, c.display);
            // On success the list holds exactly the parsed literal.
            EXPECT_EQ(r->second, std::vector<Ipv4Addr>{*Ipv4Addr::parse(c.display)});
        } else {
            ASSERT_FALSE(r.has_value()) << c.target;
            EXPECT_EQ(r.error().message(), c.error);
            // The error carries no nested cause.
            EXPECT_EQ(r.error().chain().size(), 1u);
        }
    }
}

TEST(ReverseDnsLookup, RejectsTextThatIsNoAddress) {
    // The rejected texts are the empty string, a host name, three octets, an octet with a leading
    // zero, a scoped IPv6 address and a leading space. Each gets the same message.
    for (const char* text : {"", "example.test", "192.0.2", "192.0.2.01", "fe80::1%lo", " 192.0.2.1"}) {
        auto r = dns::reverse_dns_lookup(text);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error().message(), "Invalid IP address") << text;
    }
}


// Address texts only: the system library answers them without a query.
TEST(LookupHost, AddressTextsWithTheirScope) {
    struct Case {
        const char* name;
        const char* address;
        std::uint32_t scope;
    };
    // The "%1" suffix becomes scope ID 1 and is not part of the returned address. The IPv4-mapped
    // text stays an IPv6 address.
    const Case cases[] = {
        {"192.0.2.1", "192.0.2.1", 0},
        {"2001:db8::1", "2001:db8::1", 0},
        {"fe80::1%1", "fe80::1", 1},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = dns::lookup_host(c.name);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        ASSERT_EQ(r->size(), 1u);
        EXPECT_EQ(r->front().ip, *probekit::platform::IpAddr::parse(c.address));
        EXPECT_EQ(r->front().scope_id, c.scope);
        // Every entry comes back with port 80.
        EXPECT_EQ(r->front().port, 80);
    }
}

/*
 * Tests the helpers that turn destination text into an address. literal_destination parses address
 * text under the -4 and -6 flags. choose_address and choose_looked_up pick from resolved address
 * lists. split_zone, zone_interface and default_link_local_interface resolve a zone suffix against
 * an interface list. literal_destination answers in two layers: an outer optional that is empty
 * when the text is not a literal, wrapping a result that holds either the address or the family
 * error. The Literals loop checks both layers.
 */
#include "hopscan/destination.hpp"

#include <net/if.h>

#include <gtest/gtest.h>

using namespace probekit::hopscan;
using probekit::platform::IpAddr;
using probekit::platform::IpNetwork;
using probekit::platform::NetInterface;

namespace {

// Dereferences the parse with no check, so it is only given literals that parse.
IpAddr ip(const char* text) { return *IpAddr::parse(text); }

}  // namespace

TEST(HopDestination, Literals) {
    struct Case {
        const char* text;
        bool v4, v6;
        std::optional<std::string> address;  // nullopt: not a literal
        // An empty error means the case expects an address; any other text is the expected refusal
        // message.
        std::string error = "";
    };
    const Case cases[] = {
        {"192.0.2.1", false, false, "192.0.2.1"},
        {"2001:db8::1", false, true, "2001:db8::1"},
        {"2001:db8::1", true, false, "", "IPv6 address specified but -4 option used"},
        {"2001:db8::1", true, true, "", "IPv6 address specified but -4 option used"},
        {"192.0.2.1", false, true, "", "IPv4 address specified but -6 option used"},
        {"192.0.2.1", true, true, "", "IPv4 address specified but -6 option used"},
        {"fe80::1%a0", false, false, "fe80::1"},
        {"fe80::1%a0", true, false, "", "IPv6 address specified but -4 option used"},
        // A mapped address is the IPv4 address it maps, family checks too.
        {"::ffff:10.77.0.2", false, false, "10.77.0.2"},
        {"::ffff:10.77.0.2", true, false, "10.77.0.2"},
        {"::ffff:10.77.0.2", false, true, "", "IPv4 address specified but -6 option used"},
        // A zone changes nothing: -6 refuses it, without -6 the trace maps it.
        {"::ffff:10.77.0.2%a0", false, true, "", "IPv4 address specified but -6 option used"},
        {"::ffff:10.77.0.2%a0", false, false, "::ffff:10.77.0.2"},
        {"::fffe:10.77.0.2", false, false, "::fffe:a4d:2"},
        {"::10.77.0.2", false, false, "::a4d:2"},
        {"192.0.2.1%a0", false, false, std::nullopt},
        {"b.test", false, false, std::nullopt},
        {"", false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = literal_destination(c.text, c.v4, c.v6);
        // The outer layer must match: an address is expected only for texts the table treats as
        // literals.
        ASSERT_EQ(r.has_value(), c.address.has_value());
        // A non-literal case ends here, since there is no inner result to check.
        if (!r) continue;
        if (c.error.empty()) {
            ASSERT_TRUE(r->has_value());
            EXPECT_EQ((*r)->to_string(), *c.address);
        } else {
            ASSERT_FALSE(r->has_value());
            EXPECT_EQ(r->error().message(), c.error);
        }
    }
}

// With no flag or with -4 alone, the first IPv4 address wins; with -6 the first IPv6 address wins.
// If the list lacks the preferred family, the first address of the other family is taken, so only4
// under -6 still gives 192.0.2.1.
TEST(HopDestination, FamilyChoice) {
    const std::vector<IpAddr> mixed = {ip("192.0.2.1"), ip("2001:db8::1"), ip("192.0.2.2"), ip("2001:db8::2")};
    const std::vector<IpAddr> only4 = {ip("192.0.2.1"), ip("192.0.2.2")};
    const std::vector<IpAddr> only6 = {ip("2001:db8::1")};
    struct Case {
        const std::vector<IpAddr>* list;
        bool v4, v6;
        const char* chosen;
    };
    const Case cases[] = {
        {&mixed, false, false, "192.0.2.1"}, {&mixed, false, true, "2001:db8::1"}, {&mixed, true, false, "192.0.2.1"},
        {&mixed, true, true, "2001:db8::1"}, {&only4, false, true, "192.0.2.1"},   {&only6, true, false, "2001:db8::1"},
    };
    // Dereferences the choice, so every case in the table must yield an address; only the empty
    // list below yields none.
    for (const auto& c : cases) EXPECT_EQ(choose_address(*c.list, c.v4, c.v6)->to_string(), c.chosen);
    EXPECT_FALSE(choose_address({}, false, true));
}

// Unlike choose_address, a mapped address is refused under -6 even when an IPv6 address follows
// it. An empty list becomes an error that names the looked-up host.
TEST(HopDestination, LookedUpChoice) {
    const std::vector<IpAddr> mapped = {ip("::ffff:10.77.0.2")};
    const std::vector<IpAddr> mapped_then_6 = {ip("::ffff:10.77.0.2"), ip("2001:db8::1")};
    const std::vector<IpAddr> v4_then_mapped = {ip("10.77.0.3"), ip("::ffff:10.77.0.2")};
    struct Case {
        const std::vector<IpAddr>* list;
        bool v4, v6;
        const char* chosen;
        // Empty means the choice must succeed.
        std::string_view error = "";
    };
    // The empty list exercises the unresolved-host error.
    const std::vector<IpAddr> none;
    const Case cases[] = {
        // Under -6 a mapped choice is an IPv4 address: refused as the literal is.
        {&mapped, false, true, "", "IPv4 address specified but -6 option used"},
        {&mapped, true, true, "", "IPv4 address specified but -6 option used"},
        {&mapped_then_6, false, true, "", "IPv4 address specified but -6 option used"},
        {&v4_then_mapped, false, true, "", "IPv4 address specified but -6 option used"},
        // Otherwise it is taken; the run traces the IPv4 address it maps.
        {&mapped, false, false, "::ffff:10.77.0.2"},
        {&mapped, true, false, "::ffff:10.77.0.2"},
        {&v4_then_mapped, true, false, "10.77.0.3"},
        {&none, false, true, "", "Unable to resolve destination: b.test"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chosen);
        // The host name only shows in the message returned for an empty list.
        auto r = choose_looked_up(*c.list, c.v4, c.v6, "b.test");
        ASSERT_EQ(r.has_value(), c.error.empty());
        if (r)
            EXPECT_EQ(r->to_string(), c.chosen);
        else
            EXPECT_EQ(r.error().message(), c.error);
    }
}

// lo is loopback and down0 is not up, so a0 and b0 are the up, non-loopback interfaces with a
// link-local address; a0 comes first.
TEST(HopDestination, ZoneInterfaces) {
    const std::vector<NetInterface> list = {
        {"lo", 1, IFF_UP | IFF_LOOPBACK, std::nullopt, {{ip("::1"), 128}}},
        {"down0", 2, 0, std::nullopt, {{ip("fe80::2"), 64}}},
        {"a0", 5, IFF_UP, std::nullopt, {{ip("10.0.0.1"), 24}, {ip("fe80::5"), 64}}},
        {"b0", 7, IFF_UP, std::nullopt, {{ip("fe80::7"), 64}}},
    };
    // Text after '%' is the zone; with no '%' the zone is an empty view.
    EXPECT_EQ(split_zone("fe80::1%a0"), std::make_pair(std::string_view("fe80::1"), std::string_view("a0")));
    EXPECT_EQ(split_zone("fe80::1"), std::make_pair(std::string_view("fe80::1"), std::string_view()));
    EXPECT_EQ((*zone_interface(list, "b0"))->index, 7u);
    // A numeric zone is matched by interface index, so "5" names a0.
    EXPECT_EQ((*zone_interface(list, "5"))->name, "a0");
    // An unknown name gets a message. An unknown index and an empty zone also yield no interface;
    // their messages are not checked.
    EXPECT_EQ(zone_interface(list, "eno1").error().message(), "Unknown interface in destination: eno1");
    EXPECT_FALSE(zone_interface(list, "9").has_value());
    EXPECT_FALSE(zone_interface(list, "").has_value());
    EXPECT_EQ(default_link_local_interface(list)->name, "a0");
    // Without a0 and b0 no interface qualifies, and the result is nullptr.
    EXPECT_EQ(default_link_local_interface({list[0], list[1]}), nullptr);
}

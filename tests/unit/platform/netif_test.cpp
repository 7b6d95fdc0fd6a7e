/*
 * Feeds interfaces_from a hand-built linked list of ifaddrs entries and checks the interfaces it
 * groups them into. EntryList owns the entries, the name strings and the socket addresses, and
 * chains each new entry after the previous one. head() then gives a list shaped like the one
 * getifaddrs returns. The test expects one interface per name in first-seen order, with index and
 * hardware address from the AF_PACKET entry and an address and prefix length per IP entry.
 */
#include "platform/netif.hpp"

#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

using namespace probekit::platform;

// A list of the system's entries, as getifaddrs builds it: each address in a
// structure of its family's whole size.
class EntryList {
public:
    // emplace_back value-initialises the entry, so the newest entry's ifa_next is null and ends
    // the list. The entry before it is then pointed at the new one. Address and mask pointers must
    // come from this list's own containers so they stay valid.
    void add(const char* name, unsigned flags, const sockaddr* address, const sockaddr* mask) {
        ifaddrs& e = entries_.emplace_back();
        names_.emplace_back(name);
        e.ifa_name = names_.back().data();
        e.ifa_flags = flags;
        e.ifa_addr = const_cast<sockaddr*>(address);
        e.ifa_netmask = const_cast<sockaddr*>(mask);
        if (entries_.size() > 1) entries_[entries_.size() - 2].ifa_next = &e;
    }
    // The parsed address is dereferenced without a check, so the text must be a valid IPv4
    // address. v6 has the same precondition for IPv6.
    const sockaddr* v4(const char* text) {
        sockaddr_in& sin = v4_.emplace_back();
        sin.sin_family = AF_INET;
        sin.sin_addr = Ipv4Addr::parse(text)->to_in_addr();
        return reinterpret_cast<const sockaddr*>(&sin);
    }
    const sockaddr* v6(const char* text) {
        sockaddr_in6& sin6 = v6_.emplace_back();
        sin6.sin6_family = AF_INET6;
        sin6.sin6_addr = Ipv6Addr::parse(text)->to_in6_addr();
        return reinterpret_cast<const sockaddr*>(&sin6);
    }
    // sll_halen holds the hardware address length. An empty vector gives length 0, which the test
    // expects to read as no MAC.
    const sockaddr* link(int index, std::vector<std::uint8_t> hw) {
        sockaddr_ll& ll = ll_.emplace_back();
        ll.sll_family = AF_PACKET;
        ll.sll_ifindex = index;
        ll.sll_halen = static_cast<unsigned char>(hw.size());
        if (!hw.empty()) std::memcpy(ll.sll_addr, hw.data(), hw.size());
        return reinterpret_cast<const sockaddr*>(&ll);
    }
    const ifaddrs* head() const { return entries_.empty() ? nullptr : &entries_.front(); }

private:
    // Deques: what was handed out keeps its place.
    std::deque<ifaddrs> entries_;
    std::deque<std::string> names_;
    std::deque<sockaddr_in> v4_;
    std::deque<sockaddr_in6> v6_;
    std::deque<sockaddr_ll> ll_;
};

TEST(InterfacesFrom, AddressesPrefixesAndLinkLayer) {
    EntryList list;
    list.add("eth0", IFF_UP, list.link(3, {2, 0, 0, 0, 0, 7}), nullptr);
    list.add("eth0", IFF_UP, list.v4("192.0.2.5"), list.v4("255.255.255.0"));
    list.add("eth0", IFF_UP, list.v6("fe80::1"), list.v6("ffff:ffff:ffff:ffff::"));
    list.add("eth0", IFF_UP, list.v6("2001:db8::5"), list.v6("ffff:ffff:ffff:ff80::"));
    list.add("tun0", 0, list.link(9, {}), nullptr);
    list.add("tun0", 0, list.v4("10.9.0.1"), list.v4("255.255.255.255"));
    list.add("tun0", 0, list.v4("10.9.0.2"), nullptr);
    // An entry with no address still yields an interface, with no networks.
    list.add("lo", IFF_UP, nullptr, nullptr);

    // The callback answers 42 for any name, so an index of 42 shows the callback was used. The
    // other interfaces take their index from the link-layer entry instead.
    const auto got = interfaces_from(list.head(), [](const char*) { return 42u; });
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].name, "eth0");
    EXPECT_EQ(got[0].index, 3u);
    EXPECT_EQ(got[0].mac, (HardwareAddr{2, 0, 0, 0, 0, 7}));
    ASSERT_EQ(got[0].networks.size(), 3u);
    EXPECT_EQ(got[0].networks[0].address, *IpAddr::parse("192.0.2.5"));
    EXPECT_EQ(got[0].networks[0].prefix, 24);
    EXPECT_EQ(got[0].networks[1].address, *IpAddr::parse("fe80::1"));
    EXPECT_EQ(got[0].networks[1].prefix, 64);
    EXPECT_EQ(got[0].networks[2].prefix, 57);

    EXPECT_EQ(got[1].name, "tun0");
    EXPECT_EQ(got[1].index, 9u);
    EXPECT_FALSE(got[1].mac.has_value());
    ASSERT_EQ(got[1].networks.size(), 2u);
    EXPECT_EQ(got[1].networks[0].prefix, 32);
    EXPECT_EQ(got[1].networks[1].prefix, 0);  // no mask given

    EXPECT_EQ(got[2].name, "lo");
    EXPECT_EQ(got[2].index, 42u);  // from the name when no link-layer entry says
    EXPECT_TRUE(got[2].networks.empty());
}

}  // namespace

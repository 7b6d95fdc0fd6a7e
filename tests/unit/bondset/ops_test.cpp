/*
 * Drives the bonding operations (enslave, release, change of active slave), the link getters, the
 * report printer and the ABI reader against a fake kernel. Bench hands the fake to a
 * NetworkInterface, captures its text in a memory stream and replaces sysfs writes with a callback
 * that records each path and text and can be told to fail. Tests confirm bond0 as master, may make
 * the nth occurrence of one named request fail with an errno, then compare the returned message,
 * printed text, recorded writes and the fake's final link state. The ABI value given to the
 * interface decides which steps enslave and release take.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fake_kernel.hpp"
#include "test_support.hpp"
#include "tools/bondset/bonding.hpp"
#include "tools/bondset/network.hpp"

namespace {

using namespace probekit::test_support;
namespace bs = probekit::tools::bondset;
using bs::network::NetworkInterface;

// IFF_UP 0x1, IFF_BROADCAST 0x2, IFF_RUNNING 0x40 and IFF_MULTICAST 0x1000 combine to 0x1043, the
// value reports print as "1043".
constexpr std::uint32_t kUp = IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST;
// The link-local address fe80::1, used to show which IPv6 addresses survive address clearing.
const Bytes kV6{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// bond0 is the master. eth1 has MTU 9000 and two IPv4 addresses, so enslaving it must clear and
// realign. eth2 is bare, eth3 is already a slave and tun0 has no hardware address. The master MAC
// is a parameter because a zero MAC changes what the older ABIs do.
std::vector<FakeLink> topology(Bytes master_mac) {
    return {
        {"bond0", 10, kUp | IFF_MASTER, 1500, std::move(master_mac), 1,
         {{AF_INET, 24, {192, 168, 0, 1}}, {AF_INET6, 64, kV6}, {AF_INET, 32, {172, 16, 0, 9}}}, {}, true},
        {"eth1", 21, kUp, 9000, {0x52, 0x54, 0, 0xab, 0xcd, 0xef}, 1,
         {{AF_INET, 24, {10, 0, 0, 1}}, {AF_INET6, 64, kV6}, {AF_INET, 16, {10, 0, 0, 2}}}, {}, true},
        {"eth2", 22, kUp, 1500, {0x52, 0x54, 0, 0, 0, 2}, 1, {}, {}, true},
        {"eth3", 23, kUp | IFF_SLAVE, 1500, {2, 0, 0, 0, 0, 1}, 1, {}, {}, true},
        {"tun0", 30, kUp, 1480, {}, 65534, {}, {}, true},
    };
}

struct Bench {
    // Non-owning; the fake belongs to iface, so this pointer is valid only while iface lives.
    FakeKernel* kernel;
    std::unique_ptr<NetworkInterface> iface;
    // Path and text of every sysfs write, in call order, including writes the callback then fails.
    std::vector<std::pair<std::string, std::string>> writes;
    // Maps a sysfs path to the errno its write returns; paths not listed succeed.
    std::map<std::string, int> write_fails;
    // Filled in by open_memstream and refreshed on each flush or close; freed in the destructor.
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* out;

    // The write callback captures this, so a Bench must stay where it was built and never be
    // copied or moved.
    Bench(std::int32_t abi, bool verbose, Bytes master_mac = {2, 0, 0, 0, 0, 1}) {
        auto k = std::make_unique<FakeKernel>();
        k->links = topology(std::move(master_mac));
        kernel = k.get();
        out = open_memstream(&buf, &len);
        iface = std::make_unique<NetworkInterface>(std::move(k), abi, verbose, out,
                                                   [this](const std::string& p, std::string_view c) {
                                                       writes.emplace_back(p, std::string(c));
                                                       if (auto it = write_fails.find(p); it != write_fails.end())
                                                           return std::expected<void, int>(std::unexpected(it->second));
                                                       return std::expected<void, int>();
                                                   });
    }
    ~Bench() {
        // The stream is closed before its buffer is freed because the stream may still write into
        // buf until fclose.
        std::fclose(out);
        std::free(buf);
    }
    std::string text() {
        // Flushing updates buf and len to cover everything printed so far; len excludes the
        // trailing NUL.
        std::fflush(out);
        return std::string(buf, len);
    }
    // Looks bond0 up once, then resets the fake's log so the log and the occurrence counts used by
    // the failure cases start with the operation under test.
    bs::bonding::ConfirmedMaster master() {
        auto link = iface->get_link_info("bond0");
        kernel->reset_log();
        return *bs::bonding::ConfirmedMaster::from_link("bond0", link->view());
    }
    // Lists only the IPv4 addresses, in the fake's order, as "a.b.c.d/prefix", so IPv6 entries
    // never affect these comparisons.
    std::vector<std::string> v4_of(const std::string& name) {
        std::vector<std::string> v4;
        for (const auto& a : kernel->by_name(name)->addrs)
            if (a.family == AF_INET) v4.push_back(addr_text(a.address) + "/" + std::to_string(a.prefix));
        return v4;
    }
};

// ABI 2: the slave is taken down, its IPv4 addresses are deleted, its MTU drops from 9000 to
// bond0's 1500, both MACs are only reported, and one write of "+eth1" adds it.
TEST(BondsetEnslave, CurrentDriverWithMasterAddress) {
    Bench b(2, true);
    auto m = b.master();
    ASSERT_TRUE(bs::bonding::enslave(*b.iface, m, "eth1"));
    EXPECT_EQ(b.text(),
              "Interface 'eth1': Disabled\n"
              "Interface 'eth1': Address cleared\n"
              "Interface 'bond0': MTU is 1500\n"
              "Interface 'eth1': MTU is 9000\n"
              "Interface 'eth1': MTU set to 1500\n"
              "Interface 'bond0': MAC address is 02:00:00:00:00:01\n"
              "Interface 'eth1': MAC address is 52:54:00:AB:CD:EF\n"
              "Master interface 'bond0': Successfully added slave interface 'eth1'\n");
    auto* eth1 = b.kernel->by_name("eth1");
    EXPECT_EQ(eth1->flags & IFF_UP, 0u);
    EXPECT_EQ(eth1->mtu, 1500u);
    EXPECT_TRUE(b.v4_of("eth1").empty());
    ASSERT_EQ(eth1->addrs.size(), 1u) << "the IPv6 address stays";
    EXPECT_EQ(eth1->mac, (Bytes{0x52, 0x54, 0, 0xab, 0xcd, 0xef}));
    EXPECT_EQ(b.writes, (decltype(b.writes){{"/sys/class/net/bond0/bonding/slaves", "+eth1"}}));
    // master_hwaddr_set ends up true here although no MAC request was made.
    EXPECT_TRUE(b.iface->master_hwaddr_set);
    // Deleted in dump order.
    std::vector<std::string> deletes;
    for (const auto& e : b.kernel->log)
        if (e.starts_with("delete")) deletes.push_back(e);
    EXPECT_EQ(deletes, (std::vector<std::string>{"delete eth1 10.0.0.1", "delete eth1 10.0.0.2"}));
}

// ABI 0 with a zero master MAC. eth1 gets bond0's IPv4 addresses and stays down, while bond0 is
// taken down, given eth1's MAC and brought up. eth2 gets the same addresses, keeps its MTU without
// a set request, takes bond0's new MAC and is brought up.
TEST(BondsetEnslave, OldDriverCopiesAddressesAndMasterTakesFirstSlaveAddress) {
    Bench b(0, true, Bytes(6, 0));
    auto m = b.master();
    ASSERT_TRUE(bs::bonding::enslave(*b.iface, m, "eth1"));
    ASSERT_TRUE(bs::bonding::enslave(*b.iface, m, "eth2"));
    EXPECT_EQ(b.text(),
              "Interface 'eth1': Disabled\n"
              "Interface 'eth1': Address cleared\n"
              "Interface 'eth1': Set IP address to 192.168.0.1\n"
              "Interface 'eth1': Set IP address to 172.16.0.9\n"
              "Interface 'bond0': MTU is 1500\n"
              "Interface 'eth1': MTU is 9000\n"
              "Interface 'eth1': MTU set to 1500\n"
              "Interface 'bond0': MAC address is 00:00:00:00:00:00\n"
              "Interface 'eth1': MAC address is 52:54:00:AB:CD:EF\n"
              "Interface 'bond0': Disabled\n"
              "Interface 'bond0': MAC address set to 52:54:00:AB:CD:EF\n"
              "Interface 'bond0': Enabled\n"
              "Master interface 'bond0': Successfully added slave interface 'eth1'\n"
              "Interface 'eth2': Disabled\n"
              "Interface 'eth2': Address cleared\n"
              "Interface 'eth2': Set IP address to 192.168.0.1\n"
              "Interface 'eth2': Set IP address to 172.16.0.9\n"
              "Interface 'bond0': MTU is 1500\n"
              "Interface 'eth2': MTU is 1500\n"
              "Interface 'bond0': MAC address is 52:54:00:AB:CD:EF\n"
              "Interface 'eth2': MAC address is 52:54:00:00:00:02\n"
              "Interface 'eth2': MAC address set to 52:54:00:AB:CD:EF\n"
              "Interface 'eth2': Enabled\n"
              "Master interface 'bond0': Successfully added slave interface 'eth2'\n");
    EXPECT_EQ(b.v4_of("eth1"), (std::vector<std::string>{"192.168.0.1/24", "172.16.0.9/32"}));
    EXPECT_EQ(b.kernel->by_name("eth1")->flags & IFF_UP, 0u) << "the first slave stays down";
    EXPECT_NE(b.kernel->by_name("eth2")->flags & IFF_UP, 0u);
    // The broadcast address travels with the add request; see the request tests.
    EXPECT_NE(std::find(b.kernel->log.begin(), b.kernel->log.end(), "add eth1 172.16.0.9/32"), b.kernel->log.end());
}

// ABI 1 with verbose off prints nothing. bond0 is never taken down or up, yet it ends with the
// first slave eth2's MAC. The second slave eth1 gets no MAC request, but still ends with bond0's
// IPv4 addresses in place of its own.
TEST(BondsetEnslave, AbiOneNeitherTouchesSlaveAddressNorTakesMasterDown) {
    Bench b(1, false, Bytes(6, 0));
    auto m = b.master();
    ASSERT_TRUE(bs::bonding::enslave(*b.iface, m, "eth2"));
    ASSERT_TRUE(bs::bonding::enslave(*b.iface, m, "eth1"));
    EXPECT_EQ(b.text(), "");
    for (const auto& e : b.kernel->log) {
        EXPECT_NE(e, "set_link bond0 down");
        EXPECT_NE(e, "set_link bond0 up");
        EXPECT_FALSE(e.starts_with("set_link eth1 mac")) << e;
    }
    EXPECT_EQ(b.kernel->by_name("bond0")->mac, (Bytes{0x52, 0x54, 0, 0, 0, 2}));
    EXPECT_EQ(b.v4_of("eth1"), (std::vector<std::string>{"192.168.0.1/24", "172.16.0.9/32"}));
}

// One injected failure: the ABI and master MAC to build with, the request as the fake logs it,
// which occurrence fails, and the message expected back.
struct FailCase {
    const char* label;
    std::int32_t abi;
    Bytes master_mac;
    std::string request;
    // Counts from 1 among the requests made after master(); for example, 4 with "get_link eth1"
    // fails the fourth lookup of eth1.
    int nth;
    std::string text;
};

// Each case fails one request with EIO and expects that step's own message, no sysfs write and no
// success line. The lookups of eth1 at occurrences 1, 4 and 6 are its flags, MTU and MAC reads,
// and bond0's at 1 and 2 are its MTU and MAC reads. "clear half-way" fails the second delete after
// the first succeeded.
TEST(BondsetEnslave, EveryStepFailsWithItsText) {
    const Bytes mac{2, 0, 0, 0, 0, 1};
    const Bytes zero(6, 0);
    const FailCase cases[] = {
        {"flags", 2, mac, "get_link eth1", 1, "Slave interface 'eth1' not found"},
        {"down", 2, mac, "set_link eth1 down", 1, "Slave interface 'eth1': Failed to disable interface"},
        {"clear", 2, mac, "dump_addresses eth1", 1, "Slave interface 'eth1': Failed to clear address"},
        {"clear half-way", 2, mac, "delete eth1 10.0.0.2", 1, "Slave interface 'eth1': Failed to clear address"},
        {"copy dump", 1, mac, "dump_addresses bond0", 1, "Slave interface 'eth1': Failed to set address"},
        {"copy add", 0, mac, "add eth1 172.16.0.9/32", 1, "Slave interface 'eth1': Failed to set address"},
        {"master mtu", 2, mac, "get_link bond0", 1, "Master interface 'bond0': Failed to get MTU"},
        {"slave mtu", 2, mac, "get_link eth1", 4, "Slave interface 'eth1': Failed to get MTU"},
        {"set mtu", 2, mac, "set_link eth1 mtu 1500", 1, "Slave interface 'eth1': Failed to set MTU"},
        {"master mac", 2, mac, "get_link bond0", 2, "Master interface 'bond0': Failed to get hardware address"},
        {"slave mac", 2, mac, "get_link eth1", 6, "Slave interface 'eth1': Failed to get hardware address"},
        {"slave takes mac", 0, mac, "set_link eth1 mac 02:00:00:00:00:01", 1,
         "Slave interface 'eth1': Failed to set hardware address"},
        {"slave up", 0, mac, "set_link eth1 up", 1, "Slave interface 'eth1': Failed to enable interface"},
        {"master down", 0, zero, "set_link bond0 down", 1, "Master interface 'bond0': Failed to disable interface"},
        {"master mac set", 1, zero, "set_link bond0 mac 52:54:00:ab:cd:ef", 1,
         "Master interface 'bond0': Failed to set hardware address"},
        {"master up", 0, zero, "set_link bond0 up", 1, "Master interface 'bond0': Failed to enable interface"},
    };
    for (const auto& c : cases) {
        Bench b(c.abi, true, c.master_mac);
        auto m = b.master();
        // The fake's failure table is keyed by request text and occurrence.
        b.kernel->fail[{c.request, c.nth}] = EIO;
        auto r = bs::bonding::enslave(*b.iface, m, "eth1");
        ASSERT_FALSE(r) << c.label;
        EXPECT_EQ(r.error().message, c.text) << c.label;
        EXPECT_TRUE(b.writes.empty()) << c.label;
        EXPECT_EQ(b.text().find("Successfully"), std::string::npos) << c.label;
    }
    // A slave that reports an empty MAC fails with the same message as a failed hardware-address
    // request.
    Bench tunnel(2, false);
    tunnel.kernel->by_name("eth1")->mac.clear();
    auto m = tunnel.master();
    EXPECT_EQ(bs::bonding::enslave(*tunnel.iface, m, "eth1").error().message,
              "Slave interface 'eth1': Failed to get hardware address");
    // A refused sysfs write becomes BondError::other, with the strerror text of the errno (EINVAL,
    // 22) appended to the step's message.
    Bench refused(2, false);
    auto m2 = refused.master();
    refused.write_fails["/sys/class/net/bond0/bonding/slaves"] = EINVAL;
    EXPECT_EQ(bs::bonding::enslave(*refused.iface, m2, "eth2").error(),
              bs::network::BondError::other("Master interface 'bond0': Failed to add slave interface 'eth2': Invalid "
                                            "argument (os error 22)"));
}

TEST(BondsetRelease, StepsTextsAndAbiRule) {
    // ABI 2 leaves eth3 up: it only resets the MTU to 1500 and writes "-eth3".
    Bench current(2, true);
    auto m = current.master();
    ASSERT_TRUE(bs::bonding::release(*current.iface, m, "eth3"));
    EXPECT_EQ(current.text(),
              "Interface 'eth3': MTU set to 1500\n"
              "Master interface 'bond0': Successfully released slave interface 'eth3'\n");
    EXPECT_NE(current.kernel->by_name("eth3")->flags & IFF_UP, 0u);
    EXPECT_EQ(current.writes, (decltype(current.writes){{"/sys/class/net/bond0/bonding/slaves", "-eth3"}}));

    // ABI 0 first takes the slave down, then resets the MTU.
    Bench old(0, true);
    auto m0 = old.master();
    ASSERT_TRUE(bs::bonding::release(*old.iface, m0, "eth3"));
    EXPECT_EQ(old.text(),
              "Interface 'eth3': Disabled\n"
              "Interface 'eth3': MTU set to 1500\n"
              "Master interface 'bond0': Successfully released slave interface 'eth3'\n");

    // The "down" case needs ABI 0, since only that ABI sends the disable request during release.
    const FailCase cases[] = {
        {"lookup", 2, {}, "get_link eth3", 1, "Slave interface 'eth3' not found"},
        {"down", 0, {}, "set_link eth3 down", 1, "Slave interface 'eth3': Failed to disable interface"},
        {"mtu", 2, {}, "set_link eth3 mtu 1500", 1, "Slave interface 'eth3': Failed to set default MTU"},
    };
    for (const auto& c : cases) {
        Bench b(c.abi, false);
        auto mm = b.master();
        b.kernel->fail[{c.request, c.nth}] = EIO;
        auto r = bs::bonding::release(*b.iface, mm, "eth3");
        ASSERT_FALSE(r) << c.label;
        EXPECT_EQ(r.error().message, c.text) << c.label;
    }
    // eth2 lacks IFF_SLAVE, so release refuses with invalid_input before any sysfs write.
    Bench not_slave(2, false);
    auto m3 = not_slave.master();
    EXPECT_EQ(bs::bonding::release(*not_slave.iface, m3, "eth2").error(),
              bs::network::BondError::invalid_input(
                  "Invalid operation: Specified slave interface 'eth2' is not a slave device"));
    EXPECT_TRUE(not_slave.writes.empty());
}

TEST(BondsetChangeActive, StepsAndTexts) {
    Bench ok(2, true);
    auto m = ok.master();
    ASSERT_TRUE(bs::bonding::change_active(*ok.iface, m, "eth3"));
    EXPECT_EQ(ok.text(), "Master interface 'bond0': Active slave interface changed to 'eth3'\n");
    EXPECT_EQ(ok.writes, (decltype(ok.writes){{"/sys/class/net/bond0/bonding/active_slave", "eth3"}}));
    // After bond0, eth3 is looked up twice: first to find it, then to read its flags, which is why
    // the "flags" case fails occurrence 2.
    EXPECT_EQ(ok.kernel->log, (std::vector<std::string>{"get_link bond0", "get_link eth3", "get_link eth3"}));

    const FailCase cases[] = {
        {"master", 2, {}, "get_link bond0", 1, "Master interface 'bond0' not found"},
        {"slave", 2, {}, "get_link eth3", 1, "Slave interface 'eth3' not found"},
        {"flags", 2, {}, "get_link eth3", 2, "Failed to get flags of slave interface 'eth3'"},
    };
    for (const auto& c : cases) {
        Bench b(c.abi, false);
        auto mm = b.master();
        // ENODEV instead of EIO; the expected messages below do not include the errno text.
        b.kernel->fail[{c.request, c.nth}] = ENODEV;
        auto r = bs::bonding::change_active(*b.iface, mm, "eth3");
        ASSERT_FALSE(r) << c.label;
        EXPECT_EQ(r.error().message, c.text) << c.label;
        EXPECT_TRUE(b.writes.empty()) << c.label;
    }
    Bench refused(2, false);
    auto m2 = refused.master();
    refused.write_fails["/sys/class/net/bond0/bonding/active_slave"] = EINVAL;
    // A refused active_slave write returns just the strerror text, with no interface prefix.
    EXPECT_EQ(bs::bonding::change_active(*refused.iface, m2, "eth3").error().message, "Invalid argument (os error 22)");
}

// Same checks as the string-message version, here comparing NlError values directly.
TEST(BondsetLinkOps, GettersSettersAndProgressLines) {
    Bench b(2, true);
    auto& i = *b.iface;
    EXPECT_EQ(i.get_interface_flags("eth3"), kUp | IFF_SLAVE);
    EXPECT_EQ(i.get_link_index("eth2"), 22u);
    EXPECT_EQ(i.get_interface_mac("tun0").error(), bs::network::NlError::no_hardware_address());
    b.kernel->by_name("tun0")->has_mtu = false;
    EXPECT_EQ(i.get_interface_mtu("tun0").error(), bs::network::NlError::no_answer());
    ASSERT_TRUE(i.set_interface_down("eth3"));
    ASSERT_TRUE(i.set_interface_down("eth3"));
    ASSERT_TRUE(i.set_interface_up("eth3"));
    ASSERT_TRUE(i.set_interface_mac("eth2", {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}));
    EXPECT_EQ(b.text(),
              "Interface 'eth3': Disabled\n"
              "Interface 'eth3': Disabled\n"
              "Interface 'eth3': Enabled\n"
              "Interface 'eth2': MAC address set to AA:BB:CC:DD:EE:FF\n");

    b.kernel->log.clear();
    // set_interface_mtu resolves the name first, so a missing link yields kernel(ENODEV) before
    // any set request is sent.
    EXPECT_EQ(i.set_interface_mtu("nope", 1400).error(), bs::network::NlError::kernel(ENODEV));
    EXPECT_EQ(b.kernel->log, (std::vector<std::string>{"get_link nope"})) << "no set request after a failed lookup";
}

// ---- reports ----

Bytes link_bytes(const FakeLink& l) { return FakeKernel::link_payload(l); }

// Serializes a fake link into the payload the fake kernel would send, parses it back as a LinkView
// and captures the report printed for the given IPv4 octets.
std::string report(const FakeLink& l, bs::network::Ipv4Octets ip) {
    Bytes p = link_bytes(l);
    return capture([&](std::FILE* f) { bs::network::display_interface_with_ip(*probekit::platform::netlink::LinkView::parse(p), ip, f); });
}

// Flags print as hex; octets print as sign-extended chars, so 192 (0xc0) prints as ffffffc0 while
// 10 prints as 0a. tun0 has no MAC and gre0 a four-byte address, so neither gets a
// hardware-address line.
TEST(BondsetReport, LineFormats) {
    EXPECT_EQ(report({"lo", 1, 0x49, 65536, Bytes(6, 0), 772, {}, {}, true}, {127, 0, 0, 1}),
              "The result of SIOCGIFFLAGS on lo is 49.\n"
              "The result of SIOCGIFADDR is 7f.00.00.01.\n"
              "The result of SIOCGIFHWADDR is type 772  00:00:00:00:00:00.\n"
              "The result of SIOCGIFMETRIC is 0\n"
              "The result of SIOCGIFMTU is 65536\n");
    // Carrier lies above the low 16 bits and is not shown.
    EXPECT_EQ(report({"eth0", 2, 0x11043, 1500, {0x52, 0x54, 0, 0xab, 0xcd, 0xef}, 1, {}, {}, true}, {192, 168, 1, 10}),
              "The result of SIOCGIFFLAGS on eth0 is 1043.\n"
              "The result of SIOCGIFADDR is ffffffc0.ffffffa8.01.0a.\n"
              "The result of SIOCGIFHWADDR is type 1  52:54:00:ab:cd:ef.\n"
              "The result of SIOCGIFMETRIC is 0\n"
              "The result of SIOCGIFMTU is 1500\n");
    EXPECT_EQ(report({"tun0", 3, 0x10d1, 1480, {}, 65534, {}, {}, true}, {0, 0, 0, 0}),
              "The result of SIOCGIFFLAGS on tun0 is 10d1.\n"
              "The result of SIOCGIFADDR is 00.00.00.00.\n"
              "The result of SIOCGIFMETRIC is 0\n"
              "The result of SIOCGIFMTU is 1480\n");
    // A four-byte hardware address (an IPv4 tunnel) has no type line; no MTU, no MTU line.
    EXPECT_EQ(report({"gre0", 4, 0x80, 1476, {0, 0, 0, 0}, 778, {}, "\x01none", false}, {127, 0, 0, 1}),
              "The result of SIOCGIFFLAGS on unknown is 80.\n"
              "The result of SIOCGIFADDR is 7f.00.00.01.\n"
              "The result of SIOCGIFMETRIC is 0\n");
    // Octets at and around 0x80.
    std::string octets = report({"x", 5, 0, 1500, {}, 1, {}, {}, true}, {0x7f, 0x80, 0xff, 0x00});
    // 0x7f stays 7f, 0x80 and 0xff sign-extend to ffffff80 and ffffffff, and 0 prints 00.
    EXPECT_NE(octets.find("\nThe result of SIOCGIFADDR is 7f.ffffff80.ffffffff.00.\n"), std::string::npos) << octets;
}

TEST(BondsetReport, DumpUsesLoopbackAddressWhenALookupFails) {
    // Same report as in network_test, but errors are compared as NlError values.
    Bench b(2, false);
    b.kernel->links = {
        {"lo", 1, 0x49, 65536, Bytes(6, 0), 772, {{AF_INET6, 128, kV6}, {AF_INET, 8, {127, 0, 0, 1}}}, {}, true},
        {"eth9", 9, 0x1003, 1500, {0x52, 0, 0, 0, 0, 9}, 1, {{AF_INET6, 64, kV6}}, {}, true},
        {"noname", 7, 0x1003, 1500, {0x52, 0, 0, 0, 0, 7}, 1, {{AF_INET, 24, {10, 9, 9, 9}}}, "\x01none", true},
    };
    ASSERT_TRUE(b.iface->show_interfaces(std::nullopt));
    EXPECT_EQ(b.text(),
              "The result of SIOCGIFFLAGS on lo is 49.\n"
              "The result of SIOCGIFADDR is 7f.00.00.01.\n"
              "The result of SIOCGIFHWADDR is type 772  00:00:00:00:00:00.\n"
              "The result of SIOCGIFMETRIC is 0\n"
              "The result of SIOCGIFMTU is 65536\n"
              "The result of SIOCGIFFLAGS on eth9 is 1003.\n"
              "The result of SIOCGIFADDR is 00.00.00.00.\n"
              "The result of SIOCGIFHWADDR is type 1  52:00:00:00:00:09.\n"
              "The result of SIOCGIFMETRIC is 0\n"
              "The result of SIOCGIFMTU is 1500\n"
              "The result of SIOCGIFFLAGS on unknown is 1003.\n"
              "The result of SIOCGIFADDR is 7f.00.00.01.\n"
              "The result of SIOCGIFHWADDR is type 1  52:00:00:00:00:07.\n"
              "The result of SIOCGIFMETRIC is 0\n"
              "The result of SIOCGIFMTU is 1500\n");
    // The address lookup of lo stops at its first IPv4 address.
    EXPECT_EQ(b.kernel->log, (std::vector<std::string>{"dump_links", "get_link lo", "dump_addresses lo", "get_link eth9",
                                                       "dump_addresses eth9", "get_link unknown"}));
    // Asking for a link that does not exist returns kernel(ENODEV) and prints nothing more.
    EXPECT_EQ(b.iface->show_interfaces("nope").error(), bs::network::NlError::kernel(ENODEV));
}

TEST(BondsetReport, LinkNamesShowControlsAsEscapes) {
    // The kernel takes any byte but "/", ":" and white space in a link name;
    // the address lookup still needs the name as the kernel has it.
    Bench b(2, false);
    // The bytes c2 9b print as the one escape \x9b, next to \x1b and \x7f, while "[2J" passes
    // through unchanged.
    b.kernel->links = {
        {"e\x1b[2J\x7f\xc2\x9b", 3, 0x1003, 1500, {0x52, 0, 0, 0, 0, 3}, 1, {{AF_INET, 24, {10, 1, 2, 3}}}, {}, true},
    };
    const std::string shown =
        "The result of SIOCGIFFLAGS on e\\x1b[2J\\x7f\\x9b is 1003.\n"
        "The result of SIOCGIFADDR is 0a.01.02.03.\n"
        "The result of SIOCGIFHWADDR is type 1  52:00:00:00:00:03.\n"
        "The result of SIOCGIFMETRIC is 0\n"
        "The result of SIOCGIFMTU is 1500\n";
    ASSERT_TRUE(b.iface->show_interfaces(std::nullopt));
    // Selecting by the raw name must find the same link, so the named report repeats the full
    // dump's block.
    ASSERT_TRUE(b.iface->show_interfaces("e\x1b[2J\x7f\xc2\x9b"));
    EXPECT_EQ(b.text(), shown + shown);
}

// ---- the driver's ABI version ----

class AbiDir : public ::testing::Test {
protected:
    std::filesystem::path root;
    void SetUp() override {
        // Per-process, per-test path so runs and tests never share the tree; any leftover is
        // removed before building.
        root = std::filesystem::temp_directory_path() /
               ("pkbond-abi-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root / "sys/class/net");
        std::filesystem::create_directories(root / "sys/module/bonding/parameters");
    }
    void TearDown() override { std::filesystem::remove_all(root); }
    // Its presence is what the reader takes as the bonding driver being loaded.
    void masters() { std::ofstream(root / "sys/class/net/bonding_masters") << "bond0\n"; }
    void parameter(const std::string& text) {
        // Binary mode keeps each case's bytes exact, with no newline translation.
        std::ofstream(root / "sys/module/bonding/parameters/abi_version", std::ios::binary) << text;
    }
};

TEST_F(AbiDir, NoDriverLoaded) {
    // A parameter file alone, without bonding_masters, still yields nullopt.
    parameter("2\n");
    EXPECT_EQ(bs::network::get_bonding_abi_version(root), std::nullopt);
}

TEST_F(AbiDir, UnreadableParameter) {
    // The driver is present without a parameter file, so the reader falls back to 2; a directory
    // in its place falls back the same way.
    masters();
    EXPECT_EQ(bs::network::get_bonding_abi_version(root), 2);
    std::filesystem::create_directory(root / "sys/module/bonding/parameters/abi_version");
    EXPECT_EQ(bs::network::get_bonding_abi_version(root), 2) << "a directory cannot be read as text";
}

TEST_F(AbiDir, ParameterTexts) {
    masters();
    // Only whole decimal int32 text with optional sign and outer white space parses; 2147483648
    // overflows and "0x2" is not decimal, so both give nullopt.
    const std::pair<std::string, std::optional<std::int32_t>> cases[] = {
        {"2\n", 2}, {"  3  ", 3}, {"x", std::nullopt}, {"", std::nullopt}, {"+1", 1}, {"-4\n", -4},
        {"1 2", std::nullopt}, {"2147483647", 2147483647}, {"2147483648", std::nullopt},
        {"-2147483648", -2147483648LL}, {"0x2", std::nullopt}, {"+", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        parameter(text);
        EXPECT_EQ(bs::network::get_bonding_abi_version(root), want) << '"' << text << '"';
    }
}

}  // namespace

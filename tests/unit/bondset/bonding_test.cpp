/*
 * Drives the bonding tool's enslave, release and change-active steps against the in-memory kernel
 * model and checks the exact printed lines, the resulting link state and the control-file writes.
 * Each test builds a fresh bench from a driver ABI number, a verbosity flag and a link set, then
 * takes the confirmed master, whose lookup is cleared from the log, and calls one step. Failure
 * tables inject an errno on the n-th occurrence of one logged request. They check the returned
 * message, that no control file was written and that no success line was printed.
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

// ABI 2 with a nonzero master address: the slave is brought down, its IPv4 addresses are deleted
// and its MTU of 9000 is lowered to the master's 1500. It keeps its own MAC, and the only control
// write is the '+eth1' request.
TEST(BondsetEnslave, CurrentDriverWithMasterAddress) {
    bs::EnslaveState state;
    BondBench b(2, true, bonding_links());
    auto m = b.master();
    ASSERT_TRUE(bs::enslave(*b.iface, state, m, "eth1"));
    EXPECT_EQ(b.out_text(),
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
    EXPECT_EQ(b.writes, (std::vector<Write>{{"/sys/class/net/bond0/bonding/slaves", "+eth1"}}));
    // The test expects the shared state to record that the master already has a hardware address
    // after this call.
    EXPECT_TRUE(state.master_hwaddr_set);
    // Deleted in dump order.
    std::vector<std::string> deletes;
    for (const auto& e : b.kernel->log)
        if (e.starts_with("delete")) deletes.push_back(e);
    EXPECT_EQ(deletes, (std::vector<std::string>{"delete eth1 10.0.0.1", "delete eth1 10.0.0.2"}));
}

// ABI 0 with an all-zero master address: each slave gets copies of the master's two IPv4
// addresses. The first slave's MAC is given to the master between a down and an up of the master,
// and the second slave takes that MAC and is enabled. The same state object carries across both
// calls.
TEST(BondsetEnslave, OldDriverCopiesAddressesAndMasterTakesFirstSlaveAddress) {
    bs::EnslaveState state;
    BondBench b(0, true, bonding_links(Bytes(6, 0)));
    auto m = b.master();
    ASSERT_TRUE(bs::enslave(*b.iface, state, m, "eth1"));
    ASSERT_TRUE(bs::enslave(*b.iface, state, m, "eth2"));
    EXPECT_EQ(b.out_text(),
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

// ABI 1 with verbosity off prints nothing. The master takes the MAC of the first slave enslaved
// (eth2) without being taken down or up. eth1, enslaved second, keeps its MAC but still gets the
// master's IPv4 addresses.
TEST(BondsetEnslave, AbiOneNeitherTouchesSlaveAddressNorTakesMasterDown) {
    bs::EnslaveState state;
    BondBench b(1, false, bonding_links(Bytes(6, 0)));
    auto m = b.master();
    ASSERT_TRUE(bs::enslave(*b.iface, state, m, "eth2"));
    ASSERT_TRUE(bs::enslave(*b.iface, state, m, "eth1"));
    EXPECT_EQ(b.out_text(), "");
    for (const auto& e : b.kernel->log) {
        EXPECT_NE(e, "set_link bond0 down");
        EXPECT_NE(e, "set_link bond0 up");
        EXPECT_FALSE(e.starts_with("set_link eth1 mac")) << e;
    }
    EXPECT_EQ(b.kernel->by_name("bond0")->mac, (Bytes{0x52, 0x54, 0, 0, 0, 2}));
    EXPECT_EQ(b.v4_of("eth1"), (std::vector<std::string>{"192.168.0.1/24", "172.16.0.9/32"}));
}

// One injected failure: request is the log entry to fail, nth is the occurrence of it within the
// call that fails, and text is the expected error message; abi and master_mac pick the path that
// reaches that request.
struct FailCase {
    const char* label;
    std::int32_t abi;
    Bytes master_mac;
    std::string request;
    int nth;
    std::string text;
};

TEST(BondsetEnslave, EveryStepFailsWithItsText) {
    const Bytes mac{2, 0, 0, 0, 0, 1};
    const Bytes zero(6, 0);
    // Occurrences count from the start of the enslave call because master() resets the counters.
    // For example, the lookup is the first 'get_link eth1', the MTU read the fourth and the
    // hardware address read the sixth, while 'get_link bond0' is read once for the MTU and again
    // for the address.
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
        // Verbose is on so that a success line, if one were reached, would show in the output
        // checked below.
        BondBench b(c.abi, true, bonding_links(c.master_mac));
        auto m = b.master();
        b.kernel->fail[{c.request, c.nth}] = EIO;
        bs::EnslaveState state;
        auto r = bs::enslave(*b.iface, state, m, "eth1");
        ASSERT_FALSE(r) << c.label;
        EXPECT_EQ(r.error().message(), c.text) << c.label;
        // Every failure must occur before the slaves control file is written.
        EXPECT_TRUE(b.writes.empty()) << c.label;
        EXPECT_EQ(b.out_text().find("Successfully"), std::string::npos) << c.label;
    }
    // No injected failure here: a link whose message lacks a hardware address attribute fails the
    // MAC read on its own.
    BondBench tunnel(2, false, bonding_links());
    tunnel.kernel->by_name("eth1")->mac.clear();
    auto m = tunnel.master();
    bs::EnslaveState state;
    EXPECT_EQ(bs::enslave(*tunnel.iface, state, m, "eth1").error().message(),
              "Slave interface 'eth1': Failed to get hardware address");
    // A refused control write is reported with the master and slave names followed by the OS error
    // text.
    BondBench refused(2, false, bonding_links());
    auto m2 = refused.master();
    refused.write_fails["/sys/class/net/bond0/bonding/slaves"] = EINVAL;
    bs::EnslaveState refused_state;
    EXPECT_EQ(bs::enslave(*refused.iface, refused_state, m2, "eth2").error().message(),
              "Master interface 'bond0': Failed to add slave interface 'eth2': Invalid argument (os error 22)");
}

// Release of eth3, the link flagged as slave: ABI 2 only resets the MTU and writes '-eth3',
// leaving the link up, while ABI 0 first disables it.
TEST(BondsetRelease, StepsTextsAndAbiRule) {
    BondBench current(2, true, bonding_links());
    auto m = current.master();
    ASSERT_TRUE(bs::release(*current.iface, m, "eth3"));
    EXPECT_EQ(current.out_text(),
              "Interface 'eth3': MTU set to 1500\n"
              "Master interface 'bond0': Successfully released slave interface 'eth3'\n");
    EXPECT_NE(current.kernel->by_name("eth3")->flags & IFF_UP, 0u);
    EXPECT_EQ(current.writes, (std::vector<Write>{{"/sys/class/net/bond0/bonding/slaves", "-eth3"}}));

    BondBench old(0, true, bonding_links());
    auto m0 = old.master();
    ASSERT_TRUE(bs::release(*old.iface, m0, "eth3"));
    EXPECT_EQ(old.out_text(),
              "Interface 'eth3': Disabled\n"
              "Interface 'eth3': MTU set to 1500\n"
              "Master interface 'bond0': Successfully released slave interface 'eth3'\n");

    const FailCase cases[] = {
        {"lookup", 2, {}, "get_link eth3", 1, "Slave interface 'eth3' not found"},
        {"down", 0, {}, "set_link eth3 down", 1, "Slave interface 'eth3': Failed to disable interface"},
        {"mtu", 2, {}, "set_link eth3 mtu 1500", 1, "Slave interface 'eth3': Failed to set default MTU"},
    };
    for (const auto& c : cases) {
        BondBench b(c.abi, false, bonding_links());
        auto mm = b.master();
        b.kernel->fail[{c.request, c.nth}] = EIO;
        auto r = bs::release(*b.iface, mm, "eth3");
        ASSERT_FALSE(r) << c.label;
        EXPECT_EQ(r.error().message(), c.text) << c.label;
    }
    BondBench not_slave(2, false, bonding_links());
    auto m3 = not_slave.master();
    // eth2 lacks the slave flag, so release refuses before writing anything.
    EXPECT_EQ(bs::release(*not_slave.iface, m3, "eth2").error().message(),
              "Invalid operation: Specified slave interface 'eth2' is not a slave device");
    EXPECT_TRUE(not_slave.writes.empty());
}

// A successful change reads the master once and the new slave twice, then writes the slave's name
// to the active_slave control file.
TEST(BondsetChangeActive, StepsAndTexts) {
    BondBench ok(2, true, bonding_links());
    auto m = ok.master();
    ASSERT_TRUE(bs::change_active(*ok.iface, m, "eth3"));
    EXPECT_EQ(ok.out_text(), "Master interface 'bond0': Active slave interface changed to 'eth3'\n");
    EXPECT_EQ(ok.writes, (std::vector<Write>{{"/sys/class/net/bond0/bonding/active_slave", "eth3"}}));
    EXPECT_EQ(ok.kernel->log, (std::vector<std::string>{"get_link bond0", "get_link eth3", "get_link eth3"}));

    const FailCase cases[] = {
        {"master", 2, {}, "get_link bond0", 1, "Master interface 'bond0' not found"},
        {"slave", 2, {}, "get_link eth3", 1, "Slave interface 'eth3' not found"},
        {"flags", 2, {}, "get_link eth3", 2, "Failed to get flags of slave interface 'eth3'"},
    };
    for (const auto& c : cases) {
        BondBench b(c.abi, false, bonding_links());
        auto mm = b.master();
        // The expected texts carry no OS error text, unlike the refused write below.
        b.kernel->fail[{c.request, c.nth}] = ENODEV;
        auto r = bs::change_active(*b.iface, mm, "eth3");
        ASSERT_FALSE(r) << c.label;
        EXPECT_EQ(r.error().message(), c.text) << c.label;
        EXPECT_TRUE(b.writes.empty()) << c.label;
    }
    BondBench refused(2, false, bonding_links());
    auto m2 = refused.master();
    refused.write_fails["/sys/class/net/bond0/bonding/active_slave"] = EINVAL;
    // Unlike enslave, a refused active_slave write is returned as the bare OS error text, without
    // interface names.
    EXPECT_EQ(bs::change_active(*refused.iface, m2, "eth3").error().message(), "Invalid argument (os error 22)");
}

}  // namespace

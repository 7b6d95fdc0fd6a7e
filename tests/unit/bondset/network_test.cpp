/*
 * Exercises the bondset network layer against a scripted fake kernel whose link table the tests
 * rewrite and whose request log they read back. Each bench's interface object writes progress and
 * report lines to a captured stream. The tests compare that text, and the logged requests, with
 * exact expectations, and check errors through their message text. The last group builds a
 * throwaway sysfs-like tree under the temp directory and points the ABI-version reader at it.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fake_kernel.hpp"
#include "tools/bondset/network.hpp"

namespace {

using namespace probekit::test_support;
namespace bs = probekit::tools::bondset;

// ENODEV is errno 19; a failed link lookup by name reports this text.
const std::string kNoDevice = "Kernel { errno: 19, text: \"No such device (os error 19)\" }";

TEST(BondsetLinkOps, GettersSettersAndProgressLines) {
    // The verbose flag is on, so every setter below prints a progress line that out_text()
    // collects.
    BondBench b(2, true, bonding_links());
    auto& i = *b.iface;
    EXPECT_EQ(i.get_interface_flags("eth3"), kLinkUp | IFF_SLAVE);
    EXPECT_EQ(i.get_link_index("eth2"), 22u);
    EXPECT_EQ(i.get_interface_mac("tun0").error().message(), "NoHardwareAddress");
    // Clearing has_mtu makes the fake answer tun0 without an MTU, which surfaces as NoAnswer
    // rather than as a kernel error.
    b.kernel->by_name("tun0")->has_mtu = false;
    EXPECT_EQ(i.get_interface_mtu("tun0").error().message(), "NoAnswer");
    ASSERT_TRUE(i.set_interface_down("eth3"));
    // Taking a link down that is already down still succeeds and prints its line again.
    ASSERT_TRUE(i.set_interface_down("eth3"));
    ASSERT_TRUE(i.set_interface_up("eth3"));
    // The progress line prints the new MAC in upper-case hex.
    ASSERT_TRUE(i.set_interface_mac("eth2", {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}));
    EXPECT_EQ(b.out_text(),
              "Interface 'eth3': Disabled\n"
              "Interface 'eth3': Disabled\n"
              "Interface 'eth3': Enabled\n"
              "Interface 'eth2': MAC address set to AA:BB:CC:DD:EE:FF\n");

    // Clearing the log makes the check below see only the requests made by set_interface_mtu.
    b.kernel->log.clear();
    EXPECT_EQ(i.set_interface_mtu("nope", 1400).error().message(), kNoDevice);
    EXPECT_EQ(b.kernel->log, (std::vector<std::string>{"get_link nope"})) << "no set request after a failed lookup";
}

// Covers three sources for the address line: lo's first IPv4 address, eth9 with only IPv6 showing
// zeros, and a third link reported and looked up as "unknown" which, with that lookup failing,
// shows 127.0.0.1.
TEST(BondsetReport, DumpUsesLoopbackAddressWhenALookupFails) {
    BondBench b(2, false, bonding_links());
    b.kernel->links = {
        {"lo", 1, 0x49, 65536, Bytes(6, 0), 772, {{AF_INET6, 128, kLinkLocal6}, {AF_INET, 8, {127, 0, 0, 1}}}, {},
         true},
        {"eth9", 9, 0x1003, 1500, {0x52, 0, 0, 0, 0, 9}, 1, {{AF_INET6, 64, kLinkLocal6}}, {}, true},
        {"noname", 7, 0x1003, 1500, {0x52, 0, 0, 0, 0, 7}, 1, {{AF_INET, 24, {10, 9, 9, 9}}}, "\x01none", true},
    };
    ASSERT_TRUE(b.iface->show_interfaces(std::nullopt));
    EXPECT_EQ(b.out_text(),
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
    // A report for one named link that does not exist returns the lookup error instead of printing
    // anything.
    EXPECT_EQ(b.iface->show_interfaces("nope").error().message(), kNoDevice);
}

TEST(BondsetReport, LinkNamesShowControlsAsEscapes) {
    // The kernel takes any byte but "/", ":" and white space in a link name;
    // the address lookup still needs the name as the kernel has it.
    BondBench b(2, false, bonding_links());
    // The name mixes an escape sequence, a delete byte and the bytes c2 9b; the report prints them
    // as \x1b, \x7f and a single \x9b, while printable bytes such as "[2J" pass through unchanged.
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
    // Selecting the link by its raw bytes must still match, so both calls print the same block.
    ASSERT_TRUE(b.iface->show_interfaces("e\x1b[2J\x7f\xc2\x9b"));
    EXPECT_EQ(b.out_text(), shown + shown);
}

// ---- the driver's ABI version ----

class AbiDir : public ::testing::Test {
protected:
    // Named after the process id and the test name so that concurrent runs and separate tests
    // never share a tree.
    std::filesystem::path root;
    void SetUp() override {
        root = std::filesystem::temp_directory_path() /
               ("pkbond-abi-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears anything an earlier crashed run left under the same name.
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root / "sys/class/net");
        std::filesystem::create_directories(root / "sys/module/bonding/parameters");
    }
    void TearDown() override { std::filesystem::remove_all(root); }
    // The reader treats the presence of this file as the driver being loaded.
    void masters() { std::ofstream(root / "sys/class/net/bonding_masters") << "bond0\n"; }
    void parameter(const std::string& text) {
        // Binary mode writes the text byte for byte, so the parsing cases see exactly what they
        // list.
        std::ofstream(root / "sys/module/bonding/parameters/abi_version", std::ios::binary) << text;
    }
};

// Without bonding_masters the reader returns nullopt even though a parameter file exists.
TEST_F(AbiDir, NoDriverLoaded) {
    parameter("2\n");
    EXPECT_EQ(bs::get_bonding_abi_version(root), std::nullopt);
}

// With the driver present but no parameter file the reader falls back to 2, and a directory in its
// place gives the same fallback.
TEST_F(AbiDir, UnreadableParameter) {
    masters();
    EXPECT_EQ(bs::get_bonding_abi_version(root), 2);
    std::filesystem::create_directory(root / "sys/module/bonding/parameters/abi_version");
    EXPECT_EQ(bs::get_bonding_abi_version(root), 2) << "a directory cannot be read as text";
}

// Parses base-10 int32 with an optional sign and surrounding white space; hex, inner spaces, a
// lone sign, empty text and 2147483648 (one past INT32_MAX) all give nullopt.
TEST_F(AbiDir, ParameterTexts) {
    masters();
    const std::pair<std::string, std::optional<std::int32_t>> cases[] = {
        {"2\n", 2}, {"  3  ", 3}, {"x", std::nullopt}, {"", std::nullopt}, {"+1", 1}, {"-4\n", -4},
        {"1 2", std::nullopt}, {"2147483647", 2147483647}, {"2147483648", std::nullopt},
        {"-2147483648", -2147483648LL}, {"0x2", std::nullopt}, {"+", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        parameter(text);
        EXPECT_EQ(bs::get_bonding_abi_version(root), want) << '"' << text << '"';
    }
}

}  // namespace

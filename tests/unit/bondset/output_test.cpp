/*
 * Checks the bondset tool's fixed texts and its per-interface report byte for byte. The usage and
 * help constants are compared with expected copies. Their printers must add exactly one newline
 * after the text, and neither text may hold a tab or a space before a line break. The version
 * output is split into newline-terminated lines and checked by shape. The report tests encode a
 * FakeLink with the fake kernel, parse it back through LinkView and capture what
 * display_interface_with_ip writes for a given IPv4 address.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_kernel.hpp"
#include "test_support.hpp"
#include "tools/bondset/output.hpp"

namespace {

using namespace probekit::test_support;
using namespace probekit::tools::bondset;

// The expected usage text opens with an empty line, and print_usage adds one more newline at the
// end.
const std::string kUsage =
    "\n"
    "Usage: pkbond [-f] <master-if> <slave-if> [<slave-if>...]\n"
    "       pkbond -d   <master-if> <slave-if> [<slave-if>...]\n"
    "       pkbond -c   <master-if> <slave-if>\n"
    "       pkbond --help\n";

const std::string kHelp =
    "\n"
    "       To create a bond device, simply follow these three steps :\n"
    "       - ensure that the required drivers are properly loaded :\n"
    "         # modprobe bonding ; modprobe <3c59x|eepro100|pcnet32|tulip|...>\n"
    "       - assign an IP address to the bond device :\n"
    "         # ifconfig bond0 <addr> netmask <mask> broadcast <bcast>\n"
    "       - attach all the interfaces you need to the bond device :\n"
    "         # pkbond [{-f|--force}] bond0 eth0 [eth1 [eth2]...]\n"
    "         If bond0 didn't have a MAC address, it will take eth0's. Then, all\n"
    "         interfaces attached AFTER this assignment will get the same MAC addr.\n"
    "         (except for ALB/TLB modes)\n"
    "\n"
    "       To set the bond device down and automatically release all the slaves :\n"
    "         # ifconfig bond0 down\n"
    "\n"
    "       To detach a dead interface without setting the bond device down :\n"
    "         # pkbond {-d|--detach} bond0 eth0 [eth1 [eth2]...]\n"
    "\n"
    "       To change active slave :\n"
    "         # pkbond {-c|--change-active} bond0 eth0\n"
    "\n"
    "       To show master interface info\n"
    "         # pkbond bond0\n"
    "\n"
    "       To show all interfaces info\n"
    "       # pkbond {-a|--all-interfaces}\n"
    "\n"
    "       To be more verbose\n"
    "       # pkbond {-v|--verbose} ...\n"
    "\n"
    "       # pkbond {-u|--usage}   Show usage\n"
    "       # pkbond {-V|--version} Show version\n"
    "       # pkbond {-h|--help}    This message\n"
    "\n";

TEST(BondsetTexts, UsageAndHelpByteForByte) {
    EXPECT_EQ(std::string(USAGE_TEXT), kUsage);
    EXPECT_EQ(std::string(HELP_TEXT), kHelp);
    // capture runs the printer against a stream and returns what it wrote, so the single extra
    // newline here is the printer's own.
    EXPECT_EQ(capture(print_usage), kUsage + "\n");
    EXPECT_EQ(capture(print_help), kHelp + "\n");
    // A space right before a newline would be a trailing blank, which is banned in both texts, as
    // are tabs.
    for (std::string_view text : {USAGE_TEXT, HELP_TEXT}) {
        EXPECT_EQ(text.find(" \n"), std::string_view::npos);
        EXPECT_EQ(text.find('\t'), std::string_view::npos);
    }
}

TEST(BondsetTexts, VersionLinesNameTheProjectOnly) {
    std::string text = capture(print_version);
    std::vector<std::string> lines;
    // The text is split on '\n', and a last line without a newline fails the ASSERT instead of
    // being silently dropped.
    for (std::size_t pos = 0; pos < text.size();) {
        auto end = text.find('\n', pos);
        ASSERT_NE(end, std::string::npos) << "every line ends with a newline";
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    // One line with the name and version, then four attribution lines sharing a prefix and an
    // ending.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "pkbond:v1.0.0 (Mar 17, 2025)");
    for (std::size_t k = 1; k < lines.size(); ++k) {
        EXPECT_TRUE(lines[k].starts_with("o The probekit project: ")) << lines[k];
        EXPECT_TRUE(lines[k].ends_with(", 2025")) << lines[k];
    }
}

// Encodes the FakeLink the same way the fake kernel answers a link request.
Bytes link_bytes(const FakeLink& l) { return FakeKernel::link_payload(l); }

// The LinkView parse result is dereferenced without a check, so every FakeLink given here must be
// one the parser accepts.
std::string report(const FakeLink& l, probekit::platform::Ipv4Addr ip) {
    Bytes p = link_bytes(l);
    auto link = *probekit::platform::netlink::LinkView::parse(p);
    return capture([&](std::FILE* f) { display_interface_with_ip(f, link, ip); });
}

// Each FakeLink gives the name, index, flags, MTU, hardware address and hardware type, then
// further fields, the last saying whether an MTU is present. Flags print in hex without a prefix,
// so 0x49 shows as 49.
TEST(BondsetReport, LineFormats) {
    EXPECT_EQ(report({"lo", 1, 0x49, 65536, Bytes(6, 0), 772, {}, {}, true}, {{127, 0, 0, 1}}),
              "The result of SIOCGIFFLAGS on lo is 49.\n"
              "The result of SIOCGIFADDR is 7f.00.00.01.\n"
              "The result of SIOCGIFHWADDR is type 772  00:00:00:00:00:00.\n"
              "The result of SIOCGIFMETRIC is 0\n"
              "The result of SIOCGIFMTU is 65536\n");
    // Carrier lies above the low 16 bits and is not shown.
    EXPECT_EQ(report({"eth0", 2, 0x11043, 1500, {0x52, 0x54, 0, 0xab, 0xcd, 0xef}, 1, {}, {}, true},
                     {{192, 168, 1, 10}}),
              "The result of SIOCGIFFLAGS on eth0 is 1043.\n"
              "The result of SIOCGIFADDR is ffffffc0.ffffffa8.01.0a.\n"
              "The result of SIOCGIFHWADDR is type 1  52:54:00:ab:cd:ef.\n"
              "The result of SIOCGIFMETRIC is 0\n"
              "The result of SIOCGIFMTU is 1500\n");
    // An empty hardware address drops the HWADDR line and leaves the other lines as they were.
    EXPECT_EQ(report({"tun0", 3, 0x10d1, 1480, {}, 65534, {}, {}, true}, {{0, 0, 0, 0}}),
              "The result of SIOCGIFFLAGS on tun0 is 10d1.\n"
              "The result of SIOCGIFADDR is 00.00.00.00.\n"
              "The result of SIOCGIFMETRIC is 0\n"
              "The result of SIOCGIFMTU is 1480\n");
    // A four-byte hardware address (an IPv4 tunnel) has no type line; no MTU, no MTU line.
    EXPECT_EQ(report({"gre0", 4, 0x80, 1476, {0, 0, 0, 0}, 778, {}, "\x01none", false}, {{127, 0, 0, 1}}),
              "The result of SIOCGIFFLAGS on unknown is 80.\n"
              "The result of SIOCGIFADDR is 7f.00.00.01.\n"
              "The result of SIOCGIFMETRIC is 0\n");
    // Octets at and around 0x80.
    std::string octets = report({"x", 5, 0, 1500, {}, 1, {}, {}, true}, {{0x7f, 0x80, 0xff, 0x00}});
    // Octets below 0x80 print as two digits, and octets from 0x80 up print as eight digits with an
    // ffffff prefix. So 0x80 shows as ffffff80 and 0xff as ffffffff, just as 192 showed as
    // ffffffc0 above.
    EXPECT_NE(octets.find("\nThe result of SIOCGIFADDR is 7f.ffffff80.ffffffff.00.\n"), std::string::npos) << octets;
}

}  // namespace

/*
 * Holds pkbond's usage, help and version texts and writes them, the failure lines and the per-link
 * reports to a given stream. interface_report builds one link's report as a single string from its
 * link message and an IPv4 address, and display_interface_with_ip writes that string line by line.
 * The two failure printers are the only writers here that flush.
 */
#include "tools/bondset/output.hpp"

#include <fmt/format.h>

#include "platform/utf8.hpp"

namespace probekit::tools::bondset {

namespace {

void write_all(std::FILE* out, std::string_view text) { std::fwrite(text.data(), 1, text.size(), out); }

}  // namespace

const std::string_view VERSION_TEXT =
    "pkbond:v1.0.0 (Mar 17, 2025)\n"
    "o The probekit project: pkbond, attaching and detaching bonding slaves over route netlink, 2025\n"
    "o The probekit project: change of the active slave through the bonding driver, 2025\n"
    "o The probekit project: interface reports from link and address dumps, 2025\n"
    "o The probekit project: command line, texts and tests, 2025\n";

const std::string_view USAGE_TEXT =
    "\n"
    "Usage: pkbond [-f] <master-if> <slave-if> [<slave-if>...]\n"
    "       pkbond -d   <master-if> <slave-if> [<slave-if>...]\n"
    "       pkbond -c   <master-if> <slave-if>\n"
    "       pkbond --help\n";

const std::string_view HELP_TEXT =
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

void print_version(std::FILE* out) {
    // Each line goes out by itself.
    std::string_view rest = VERSION_TEXT;
    // A final piece with no newline is written whole; VERSION_TEXT ends in one, so each of its
    // five lines carries its own newline.
    while (!rest.empty()) {
        auto end = rest.find('\n');
        auto line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
        write_all(out, line);
        rest.remove_prefix(line.size());
    }
}

void print_usage(std::FILE* out) {
    write_all(out, USAGE_TEXT);
    write_all(out, "\n");
}

void print_help(std::FILE* out) {
    write_all(out, HELP_TEXT);
    write_all(out, "\n");
}

void print_slave_failure(std::FILE* out, std::string_view master, std::string_view slave, std::string_view step,
                         const platform::Error& error) {
    write_all(out, fmt::format("Master interface '{}', Slave interface '{}': Error: {} failed: {}\n", master, slave,
                               step, error.message()));
    std::fflush(out);
}

void print_failure(std::FILE* out, const platform::Error& error) {
    write_all(out, error.message() + "\n");
    std::fflush(out);
}

std::string interface_report(const platform::netlink::LinkView& link, platform::Ipv4Addr address) {
    std::string out;
    // Link names may hold control characters; they must not reach the terminal as such.
    out += fmt::format("The result of SIOCGIFFLAGS on {} is {:x}.\n",
                       platform::escape_controls(link.name().value_or("unknown")), link.flags & 0xffffu);
    std::string octets;
    for (auto o : address.octets) octets += o < 0x80 ? fmt::format("{:02x}.", o) : fmt::format("ffffff{:02x}.", o);
    out += "The result of SIOCGIFADDR is " + octets + "\n";
    // The hardware line appears only when the address has at least six bytes, and only the first
    // six are printed; the link type is printed in decimal.
    if (auto hw = link.address(); hw && hw->size() >= 6) {
        const auto& b = *hw;
        out += fmt::format("The result of SIOCGIFHWADDR is type {}  {:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}.\n",
                           link.type, b[0], b[1], b[2], b[3], b[4], b[5]);
    }
    // Always printed, always with 0, whatever the link.
    out += "The result of SIOCGIFMETRIC is 0\n";
    // The MTU line is dropped when the link message has no MTU, so a report holds three to five
    // lines.
    if (auto mtu = link.mtu()) out += fmt::format("The result of SIOCGIFMTU is {}\n", *mtu);
    return out;
}

void display_interface_with_ip(std::FILE* out, const platform::netlink::LinkView& link, platform::Ipv4Addr address) {
    // Each line goes out as one piece.
    std::string text = interface_report(link, address);
    std::string_view rest = text;
    while (!rest.empty()) {
        // Every line of interface_report ends in a newline, which this cut needs. With no newline,
        // find would return npos, npos + 1 is 0, and the piece would be empty.
        auto line = rest.substr(0, rest.find('\n') + 1);
        std::fwrite(line.data(), 1, line.size(), out);
        rest.remove_prefix(line.size());
    }
}

}  // namespace probekit::tools::bondset

// Runs one link or address operation of pkbond's interface handle against the
// kernel, for the end-to-end tests (no bonding driver needed).
//
//   bond_link_ops [-v] index|flags|mtu|mac|up|down|clear|ip|show NAME
//   bond_link_ops [-v] set-mtu NAME MTU | set-mac NAME AA:BB:CC:DD:EE:FF | copy MASTER SLAVE
//   bond_link_ops [-v] show
//
// Output: the operation's progress lines (with -v), then "index N", "flags 0xHEX",
// "mtu N", "mac TEXT", "ip A.B.C.D" or "ok"; on failure "error DEBUG-FORM" and status 1.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/netlink_client.hpp"
#include "tools/bondset/network.hpp"

namespace bn = probekit::tools::bondset;
namespace pf = probekit::platform;
namespace nl = probekit::platform::netlink;

namespace {

// Status 2 marks a wrong command line, apart from 1 for a failed operation and 3 for a runtime
// that could not be created.
int usage() {
    std::fputs("usage: bond_link_ops [-v] OPERATION NAME [VALUE]\n", stderr);
    return 2;
}

// On failure prints "error" with the message and returns 1; on success hands the whole result to
// print, which dereferences it itself, and returns 0.
template <class T>
int report(const pf::Result<T>& r, auto&& print) {
    if (!r) {
        std::printf("error %s\n", r.error().message().c_str());
        return 1;
    }
    print(r);
    return 0;
}

// For operations that change something and return no value, success prints only "ok".
int ok_or_error(const pf::Result<void>& r) {
    return report(r, [](const auto&) { std::printf("ok\n"); });
}

// Accepts only the 17-character form: six groups of two characters, each read as hexadecimal, with
// ':' between them.
std::optional<pf::HardwareAddr> parse_mac(std::string_view text) {
    pf::HardwareAddr mac{};
    if (text.size() != 17) return std::nullopt;
    for (std::size_t k = 0; k < 6; ++k) {
        // The separator before group k sits at index 3k-1: for k = 1 at index 2, for k = 5 at
        // index 14.
        if (k && text[k * 3 - 1] != ':') return std::nullopt;
        mac[k] = static_cast<std::uint8_t>(std::strtoul(std::string(text.substr(k * 3, 2)).c_str(), nullptr, 16));
    }
    return mac;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // -v is recognised only as the very first argument.
    bool verbose = !args.empty() && args.front() == "-v";
    if (verbose) args.erase(args.begin());
    if (args.empty()) return usage();
    const std::string op = args[0];
    // An operation given without NAME leaves name empty; only "show" accepts that form.
    const std::string name = args.size() > 1 ? args[1] : "";

    // A runtime that cannot be created ends the run with status 3 and prints nothing.
    auto runtime = nl::Runtime::create();
    if (!runtime) return 3;
    int status = 0;
    {
        auto made = bn::NetworkInterface::create(*runtime, verbose);
        if (!made) {
            std::printf("error %s\n", made.error().message().c_str());
            return 1;
        }
        auto& iface = *made;
        // Each operation also needs its exact argument count; any other count, or an unknown
        // operation, falls through to usage.
        if (op == "index" && args.size() == 2)
            status = report(iface.get_link_index(name), [](const auto& r) { std::printf("index %u\n", *r); });
        else if (op == "flags" && args.size() == 2)
            status = report(iface.get_interface_flags(name), [](const auto& r) { std::printf("flags 0x%x\n", *r); });
        else if (op == "mtu" && args.size() == 2)
            status = report(iface.get_interface_mtu(name), [](const auto& r) { std::printf("mtu %u\n", *r); });
        else if (op == "mac" && args.size() == 2)
            status = report(iface.get_interface_mac(name),
                            [](const auto& r) { std::printf("mac %s\n", pf::mac_text(*r, true).c_str()); });
        else if (op == "ip" && args.size() == 2)
            status = report(iface.get_interface_ip(name),
                            [](const auto& r) { std::printf("ip %s\n", r->to_string().c_str()); });
        else if (op == "up" && args.size() == 2)
            status = ok_or_error(iface.set_interface_up(name));
        else if (op == "down" && args.size() == 2)
            status = ok_or_error(iface.set_interface_down(name));
        else if (op == "clear" && args.size() == 2)
            status = ok_or_error(iface.clear_interface_address(name));
        else if (op == "set-mtu" && args.size() == 3)
            status = ok_or_error(iface.set_interface_mtu(name, static_cast<std::uint32_t>(std::stoul(args[2]))));
        else if (op == "set-mac" && args.size() == 3) {
            // An unreadable address ends the run with status 2 before set_interface_mac is called.
            auto mac = parse_mac(args[2]);
            if (!mac) return usage();
            status = ok_or_error(iface.set_interface_mac(name, *mac));
        } else if (op == "copy" && args.size() == 3)
            status = ok_or_error(iface.copy_address_config(name, args[2]));
        else if (op == "show" && args.size() <= 2)
            status = ok_or_error(iface.show_interfaces(args.size() == 2 ? std::optional<std::string_view>(name)
                                                                         : std::nullopt));
        else
            status = usage();
        // Pushes the printed lines out while the interface handle still exists, before the runtime
        // is shut down.
        std::fflush(stdout);
    }
    // The inner scope has already ended, so the interface handle is gone before the runtime shuts
    // down.
    runtime->shutdown();
    return status;
}

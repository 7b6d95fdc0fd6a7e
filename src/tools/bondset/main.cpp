#include "tools/bondset/main.hpp"

#include <linux/if.h>

#include <optional>

#include <fmt/format.h>

#include "common/logging.hpp"
#include "common/streams.hpp"
#include "platform/error.hpp"
#include "platform/netlink_client.hpp"
#include "tools/bondset/bonding.hpp"

namespace probekit::tools::bondset::main {

namespace {

constexpr std::string_view LOG_TARGET = "probekit::tools::bondset::main";

using network::BondError;
using network::BondResult;

void write_line(std::FILE* f, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fflush(f);
}

}  // namespace

BondResult<void> main_run(const config::BondsetConfig& config, network::NetworkInterface& iface, std::FILE* out,
                          std::FILE* err) {
    auto fail = [](BondError e) { return std::unexpected(std::move(e)); };
    const auto& names = config.interfaces;

    if (config.all_interfaces) {
        LOG_INFO("show all interfaces");
        if (!names.empty()) return fail(BondError::invalid_input("Error: -a option does not accept interface arguments"));
        if (auto r = iface.show_interfaces(std::nullopt); !r)
            return fail(BondError::other(
                fmt::format("Failed to display interface information: {}", network::nl::debug_text(r.error()))));
        return {};
    }

    if (names.empty()) {
        config::print_usage(out);
        std::fflush(out);
        return fail(BondError::invalid_input("No interface specified"));
    }

    const std::string& m = names.front();
    // The master's name reaches a path under /sys only as the kernel's own
    // name of an existing bonding master.
    std::optional<bonding::ConfirmedMaster> master;
    if (auto link = iface.get_link_info(m); link && (link->view().flags & IFF_MASTER) != 0)
        master = bonding::ConfirmedMaster::from_link(m, link->view());
    if (!master) return fail(BondError::other(fmt::format("Master '{}': Error: handshake with driver failed. Aborting", m)));

    if (names.size() == 1) {
        if (auto r = iface.show_interfaces(m); !r)
            return fail(BondError::other(fmt::format("Failed to display information for interface '{}': {}", m,
                                                     network::nl::debug_text(r.error()))));
        return {};
    }

    if (auto flags = iface.get_interface_flags(m); !flags || (*flags & IFF_MASTER) == 0)
        return fail(BondError::invalid_input(
            fmt::format("Invalid operation: Specified interface '{}' is not a master interface", m)));
    if (auto flags = iface.get_interface_flags(m); !flags || (*flags & IFF_UP) == 0)
        return fail(BondError::invalid_input(
            fmt::format("Invalid operation: Specified master interface '{}' is not enabled", m)));

    if (config.change_active) {
        if (names.size() != 2)
            return fail(BondError::invalid_input(
                "Error: Change active slave option only accepts one slave interface argument"));
        const std::string& s = names[1];
        LOG_INFO("change active slave interface: {}", s);
        if (auto r = bonding::change_active(iface, *master, s); !r)
            return fail(BondError::other(fmt::format(
                "Master interface '{}', Slave interface '{}': Error: Failed to change active slave: {}", m, s,
                r.error().message)));
        return {};
    }

    bool failed = false;
    for (std::size_t k = 1; k < names.size(); ++k) {
        const std::string& s = names[k];
        if (config.detach) {
            LOG_INFO("detach slave interface: {}", s);
            if (auto r = bonding::release(iface, *master, s); !r) {
                write_line(err, fmt::format("Master interface '{}', Slave interface '{}': Error: Detach failed: {}\n", m,
                                            s, r.error().message));
                failed = true;
            }
        } else {
            LOG_INFO("enslave slave interface: {}", s);
            if (auto r = bonding::enslave(iface, *master, s); !r) {
                write_line(err, fmt::format("Master interface '{}', Slave interface '{}': Error: Add failed: {}\n", m,
                                            s, r.error().message));
                failed = true;
            }
        }
    }
    if (failed) return fail(BondError::other("Errors occurred while processing one or more interfaces"));
    return {};
}

int main(int argc, char** argv) {
    common::streams::guard_standard_streams("pkbond");
    common::logging::init_logger();
    config::BondsetConfig config = config::parse_command(argc, argv);

    if (config.verbose || config.version) {
        config::print_version(stdout);
        if (config.version) {
            std::fflush(stdout);
            return 0;
        }
    }
    if (config.usage) {
        config::print_usage(stdout);
        std::fflush(stdout);
        return 0;
    }
    if (config.help) {
        config::print_usage(stdout);
        config::print_help(stdout);
        std::fflush(stdout);
        return 0;
    }
    std::fflush(stdout);

    LOG_INFO("create new runtime");
    auto runtime = platform::netlink::Runtime::create();
    if (!runtime)
        platform::fatal(fmt::format("pkbond: cannot create the asynchronous run time: {}", runtime.error().message()));

    BondResult<void> result;
    {
        LOG_INFO("create new network interface");
        auto iface = network::NetworkInterface::create(*runtime, config.verbose);
        if (!iface)
            result = std::unexpected(
                BondError::other("Failed to initialize network interface: " + iface.error().message));
        else
            result = main_run(config, *iface);
        // The handle goes first: it closes the connection task's sockets.
    }
    runtime->shutdown();

    if (!result) {
        LOG_ERROR("{}", result.error().message);
        write_line(stdout, result.error().message + "\n");
        return 1;
    }
    std::fflush(stdout);
    return 0;
}

}  // namespace probekit::tools::bondset::main

#include "tools/bondset/run.hpp"

#include <linux/if.h>

#include <optional>

#include <fmt/format.h>

#include "common/logging.hpp"
#include "platform/error.hpp"
#include "tools/bondset/bonding.hpp"
#include "tools/bondset/output.hpp"

namespace probekit::tools::bondset {

namespace {

constexpr std::string_view LOG_TARGET = "probekit::tools::bondset::main";

}  // namespace

Result<void> main_run(const BondsetConfig& config, NetworkInterface& iface, std::FILE* out, std::FILE* err) {
    using platform::fail;
    const auto& names = config.interfaces;

    if (config.all_interfaces) {
        LOG_INFO("show all interfaces");
        if (!names.empty()) return fail("Error: -a option does not accept interface arguments");
        if (auto r = iface.show_interfaces(std::nullopt); !r)
            return fail(fmt::format("Failed to display interface information: {}", r.error().message()));
        return {};
    }

    if (names.empty()) {
        print_usage(out);
        std::fflush(out);
        return fail("No interface specified");
    }

    const std::string& m = names.front();
    // The master's name reaches a path under /sys only as the kernel's own
    // name of an existing bonding master.
    std::optional<ConfirmedMaster> master;
    if (auto link = iface.get_link_info(m); link && (link->view().flags & IFF_MASTER) != 0)
        master = ConfirmedMaster::from_link(m, link->view());
    if (!master) return fail(fmt::format("Master '{}': Error: handshake with driver failed. Aborting", m));

    if (names.size() == 1) {
        if (auto r = iface.show_interfaces(m); !r)
            return fail(fmt::format("Failed to display information for interface '{}': {}", m, r.error().message()));
        return {};
    }

    if (auto flags = iface.get_interface_flags(m); !flags || (*flags & IFF_MASTER) == 0)
        return fail(fmt::format("Invalid operation: Specified interface '{}' is not a master interface", m));
    if (auto flags = iface.get_interface_flags(m); !flags || (*flags & IFF_UP) == 0)
        return fail(fmt::format("Invalid operation: Specified master interface '{}' is not enabled", m));

    if (config.change_active) {
        if (names.size() != 2)
            return fail("Error: Change active slave option only accepts one slave interface argument");
        const std::string& s = names[1];
        LOG_INFO("change active slave interface: {}", s);
        if (auto r = change_active(iface, *master, s); !r)
            return fail(
                fmt::format("Master interface '{}', Slave interface '{}': Error: Failed to change active slave: {}", m,
                            s, r.error().message()));
        return {};
    }

    EnslaveState state;
    bool failed = false;
    for (std::size_t k = 1; k < names.size(); ++k) {
        const std::string& s = names[k];
        if (config.detach) {
            LOG_INFO("detach slave interface: {}", s);
            if (auto r = release(iface, *master, s); !r) {
                print_slave_failure(err, m, s, "Detach", r.error());
                failed = true;
            }
        } else {
            LOG_INFO("enslave slave interface: {}", s);
            if (auto r = enslave(iface, state, *master, s); !r) {
                print_slave_failure(err, m, s, "Add", r.error());
                failed = true;
            }
        }
    }
    if (failed) return fail("Errors occurred while processing one or more interfaces");
    return {};
}

}  // namespace probekit::tools::bondset

/*
 * Dispatches pkbond's parsed record to one action: with -a it reports every interface; with one
 * name it reports that master; otherwise it changes the active slave, or detaches or enslaves each
 * further name. The first name must first be confirmed as a bonding master through its link info,
 * and later operations take that confirmed value rather than the raw name. Per-slave failures are
 * printed and remembered, so the remaining names are still processed.
 */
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
        // With -a, any interface name is an error, checked before anything is shown.
        if (!names.empty()) return fail("Error: -a option does not accept interface arguments");
        if (auto r = iface.show_interfaces(std::nullopt); !r)
            return fail(fmt::format("Failed to display interface information: {}", r.error().message()));
        return {};
    }

    if (names.empty()) {
        print_usage(out);
        // Flushed so the usage text is out before the caller reports the error.
        std::fflush(out);
        return fail("No interface specified");
    }

    const std::string& master_name = names.front();
    // The master's name reaches a path under /sys only as the kernel's own
    // name of an existing bonding master.
    std::optional<ConfirmedMaster> master;
    // Missing link info or a link without IFF_MASTER leaves master empty, which fails just below.
    if (auto link = iface.get_link_info(master_name); link && (link->view().flags & IFF_MASTER) != 0)
        master = ConfirmedMaster::from_link(master_name, link->view());
    if (!master) return fail(fmt::format("Master '{}': Error: handshake with driver failed. Aborting", master_name));

    if (names.size() == 1) {
        if (auto r = iface.show_interfaces(master_name); !r)
            return fail(
                fmt::format("Failed to display information for interface '{}': {}", master_name, r.error().message()));
        return {};
    }

    // A failed flag read counts the same as a missing flag, in this check and the next.
    if (auto flags = iface.get_interface_flags(master_name); !flags || (*flags & IFF_MASTER) == 0)
        return fail(fmt::format("Invalid operation: Specified interface '{}' is not a master interface", master_name));
    if (auto flags = iface.get_interface_flags(master_name); !flags || (*flags & IFF_UP) == 0)
        return fail(fmt::format("Invalid operation: Specified master interface '{}' is not enabled", master_name));

    if (config.change_active) {
        // For example, "bond0 eth0 eth1" with change-active fails here, since names.size() is 3.
        if (names.size() != 2)
            return fail("Error: Change active slave option only accepts one slave interface argument");
        const std::string& slave = names[1];
        LOG_INFO("change active slave interface: {}", slave);
        if (auto r = change_active(iface, *master, slave); !r)
            return fail(
                fmt::format("Master interface '{}', Slave interface '{}': Error: Failed to change active slave: {}",
                            master_name, slave, r.error().message()));
        return {};
    }

    // One state is shared by every enslave call of this run.
    EnslaveState state;
    bool failed = false;
    for (std::size_t k = 1; k < names.size(); ++k) {
        const std::string& slave = names[k];
        if (config.detach) {
            LOG_INFO("detach slave interface: {}", slave);
            if (auto r = release(iface, *master, slave); !r) {
                print_slave_failure(err, master_name, slave, "Detach", r.error());
                failed = true;
            }
        } else {
            LOG_INFO("enslave slave interface: {}", slave);
            if (auto r = enslave(iface, state, *master, slave); !r) {
                print_slave_failure(err, master_name, slave, "Add", r.error());
                failed = true;
            }
        }
    }
    // Reached only after every slave name has been tried.
    if (failed) return fail("Errors occurred while processing one or more interfaces");
    return {};
}

}  // namespace probekit::tools::bondset

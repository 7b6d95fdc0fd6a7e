/*
 * Carries out the three bonding operations through a NetworkInterface. Each checks the slave's
 * flags, changes the slave's state, and writes a command into one of the master's bonding control
 * files. Those file paths come only from a ConfirmedMaster's kernel name, while messages use the
 * name as given. enslave carries an EnslaveState between calls, so attaching several slaves in one
 * run must reuse the same state object. Whether the master already has a hardware address decides
 * how each slave is set up, and the interface's ABI version decides which steps run.
 */
#include "tools/bondset/bonding.hpp"

#include <linux/if.h>

#include <fmt/format.h>

#include "common/logging.hpp"
#include "platform/error.hpp"

namespace probekit::tools::bondset {

namespace {

constexpr std::string_view LOG_TARGET = "probekit::tools::bondset::bonding";

constexpr platform::HardwareAddr kNoHardwareAddress{};
constexpr std::uint32_t kDefaultMtu = 1500;

// Logs the exact path and text before delegating, so a failed control write can be traced at debug
// level.
Result<void> write_control(NetworkInterface& iface, const std::string& path, const std::string& contents) {
    LOG_DEBUG("path: {}, contents: {}", path, contents);
    return iface.write_control(path, contents);
}

}  // namespace

bool is_valid_interface_name(std::string_view name) {
    // IFNAMSIZ counts the terminating NUL, so at most IFNAMSIZ − 1 bytes pass. The range from tab
    // to carriage return covers tab, newline, vertical tab, form feed and carriage return.
    if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == "..") return false;
    for (char c : name)
        if (c == '/' || c == ':' || c == '\0' || c == ' ' || (c >= '\t' && c <= '\r')) return false;
    return true;
}

std::optional<ConfirmedMaster> ConfirmedMaster::from_link(std::string_view given, const nl::LinkView& link) {
    auto name = link.name();
    // The kernel's name, not the given one, becomes the path component, and it is refused unless
    // it passes the same name rule.
    if (!name || !is_valid_interface_name(*name)) return std::nullopt;
    return ConfirmedMaster(std::string(given), std::move(*name));
}

Result<void> enslave(NetworkInterface& iface, EnslaveState& state, const ConfirmedMaster& master,
                     std::string_view slave) {
    const std::string& master_name = master.given();
    LOG_INFO("enslave master: {}, slave: {}", master_name, slave);

    // The steps run in this order and stop at the first failure. By then the earlier steps, such
    // as taking the slave down, have already taken effect.
    auto flags = iface.get_interface_flags(slave);
    if (!flags) return platform::fail(fmt::format("Slave interface '{}' not found", slave));
    if ((*flags & IFF_SLAVE) != 0)
        return platform::fail(
            fmt::format("Invalid operation: Specified slave interface '{}' is already a slave device", slave));

    if (!iface.set_interface_down(slave))
        return platform::fail(fmt::format("Slave interface '{}': Failed to disable interface", slave));

    // For an ABI version below 2, the master's address settings are copied onto the slave; from
    // version 2 on, the slave's address is cleared instead.
    if (iface.abi_version() < 2) {
        if (!iface.copy_address_config(master_name, slave))
            return platform::fail(fmt::format("Slave interface '{}': Failed to set address", slave));
    } else if (!iface.clear_interface_address(slave)) {
        return platform::fail(fmt::format("Slave interface '{}': Failed to clear address", slave));
    }

    auto master_mtu = iface.get_interface_mtu(master_name);
    if (!master_mtu) return platform::fail(fmt::format("Master interface '{}': Failed to get MTU", master_name));
    auto slave_mtu = iface.get_interface_mtu(slave);
    if (!slave_mtu) return platform::fail(fmt::format("Slave interface '{}': Failed to get MTU", slave));
    // The MTU is set only when the two differ.
    if (*master_mtu != *slave_mtu && !iface.set_interface_mtu(slave, *master_mtu))
        return platform::fail(fmt::format("Slave interface '{}': Failed to set MTU", slave));

    auto master_mac = iface.get_interface_mac(master_name);
    if (!master_mac)
        return platform::fail(fmt::format("Master interface '{}': Failed to get hardware address", master_name));
    auto slave_mac = iface.get_interface_mac(slave);
    if (!slave_mac) return platform::fail(fmt::format("Slave interface '{}': Failed to get hardware address", slave));
    // Once any call sees a nonzero master address, the flag stays true for every later call that
    // shares this state.
    if (*master_mac != kNoHardwareAddress) state.master_hwaddr_set = true;

    if (state.master_hwaddr_set) {
        // Newer drivers manage the slaves' addresses themselves.
        if (iface.abi_version() <= 0) {
            if (!iface.set_interface_mac(slave, *master_mac))
                return platform::fail(fmt::format("Slave interface '{}': Failed to set hardware address", slave));
            if (!iface.set_interface_up(slave))
                return platform::fail(fmt::format("Slave interface '{}': Failed to enable interface", slave));
        }
    } else {
        // The master takes the first slave's address; the slave stays down.
        if (iface.abi_version() <= 0 && !iface.set_interface_down(master_name))
            return platform::fail(fmt::format("Master interface '{}': Failed to disable interface", master_name));
        // The master is taken down and brought up around its address change only for ABI 0 or
        // below. Setting the flag afterwards sends every later slave in the run through the first
        // branch.
        if (!iface.set_interface_mac(master_name, *slave_mac))
            return platform::fail(fmt::format("Master interface '{}': Failed to set hardware address", master_name));
        if (iface.abi_version() <= 0 && !iface.set_interface_up(master_name))
            return platform::fail(fmt::format("Master interface '{}': Failed to enable interface", master_name));
        state.master_hwaddr_set = true;
    }

    // Writing '+' with the name asks the bonding driver to add the slave; the write's own error
    // text is kept in the message.
    if (auto w = write_control(iface, master.slaves_path(), fmt::format("+{}", slave)); !w)
        return platform::fail(fmt::format("Master interface '{}': Failed to add slave interface '{}': {}", master_name,
                                          slave, w.error().message()));
    iface.progress(fmt::format("Master interface '{}': Successfully added slave interface '{}'\n", master_name, slave));
    return {};
}

Result<void> release(NetworkInterface& iface, const ConfirmedMaster& master, std::string_view slave) {
    const std::string& master_name = master.given();

    auto flags = iface.get_interface_flags(slave);
    if (!flags) return platform::fail(fmt::format("Slave interface '{}' not found", slave));
    if ((*flags & IFF_SLAVE) == 0)
        return platform::fail(
            fmt::format("Invalid operation: Specified slave interface '{}' is not a slave device", slave));

    // Detaching writes '-' with the name. After that, the slave is taken down only for ABI 0 or
    // below, and its MTU is always reset to 1500, whatever it was before.
    if (auto w = write_control(iface, master.slaves_path(), fmt::format("-{}", slave)); !w)
        return platform::fail(fmt::format("Master interface '{}': Failed to release slave interface '{}': {}",
                                          master_name, slave, w.error().message()));

    if (iface.abi_version() <= 0 && !iface.set_interface_down(slave))
        return platform::fail(fmt::format("Slave interface '{}': Failed to disable interface", slave));
    if (!iface.set_interface_mtu(slave, kDefaultMtu))
        return platform::fail(fmt::format("Slave interface '{}': Failed to set default MTU", slave));

    iface.progress(
        fmt::format("Master interface '{}': Successfully released slave interface '{}'\n", master_name, slave));
    return {};
}

Result<void> change_active(NetworkInterface& iface, const ConfirmedMaster& master, std::string_view slave) {
    const std::string& master_name = master.given();

    // Both names must resolve to a link index before the flags are read, so a missing interface is
    // reported as not found rather than as a flag failure.
    if (!iface.get_link_index(master_name))
        return platform::fail(fmt::format("Master interface '{}' not found", master_name));
    if (!iface.get_link_index(slave)) return platform::fail(fmt::format("Slave interface '{}' not found", slave));
    auto flags = iface.get_interface_flags(slave);
    if (!flags) return platform::fail(fmt::format("Failed to get flags of slave interface '{}'", slave));
    if ((*flags & IFF_SLAVE) == 0)
        return platform::fail(
            fmt::format("Invalid operation: Specified slave interface '{}' is not a slave device", slave));

    // The active_slave file takes the bare slave name; on failure only the write's error text is
    // returned.
    if (auto w = write_control(iface, master.active_slave_path(), std::string(slave)); !w)
        return platform::fail(w.error().message());

    iface.progress(fmt::format("Master interface '{}': Active slave interface changed to '{}'\n", master_name, slave));
    return {};
}

}  // namespace probekit::tools::bondset

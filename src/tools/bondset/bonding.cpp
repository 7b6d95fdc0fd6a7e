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

Result<void> write_control(NetworkInterface& iface, const std::string& path, const std::string& contents) {
    LOG_DEBUG("path: {}, contents: {}", path, contents);
    return iface.write_control(path, contents);
}

}  // namespace

bool is_valid_interface_name(std::string_view name) {
    if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == "..") return false;
    for (char c : name)
        if (c == '/' || c == ':' || c == '\0' || c == ' ' || (c >= '\t' && c <= '\r')) return false;
    return true;
}

std::optional<ConfirmedMaster> ConfirmedMaster::from_link(std::string_view given, const nl::LinkView& link) {
    auto name = link.name();
    if (!name || !is_valid_interface_name(*name)) return std::nullopt;
    return ConfirmedMaster(std::string(given), std::move(*name));
}

Result<void> enslave(NetworkInterface& iface, EnslaveState& state, const ConfirmedMaster& master, std::string_view s) {
    const std::string& m = master.given();
    LOG_INFO("enslave master: {}, slave: {}", m, s);

    auto flags = iface.get_interface_flags(s);
    if (!flags) return platform::fail(fmt::format("Slave interface '{}' not found", s));
    if ((*flags & IFF_SLAVE) != 0)
        return platform::fail(
            fmt::format("Invalid operation: Specified slave interface '{}' is already a slave device", s));

    if (!iface.set_interface_down(s))
        return platform::fail(fmt::format("Slave interface '{}': Failed to disable interface", s));

    if (iface.abi_version() < 2) {
        if (!iface.copy_address_config(m, s))
            return platform::fail(fmt::format("Slave interface '{}': Failed to set address", s));
    } else if (!iface.clear_interface_address(s)) {
        return platform::fail(fmt::format("Slave interface '{}': Failed to clear address", s));
    }

    auto master_mtu = iface.get_interface_mtu(m);
    if (!master_mtu) return platform::fail(fmt::format("Master interface '{}': Failed to get MTU", m));
    auto slave_mtu = iface.get_interface_mtu(s);
    if (!slave_mtu) return platform::fail(fmt::format("Slave interface '{}': Failed to get MTU", s));
    if (*master_mtu != *slave_mtu && !iface.set_interface_mtu(s, *master_mtu))
        return platform::fail(fmt::format("Slave interface '{}': Failed to set MTU", s));

    auto master_mac = iface.get_interface_mac(m);
    if (!master_mac) return platform::fail(fmt::format("Master interface '{}': Failed to get hardware address", m));
    auto slave_mac = iface.get_interface_mac(s);
    if (!slave_mac) return platform::fail(fmt::format("Slave interface '{}': Failed to get hardware address", s));
    if (*master_mac != kNoHardwareAddress) state.master_hwaddr_set = true;

    if (state.master_hwaddr_set) {
        // Newer drivers manage the slaves' addresses themselves.
        if (iface.abi_version() <= 0) {
            if (!iface.set_interface_mac(s, *master_mac))
                return platform::fail(fmt::format("Slave interface '{}': Failed to set hardware address", s));
            if (!iface.set_interface_up(s))
                return platform::fail(fmt::format("Slave interface '{}': Failed to enable interface", s));
        }
    } else {
        // The master takes the first slave's address; the slave stays down.
        if (iface.abi_version() <= 0 && !iface.set_interface_down(m))
            return platform::fail(fmt::format("Master interface '{}': Failed to disable interface", m));
        if (!iface.set_interface_mac(m, *slave_mac))
            return platform::fail(fmt::format("Master interface '{}': Failed to set hardware address", m));
        if (iface.abi_version() <= 0 && !iface.set_interface_up(m))
            return platform::fail(fmt::format("Master interface '{}': Failed to enable interface", m));
        state.master_hwaddr_set = true;
    }

    if (auto w = write_control(iface, master.slaves_path(), fmt::format("+{}", s)); !w)
        return platform::fail(
            fmt::format("Master interface '{}': Failed to add slave interface '{}': {}", m, s, w.error().message()));
    iface.progress(fmt::format("Master interface '{}': Successfully added slave interface '{}'\n", m, s));
    return {};
}

Result<void> release(NetworkInterface& iface, const ConfirmedMaster& master, std::string_view s) {
    const std::string& m = master.given();

    auto flags = iface.get_interface_flags(s);
    if (!flags) return platform::fail(fmt::format("Slave interface '{}' not found", s));
    if ((*flags & IFF_SLAVE) == 0)
        return platform::fail(
            fmt::format("Invalid operation: Specified slave interface '{}' is not a slave device", s));

    if (auto w = write_control(iface, master.slaves_path(), fmt::format("-{}", s)); !w)
        return platform::fail(fmt::format("Master interface '{}': Failed to release slave interface '{}': {}", m, s,
                                          w.error().message()));

    if (iface.abi_version() <= 0 && !iface.set_interface_down(s))
        return platform::fail(fmt::format("Slave interface '{}': Failed to disable interface", s));
    if (!iface.set_interface_mtu(s, kDefaultMtu))
        return platform::fail(fmt::format("Slave interface '{}': Failed to set default MTU", s));

    iface.progress(fmt::format("Master interface '{}': Successfully released slave interface '{}'\n", m, s));
    return {};
}

Result<void> change_active(NetworkInterface& iface, const ConfirmedMaster& master, std::string_view s) {
    const std::string& m = master.given();

    if (!iface.get_link_index(m)) return platform::fail(fmt::format("Master interface '{}' not found", m));
    if (!iface.get_link_index(s)) return platform::fail(fmt::format("Slave interface '{}' not found", s));
    auto flags = iface.get_interface_flags(s);
    if (!flags) return platform::fail(fmt::format("Failed to get flags of slave interface '{}'", s));
    if ((*flags & IFF_SLAVE) == 0)
        return platform::fail(
            fmt::format("Invalid operation: Specified slave interface '{}' is not a slave device", s));

    if (auto w = write_control(iface, master.active_slave_path(), std::string(s)); !w)
        return platform::fail(w.error().message());

    iface.progress(fmt::format("Master interface '{}': Active slave interface changed to '{}'\n", m, s));
    return {};
}

}  // namespace probekit::tools::bondset

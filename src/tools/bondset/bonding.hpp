// The bonding commands: attach a slave, detach it, change the active slave.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tools/bondset/network.hpp"

namespace probekit::tools::bondset {

// A master the kernel has listed as an existing link in this run. Only such a
// name ever becomes part of a path under /sys.
class ConfirmedMaster {
public:
    // The name as given, and the kernel's own name of the link when that one
    // can stand as one component of a path; nothing otherwise.
    static std::optional<ConfirmedMaster> from_link(std::string_view given, const nl::LinkView& link);

    const std::string& given() const { return given_; }
    const std::string& kernel_name() const { return kernel_name_; }

    std::string slaves_path() const { return "/sys/class/net/" + kernel_name_ + "/bonding/slaves"; }
    std::string active_slave_path() const { return "/sys/class/net/" + kernel_name_ + "/bonding/active_slave"; }

private:
    ConfirmedMaster(std::string given, std::string kernel_name)
        : given_(std::move(given)), kernel_name_(std::move(kernel_name)) {}
    std::string given_;
    std::string kernel_name_;
};

// The kernel's rule for interface names: 1 to 15 bytes, not "." or "..", no
// "/", ":" or white space.
bool is_valid_interface_name(std::string_view name);

// What one run of attachments has settled so far.
struct EnslaveState {
    // The master has a hardware address, its own or one taken from the first slave.
    bool master_hwaddr_set = false;
};

Result<void> enslave(NetworkInterface& iface, EnslaveState& state, const ConfirmedMaster& master,
                     std::string_view slave);
Result<void> release(NetworkInterface& iface, const ConfirmedMaster& master, std::string_view slave);
Result<void> change_active(NetworkInterface& iface, const ConfirmedMaster& master, std::string_view slave);

}  // namespace probekit::tools::bondset

// The bonding commands: attach a slave, detach it, change the active slave.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tools/bondset/network.hpp"

namespace probekit::tools::bondset::bonding {

using network::BondError;
using network::BondResult;
using network::NetworkInterface;

// A master the kernel has listed as an existing link in this run. Only such a
// name ever becomes part of a path under /sys.
class ConfirmedMaster {
public:
    // The name as given, and the kernel's own name of the link when that one
    // can stand as one component of a path; nothing otherwise.
    static std::optional<ConfirmedMaster> from_link(std::string_view given, const network::nl::LinkView& link);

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

BondResult<void> enslave(NetworkInterface& iface, const ConfirmedMaster& master, std::string_view slave);
BondResult<void> release(NetworkInterface& iface, const ConfirmedMaster& master, std::string_view slave);
BondResult<void> change_active(NetworkInterface& iface, const ConfirmedMaster& master, std::string_view slave);

}  // namespace probekit::tools::bondset::bonding

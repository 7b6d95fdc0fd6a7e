/*
 * Picks the interface and the addresses of one probe run as pure functions that return values or
 * Failure records and print nothing. find_interface searches the given list by exact name, then by
 * the target's network, then by preferred name prefix, then by suitability alone. choose_base,
 * check_answer_mode, check_hardware_address and choose_probe_addresses then derive the own address
 * B and the probes' S and P. Each of them can stop the run with a Failure that carries its message
 * and exit status.
 */
#include "neighprobe/choice.hpp"

#include <net/if.h>

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

namespace probekit::neighprobe {

namespace {

// Earlier prefixes win over list order, and matching is by starts_with, so "enp" covers enp3s0 and
// "eth0" also matches eth0.100.
constexpr std::array<std::string_view, 8> kPreferredPrefixes = {"eth0", "eno1", "enp", "ens",
                                                                 "em1",  "wlan0", "wlp", "wlo"};

bool on_network_of(const NetInterface& iface, Ipv4Addr a) {
    return std::any_of(iface.networks.begin(), iface.networks.end(),
                       [&](const platform::IpNetwork& n) { return n.address.is_v4() && n.contains(a); });
}

// Exact equality with one of the interface's own IPv4 addresses. Answer and unsolicited modes need
// this, because they announce an address the host itself holds.
bool is_address_of(const NetInterface& iface, Ipv4Addr a) {
    return std::any_of(iface.networks.begin(), iface.networks.end(),
                       [&](const platform::IpNetwork& n) { return n.address.is_v4() && n.address.v4() == a; });
}

// List order decides which address becomes the default B.
std::optional<Ipv4Addr> first_ipv4(const NetInterface& iface) {
    for (const auto& n : iface.networks)
        if (n.address.is_v4()) return n.address.v4();
    return std::nullopt;
}

// Returns an index rather than an iterator, so a Selection can point back into the caller's list.
template <class Pred>
std::optional<std::size_t> first_where(std::span<const NetInterface> list, Pred pred) {
    for (std::size_t i = 0; i < list.size(); ++i)
        if (pred(list[i])) return i;
    return std::nullopt;
}

// Status 1 unless given; a bad -s address and the answer-mode check use 2.
Failure failure(std::string message, int status = 1) { return Failure{platform::Error(std::move(message)), status}; }

}  // namespace

// A down interface is unsuitable even when it has addresses and a MAC.
bool is_suitable(const NetInterface& iface) {
    return (iface.flags & IFF_LOOPBACK) == 0 && iface.mac.has_value() && iface.has_ipv4() &&
           (iface.flags & IFF_UP) != 0;
}

std::optional<Selection> find_interface(std::span<const NetInterface> list, const std::optional<std::string>& device,
                                        Ipv4Addr target) {
    // A named device that is absent yields nothing, with no fallback to the automatic search, so
    // no_interface can report the name.
    if (device) {
        if (auto i = first_where(list, [&](const NetInterface& n) { return n.name == *device; }))
            return Selection{*i, Pick::Named};
        return std::nullopt;
    }
    if (auto i = first_where(list, [&](const NetInterface& n) { return is_suitable(n) && on_network_of(n, target); }))
        return Selection{*i, Pick::SameNetwork};
    // Prefixes form the outer loop, so prefix order outranks list order.
    for (std::string_view prefix : kPreferredPrefixes) {
        if (auto i = first_where(list, [&](const NetInterface& n) { return is_suitable(n) && n.name.starts_with(prefix); }))
            return Selection{*i, Pick::Preferred};
    }
    if (auto i = first_where(list, is_suitable)) return Selection{*i, Pick::FirstSuitable};
    return std::nullopt;
}

std::expected<BaseChoice, Failure> choose_base(const NeighProbeConfig& config, const NetInterface& iface) {
    BaseChoice choice;
    if (config.source) {
        auto parsed = Ipv4Addr::parse(*config.source);
        // An unparseable -s address ends the run with status 2.
        if (!parsed) return std::unexpected(failure(fmt::format("invalid source {}", *config.source), 2));
        choice.base = *parsed;
        // Only a warning, and -q suppresses it; the address outside the interface's networks is
        // still used as B.
        if (!on_network_of(iface, *parsed) && !config.quiet)
            choice.warning = fmt::format("Warning: Source IP {} may not be reachable via interface {}\n",
                                         parsed->to_string(), iface.name);
    } else {
        auto first = first_ipv4(iface);
        if (!first) return std::unexpected(failure(fmt::format("Interface {} has no IPv4 address", iface.name)));
        choice.base = *first;
    }
    return choice;
}

std::expected<Ipv4Addr, Failure> check_answer_mode(const NeighProbeConfig& config, const NetInterface& iface,
                                                   Ipv4Addr target, Ipv4Addr base) {
    if (!config.arp_answer) return base;
    // Status 2, with a message in the form of a bind error.
    if (!is_address_of(iface, target)) return std::unexpected(failure("bind: Cannot assign requested address", 2));
    return config.source ? base : target;
}

std::optional<Failure> check_hardware_address(const NetInterface& iface) {
    if (iface.mac) return std::nullopt;
    return failure(fmt::format("Interface {} has no MAC address", iface.name));
}

Failure channel_failure(const platform::Error& error) {
    // A permission error gets a hint about privileges instead of the raw message.
    if (error.permission_denied()) return failure("Operation not permitted\nTry running with sudo or as root user");
    return failure(fmt::format("Failed to create channel: {}", error.message()));
}

Failure no_interface(const std::optional<std::string>& device, Ipv4Addr target) {
    if (device) return failure(fmt::format("Interface {} not found", *device));
    return failure(
        fmt::format("No suitable network interface found for target {}\n"
                    "Try specifying an interface with -I option",
                    target.to_string()));
}

std::expected<ProbeAddresses, Failure> choose_probe_addresses(const NeighProbeConfig& config, const NetInterface& iface,
                                                              Ipv4Addr target, Ipv4Addr base) {
    // -A also sets unsolicited_arp after parsing, so answer mode takes this branch too.
    if (config.unsolicited_arp) {
        if (!is_address_of(iface, target))
            return std::unexpected(
                failure(fmt::format("Target IP address {} is not on interface {}", target.to_string(), iface.name)));
        // S and P are both B, not the target, so with -s the announced address is the -s one.
        return ProbeAddresses{base, base};
    }
    // Under -D the sender is a default Ipv4Addr, so the probe does not claim the address; P stays
    // the target.
    return ProbeAddresses{config.duplicate_address_detection ? Ipv4Addr{} : base, target};
}

}  // namespace probekit::neighprobe

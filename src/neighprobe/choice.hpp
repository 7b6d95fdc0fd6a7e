// Which interface a run uses and which addresses its probes carry. Pure: the
// callers log and print.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "neighprobe/config.hpp"
#include "platform/error.hpp"
#include "platform/ipaddr.hpp"
#include "platform/netif.hpp"

namespace probekit::neighprobe {

using platform::Ipv4Addr;
using platform::NetInterface;

// Up, not loopback, with a hardware address and an IPv4 network.
bool is_suitable(const NetInterface& iface);

enum class Pick { Named, SameNetwork, Preferred, FirstSuitable };

struct Selection {
    std::size_t index = 0;  // into the list searched
    Pick how = Pick::Named;
};

// With a device name: the first entry of that exact name, suitable or not.
// Without: the first suitable interface on the target's network, else the first
// suitable one of the preferred name prefixes (in their order), else the first
// suitable one.
std::optional<Selection> find_interface(std::span<const NetInterface> list, const std::optional<std::string>& device,
                                        Ipv4Addr target);

// A set-up check that ends the run: what standard error shows after the
// program's name, and the exit status.
struct Failure {
    platform::Error error;
    int status = 1;
};

// No interface fits: the named one is missing, or none is suitable.
Failure no_interface(const std::optional<std::string>& device, Ipv4Addr target);

struct BaseChoice {
    Ipv4Addr base;
    std::optional<std::string> warning;  // for standard output, before the run goes on
};

// The own address B: the -s address (with a warning when it lies outside the
// interface's networks), else the interface's first IPv4 address.
std::expected<BaseChoice, Failure> choose_base(const NeighProbeConfig& config, const NetInterface& iface);

// In answer mode the target must be one of the interface's addresses and,
// without -s, becomes B. A separate step, so that the warning of choose_base
// is written before this check can end the run.
std::expected<Ipv4Addr, Failure> check_answer_mode(const NeighProbeConfig& config, const NetInterface& iface,
                                                   Ipv4Addr target, Ipv4Addr base);

std::optional<Failure> check_hardware_address(const NetInterface& iface);

// How a failed channel open is reported.
Failure channel_failure(const platform::Error& error);

struct ProbeAddresses {
    Ipv4Addr sender;  // S
    Ipv4Addr target;  // P: also where replies must come from
    bool operator==(const ProbeAddresses&) const = default;
};

// S and P by mode: unsolicited (and answer) modes announce B itself, which
// needs the target to be one of the interface's addresses; -D sends from
// 0.0.0.0.
std::expected<ProbeAddresses, Failure> choose_probe_addresses(const NeighProbeConfig& config, const NetInterface& iface,
                                                              Ipv4Addr target, Ipv4Addr base);

}  // namespace probekit::neighprobe

#include "hopscan/run.hpp"

#include <string>
#include <utility>
#include <vector>

#include "common/dns.hpp"
#include "common/logging.hpp"
#include "hopscan/trace4.hpp"
#include "hopscan/trace6.hpp"

namespace probekit::hopscan {

namespace {

constexpr std::string_view LOG_TARGET = "probekit::hopscan";

using platform::IpAddr;
using platform::Result;

}  // namespace

namespace {

// A literal, or the lookup's choice; the zone text of the literal, or the
// scope id the lookup gave for its choice.
struct Chosen {
    IpAddr address;
    std::string zone_text;
    std::uint32_t looked_up_scope = 0;
};

Result<Chosen> choose_address_of(const HopscanConfig& config) {
    if (auto literal = literal_destination(config.destination, config.use_ipv4, config.use_ipv6)) {
        if (!*literal) return platform::fail(literal->error());
        return Chosen{**literal, std::string(split_zone(config.destination).second), 0};
    }
    auto found = common::dns::lookup_host(config.destination);
    if (!found) return platform::fail(found.error());
    std::vector<IpAddr> list;
    for (const auto& entry : *found) list.push_back(entry.ip);
    auto chosen = choose_looked_up(list, config.use_ipv4, config.use_ipv6, config.destination);
    if (!chosen) return platform::fail(chosen.error());
    for (const auto& entry : *found)
        if (entry.ip == *chosen) return Chosen{*chosen, {}, entry.scope_id};
    return Chosen{*chosen, {}, 0};
}

// The interface of a link-local or zoned IPv6 destination: the zone's, the
// lookup's scope, or the first with a link-local address.
Result<const platform::NetInterface*> scope_interface(const std::vector<platform::NetInterface>& interfaces,
                                                      const Chosen& chosen) {
    if (!chosen.zone_text.empty()) return zone_interface(interfaces, chosen.zone_text);
    if (chosen.looked_up_scope != 0) {
        auto named = zone_interface(interfaces, std::to_string(chosen.looked_up_scope));
        return named ? *named : nullptr;
    }
    return default_link_local_interface(interfaces);
}

}  // namespace

Result<Destination> choose_destination(const HopscanConfig& config) {
    auto chosen = choose_address_of(config);
    if (!chosen) return platform::fail(chosen.error());
    Destination d;
    d.address = chosen->address;
    if (!d.address.is_v6()) return d;
    // A mapped address is reached over IPv4: an IPv6 socket would send
    // IPv4 datagrams whose reports never reach its IPv6 error queue.
    if (auto v4 = d.address.v6().mapped_ipv4()) {
        d.address = *v4;
        return d;
    }
    if (!d.address.v6().is_unicast_link_local() && chosen->zone_text.empty()) return d;
    auto interfaces = platform::interfaces();
    if (!interfaces) return platform::fail_context(interfaces.error(), "Failed to list interfaces");
    auto via = scope_interface(*interfaces, *chosen);
    if (!via) return platform::fail(via.error());
    if (*via != nullptr) {
        d.scope_id = (*via)->index;
        d.zone = (*via)->name;
    }
    return d;
}

Result<common::signal::RunEnd> run(const HopscanConfig& config, std::FILE* out) {
    auto destination = choose_destination(config);
    if (!destination) return platform::fail(destination.error());
    if (destination->address.is_v6()) {
        LOG_INFO("Tracing IPv6 destination {}", destination->address.to_string());
        return hopscan_run_udp_ipv6(config, *destination, out);
    }
    LOG_INFO("Tracing IPv4 destination {}", destination->address.to_string());
    return hopscan_run_udp_ipv4(config, *destination, out);
}

}  // namespace probekit::hopscan

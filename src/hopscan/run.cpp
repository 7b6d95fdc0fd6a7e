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

Result<Destination> choose_destination(const HopscanConfig& config) {
    Destination d;
    std::string zone_text;
    std::uint32_t looked_up_scope = 0;
    if (auto literal = literal_destination(config.destination, config.use_ipv4, config.use_ipv6)) {
        if (!*literal) return platform::fail(literal->error());
        d.address = **literal;
        zone_text = std::string(split_zone(config.destination).second);
    } else {
        auto found = common::dns::lookup_host(config.destination);
        if (!found) return platform::fail(found.error());
        std::vector<IpAddr> list;
        for (const auto& entry : *found) list.push_back(entry.ip);
        auto chosen = choose_address(list, config.use_ipv4, config.use_ipv6);
        if (!chosen) return platform::fail("Unable to resolve destination: " + config.destination);
        d.address = *chosen;
        for (const auto& entry : *found)
            if (entry.ip == *chosen) {
                looked_up_scope = entry.scope_id;
                break;
            }
    }
    // A mapped address is reached over IPv4: an IPv6 socket would send
    // IPv4 datagrams whose reports never reach its IPv6 error queue.
    if (auto v4 = mapped_ipv4(d.address)) {
        d.address = *v4;
        return d;
    }
    if (!d.address.is_v6()) return d;
    const bool link_local = d.address.v6().is_unicast_link_local();
    if (!link_local && zone_text.empty()) return d;

    auto interfaces = platform::interfaces();
    if (!interfaces) return platform::fail_context(interfaces.error(), "Failed to list interfaces");
    const platform::NetInterface* via = nullptr;
    if (!zone_text.empty()) {
        auto named = zone_interface(*interfaces, zone_text);
        if (!named) return platform::fail(named.error());
        via = *named;
    } else if (looked_up_scope != 0) {
        auto named = zone_interface(*interfaces, std::to_string(looked_up_scope));
        if (named) via = *named;
    } else {
        via = default_link_local_interface(*interfaces);
    }
    if (via != nullptr) {
        d.scope_id = via->index;
        d.zone = via->name;
    }
    return d;
}

Result<TraceEnd> run(const HopscanConfig& config, std::FILE* out) {
    auto destination = choose_destination(config);
    if (!destination) return platform::fail(destination.error());
    if (destination->address.is_v6()) {
        LOG_INFO("Tracing IPv6 destination {}", destination->address.to_string());
        return hopscan_run_udp_ipv6(config, Ipv6Target{destination->address.v6(), destination->scope_id,
                                                       destination->zone},
                                    out);
    }
    LOG_INFO("Tracing IPv4 destination {}", destination->address.to_string());
    return hopscan_run_udp_ipv4(config, destination->address.v4(), out);
}

}  // namespace probekit::hopscan

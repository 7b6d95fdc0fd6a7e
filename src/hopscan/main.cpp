#include "hopscan/main.hpp"

#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "common/dns.hpp"
#include "common/logging.hpp"
#include "common/signal.hpp"
#include "common/streams.hpp"
#include "hopscan/trace4.hpp"
#include "hopscan/trace6.hpp"

namespace probekit::hopscan {

namespace {

constexpr std::string_view LOG_TARGET = "probekit::hopscan";

using platform::IpAddr;
using platform::Result;

}  // namespace

std::pair<std::string_view, std::string_view> split_zone(std::string_view text) {
    const auto percent = text.find('%');
    if (percent == std::string_view::npos) return {text, {}};
    return {text.substr(0, percent), text.substr(percent + 1)};
}

std::optional<Result<IpAddr>> literal_destination(std::string_view text, bool use_ipv4, bool use_ipv6) {
    auto [address_text, zone] = split_zone(text);
    std::optional<IpAddr> address;
    if (zone.empty() && address_text.size() == text.size()) {
        address = IpAddr::parse(text);
    } else if (auto v6 = platform::Ipv6Addr::parse(address_text)) {
        address = IpAddr(*v6);  // only IPv6 addresses carry a zone
    }
    if (!address) return std::nullopt;
    if (auto v4 = mapped_ipv4(*address); v4 && zone.empty()) address = *v4;
    if (address->is_v6() && use_ipv4)
        return Result<IpAddr>(platform::fail("IPv6 address specified but -4 option used"));
    if (address->is_v4() && use_ipv6)
        return Result<IpAddr>(platform::fail("IPv4 address specified but -6 option used"));
    return Result<IpAddr>(*address);
}

std::optional<IpAddr> choose_address(const std::vector<IpAddr>& list, bool use_ipv4, bool use_ipv6) {
    if (list.empty()) return std::nullopt;
    auto first_of = [&](bool v6) -> std::optional<IpAddr> {
        for (const auto& a : list)
            if (a.is_v6() == v6) return a;
        return std::nullopt;
    };
    if (use_ipv6) return first_of(true).value_or(list.front());
    if (use_ipv4) return first_of(false).value_or(list.front());
    return list.front();
}

Result<const platform::NetInterface*> zone_interface(const std::vector<platform::NetInterface>& list,
                                                     std::string_view zone) {
    for (const auto& i : list)
        if (i.name == zone) return &i;
    std::uint32_t index = 0;
    const auto [end, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), index);
    if (ec == std::errc{} && end == zone.data() + zone.size()) {
        for (const auto& i : list)
            if (i.index == index) return &i;
    }
    return platform::fail("Unknown interface in destination: " + std::string(zone));
}

std::optional<IpAddr> mapped_ipv4(const IpAddr& address) {
    if (!address.is_v6()) return std::nullopt;
    const auto& o = address.v6().octets;
    for (std::size_t i = 0; i < 10; ++i)
        if (o[i] != 0) return std::nullopt;
    if (o[10] != 0xff || o[11] != 0xff) return std::nullopt;
    return IpAddr(platform::Ipv4Addr{{o[12], o[13], o[14], o[15]}});
}

const platform::NetInterface* default_link_local_interface(const std::vector<platform::NetInterface>& list) {
    for (const auto& i : list) {
        if (!(i.flags & IFF_UP)) continue;
        for (const auto& n : i.networks)
            if (n.address.is_v6() && n.address.v6().is_unicast_link_local()) return &i;
    }
    return nullptr;
}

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

namespace {

Result<TraceEnd> run(const HopscanConfig& config) {
    auto destination = choose_destination(config);
    if (!destination) return platform::fail(destination.error());
    if (destination->address.is_v6()) {
        LOG_INFO("Tracing IPv6 destination {}", destination->address.to_string());
        return hopscan_run_udp_ipv6(config, Ipv6Target{destination->address.v6(), destination->scope_id,
                                                       destination->zone});
    }
    LOG_INFO("Tracing IPv4 destination {}", destination->address.to_string());
    return hopscan_run_udp_ipv4(config, destination->address.v4());
}

}  // namespace

int main(int argc, char** argv) {
    common::streams::guard_standard_streams("pkhops");
    // Issued before the logger exists, so never shown.
    LOG_INFO("pkhops starting");
    // Hop lines must reach a pipe as each hop ends, not when the trace does.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    common::logging::init_logger();
    common::signal::initialize_signal_handler();
    const HopscanConfig config = HopscanConfig::from_args(argc, argv);
    LOG_DEBUG("Config: {}", debug_string(config));
    const auto r = run(config);
    if (!r) {
        LOG_ERROR("Error: {}", r.error().debug());
        std::fflush(stdout);
        std::exit(1);
    }
    if (*r == TraceEnd::Interrupted) {
        std::fflush(stdout);
        std::exit(1);
    }
    return 0;
}

}  // namespace probekit::hopscan

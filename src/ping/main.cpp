/*
 * Runs the pkecho program. main guards the standard streams, makes stdout line-buffered, starts
 * logging and signal handling, and parses the command line into PingConfig. A forced-IPv6
 * node-information run must name an IPv6 literal and goes straight to ping6_run. Every other run
 * resolves its host with resolve_target: a literal is taken as is, a name is looked up,
 * IPv4-mapped addresses become IPv4, the forced family filters the list and the first address left
 * is the target. That target's family picks ping6_run or ping4_run. Resolution and
 * node-information failures are printed and logged, an echo engine's failure is only printed, and
 * each gives exit status 1.
 */
#include "ping/main.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/dns.hpp"
#include "common/logging.hpp"
#include "common/signal.hpp"
#include "common/streams.hpp"
#include "ping/ipv6_engine.hpp"
#include "ping/ipv4_engine.hpp"
#include "ping/config.hpp"
#include "ping/output.hpp"

namespace probekit::ping {

namespace {

// Start-up's records keep the module path under which users filter them.
constexpr std::string_view LOG_TARGET = "probekit::ping::ping_impl";

using platform::Error;
using platform::IpAddr;
using platform::Result;

// What the forward lookups of a host name found.
struct Found {
    std::string canonical;  // the first CNAME answer without its trailing dots, else the host
    std::vector<IpAddr> ips;  // in resolver order, adjacent duplicates removed
};

// The canonical name comes from its own lookup and falls back to host. With a forced family only
// that record type is asked, and its failure ends the lookup. Otherwise both types are asked, AAAA
// before A for localhost and A before AAAA for any other name. Each of those failures is only
// logged, so an empty list can come back as success.
Result<Found> lookup_host(const PingConfig& config, const std::string& host) {
    using common::dns::RecordType;
    auto resolver = common::dns::Resolver::from_system_conf();
    if (!resolver) return platform::fail_context(std::move(resolver.error()), "Failed to create resolver");

    Found found{common::dns::canonical_name(*resolver, host).value_or(host), {}};
    std::vector<IpAddr>& ips = found.ips;
    if (config.force_ipv4 || config.force_ipv6) {
        const bool v4 = config.force_ipv4;
        if (auto r = common::dns::lookup_and_extend_ips(*resolver, host, v4 ? RecordType::A : RecordType::AAAA, ips);
            !r)
            return platform::fail(std::move(r.error()));
        // For a forced family the family line is printed here, and only when something was found;
        // resolve_target then skips its own line.
        if (config.verbose && !ips.empty()) print_family_line(stdout, v4 ? "AF_INET" : "AF_INET6", found.canonical);
    } else if (host == "localhost") {
        if (auto r = common::dns::lookup_and_extend_ips(*resolver, host, RecordType::AAAA, ips); !r)
            LOG_DEBUG("IPv6 lookup failed for localhost: {}", r.error().message());
        if (auto r = common::dns::lookup_and_extend_ips(*resolver, host, RecordType::A, ips); !r)
            LOG_DEBUG("IPv4 lookup failed for localhost: {}", r.error().message());
    } else {
        if (auto r = common::dns::lookup_and_extend_ips(*resolver, host, RecordType::A, ips); !r)
            LOG_DEBUG("IPv4 lookup failed: {}", r.error().message());
        if (auto r = common::dns::lookup_and_extend_ips(*resolver, host, RecordType::AAAA, ips); !r)
            LOG_DEBUG("IPv6 lookup failed: {}", r.error().message());
    }
    // std::unique drops only adjacent repeats: [a, a, b, a] becomes [a, b, a].
    ips.erase(std::unique(ips.begin(), ips.end()), ips.end());
    return found;
}

Error family_not_supported(const std::string& host) {
    return Error(host + ": Address family for hostname not supported");
}

// ::ffff:a.b.c.d names an IPv4 host; an ICMPv6 request to it goes nowhere.
IpAddr by_family(const IpAddr& address) {
    if (address.is_v6()) {
        if (auto v4 = address.v6().mapped_ipv4()) return *v4;
    }
    return address;
}

// The address the run sends to.
Result<IpAddr> resolve_target(PingConfig& config, const std::string& host) {
    std::vector<IpAddr> ips;
    std::string canonical;
    // A literal skips DNS, and canonical stays empty; the later family line is printed only for
    // names, so that value is never shown.
    if (auto parsed = IpAddr::parse(host)) {
        const IpAddr literal = by_family(*parsed);
        LOG_INFO("Target is an IP address: {}", literal.to_string());
        // Whether host was a literal, and for a name its canonical form, are written into config
        // before any run starts.
        config.is_direct_ip_input = true;
        ips.push_back(literal);
        if (config.verbose) print_family_line(stdout, literal.is_v4() ? "AF_INET" : "AF_INET6", host);
    } else {
        LOG_INFO("Target is a domain name: {}", host);
        config.is_direct_ip_input = false;
        auto found = lookup_host(config, host);
        if (!found) return platform::fail(std::move(found.error()));
        config.domain = found->canonical;
        canonical = std::move(found->canonical);
        ips = std::move(found->ips);
    }

    // No address at all reads as an unknown name; addresses only of the wrong family read as an
    // unsupported family.
    if (ips.empty()) return platform::fail(host + ": Name or service not known");
    // Mapping again covers names whose AAAA answers are IPv4-mapped, so a forced IPv4 run keeps
    // them and a forced IPv6 run drops them.
    std::ranges::transform(ips, ips.begin(), by_family);
    if (config.force_ipv4)
        std::erase_if(ips, [](const IpAddr& ip) { return !ip.is_v4(); });
    else if (config.force_ipv6)
        std::erase_if(ips, [](const IpAddr& ip) { return !ip.is_v6(); });
    if (ips.empty()) return platform::fail(family_not_supported(host));
    // The first address left wins; with no forced family this is an A answer first for any name
    // other than localhost.
    const IpAddr target = ips.front();

    // The family line names the target's family, so it waits for the filter;
    // the canonical name is the one the lookups found.
    if (config.verbose && !config.is_direct_ip_input && !config.force_ipv4 && !config.force_ipv6)
        print_family_line(stdout, target.is_v6() ? "AF_INET6" : "AF_INET", canonical);
    return target;
}

// Flushes stdout first, so lines already written come before the error message.
int general_failure(const Error& error) {
    std::fflush(stdout);
    fmt::print(stderr, "pkecho: {}\n", error.message());
    LOG_ERROR("Error running ping: {}", error.message());
    return 1;
}

// An engine's failure: its message alone, with no record (a refused raw
// socket reads "socket: Operation not permitted").
int engine_failure(const Error& error) {
    std::fflush(stdout);
    fmt::print(stderr, "pkecho: {}\n", error.message());
    return 1;
}

}  // namespace

platform::Result<platform::Ipv6Addr> nodeinfo_target(const std::string& host) {
    // Only a literal is parsed; this mode never looks a name up.
    auto address = platform::Ipv6Addr::parse(host);
    // A mapped address names an IPv4 host, which no node-information query reaches.
    if (!address || address->mapped_ipv4()) return platform::fail(family_not_supported(host));
    return *address;
}

int main(int argc, char** argv) {
    common::streams::guard_standard_streams("pkecho");
    // Reply lines must reach a pipe as they happen, not when the run ends.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    common::logging::init_logger();
    LOG_INFO("init command ...");
    PingConfig config = PingConfig::from_args(argc, argv);
    LOG_DEBUG("Config: {}", debug_string(config));
    common::signal::initialize_signal_handler();
    // starttime is taken after parsing and signal set-up, before any lookup.
    config.starttime = Clock::now();

    if (config.verbose)
        fmt::print(stdout,
                   "pkecho: sock4.fd: 3 (socktype: SOCK_RAW), sock6.fd: 4 (socktype: SOCK_RAW), "
                   "hints.ai_family: AF_UNSPEC\n\n");

    // A missing host is passed on as the empty string.
    const std::string host = config.host.value_or(std::string());

    // Only a forced-IPv6 node-information run bypasses resolution. A -N run without that goes
    // through resolve_target, and ping6_run still takes it into node-information mode when the
    // target is IPv6.
    if (config.force_ipv6 && !config.nodeinfo_opt.empty()) {
        LOG_INFO("Running IPv6 nodeinfo query");
        auto address = nodeinfo_target(host);
        if (!address) return general_failure(address.error());
        if (auto r = ping6_run(*address, config, stdout); !r) return general_failure(r.error());
        return 0;
    }

    auto target = resolve_target(config, host);
    if (!target) return general_failure(target.error());

    if (target->is_v6()) {
        LOG_INFO("Running ping6 for address: {}", target->to_string());
        if (auto r = ping6_run(target->v6(), config, stdout); !r) return engine_failure(r.error());
        LOG_INFO("Ping6 run completed");
        return 0;
    }
    LOG_INFO("Running ping4 for address: {}", target->to_string());
    if (auto r = ping4_run(target->v4(), config, stdout); !r) return engine_failure(r.error());
    LOG_INFO("Ping4 run completed");
    return 0;
}

}  // namespace probekit::ping

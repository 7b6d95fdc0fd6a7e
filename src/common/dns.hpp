// Name-resolution helpers shared by the tools.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/dns_message.hpp"
#include "platform/error.hpp"
#include "platform/ipaddr.hpp"
#include "platform/socket.hpp"

namespace probekit::common::dns {

// How the tools name the local host where a line shows the host's own report.
inline constexpr std::string_view LOCALHOST_LABEL = "localhost.localdomain";

// Blocking DNS stub resolver built from the system's resolver configuration
// (resolv.conf, hosts file). Each query drives the resolver's own event loop on
// the calling thread until the answer, an error or the configured time-out.
class Resolver {
public:
    // Errors carry the resolver library's text.
    static platform::Result<Resolver> from_system_conf();
    ~Resolver();
    Resolver(Resolver&&) noexcept;
    Resolver& operator=(Resolver&&) noexcept;

    using Answer = dns::Answer;

    // A and AAAA: the hosts file entry for the name if there is one, otherwise
    // DNS: the CNAME records of the answer followed by its addresses, each in
    // answer order. CNAME: DNS only, the CNAME records in answer order.
    // A reply without answer records is an error.
    platform::Result<std::vector<Answer>> query(const std::string& name, RecordType type);

private:
    struct Impl;
    explicit Resolver(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Appends the A or AAAA addresses of name to ips; on failure ips is unchanged.
platform::Result<void> lookup_and_extend_ips(Resolver& resolver, const std::string& name, RecordType type,
                                             std::vector<platform::IpAddr>& ips);

// The first CNAME answer for name without its trailing dots, in its printable
// form (control characters as escapes); nothing when the query fails or finds
// none.
std::optional<std::string> canonical_name(Resolver& resolver, const std::string& name);

// (display name, IPv4 addresses) of an IPv4 literal or a host name; the list
// of a success is never empty.
platform::Result<std::pair<std::string, std::vector<platform::Ipv4Addr>>> resolve_ipv4_addr(
    const std::string& target);

// The system library's lookup of a host name (or address text) for port 80
// over a stream socket: one endpoint per address, in the library's order, with
// its IPv6 scope. A failure reads "Failed to resolve {name}" over the
// library's own text.
platform::Result<std::vector<platform::Endpoint>> lookup_host(const std::string& name);

// Host name of an address text through the system library; the text itself
// when there is no name. The name comes in its printable form (control
// characters as escapes).
platform::Result<std::string> reverse_dns_lookup(const std::string& address);

}  // namespace probekit::common::dns

// Name-resolution helpers shared by the tools.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/ipaddr.hpp"

namespace probekit::common::dns {

enum class RecordType { A, AAAA, CNAME };
const char* to_string(RecordType type);

// Blocking DNS stub resolver built from the system's resolver configuration.
class Resolver {
public:
    static platform::Result<Resolver> from_system_conf();
    ~Resolver();
    Resolver(Resolver&&) noexcept;
    Resolver& operator=(Resolver&&) noexcept;

    // Answer data in answer order: A/AAAA as address text, CNAME as an
    // absolute name ending in ".".
    struct Answer {
        RecordType type;
        std::string data;
    };
    platform::Result<std::vector<Answer>> query(const std::string& name, RecordType type);

private:
    struct Impl;
    explicit Resolver(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

platform::Result<void> lookup_and_extend_ips(Resolver& resolver, const std::string& name, RecordType type,
                                             std::vector<platform::IpAddr>& ips);

platform::Result<std::pair<std::string, std::vector<platform::Ipv4Addr>>> resolve_ipv4_addr(
    const std::string& target);

platform::Result<std::string> reverse_dns_lookup(const std::string& address);

}  // namespace probekit::common::dns

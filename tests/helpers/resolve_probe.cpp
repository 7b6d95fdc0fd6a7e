// Calls the name-resolution helpers for the end-to-end tests.
//
//   resolve_probe ipv4 TARGET            resolve_ipv4_addr
//   resolve_probe lookup NAME TYPE...    lookup_and_extend_ips once per type, one list
//   resolve_probe query NAME TYPE        Resolver::query
//   resolve_probe reverse ADDRESS        reverse_dns_lookup
//
// Output, one item per line: "name TEXT", "addr ADDRESS", "answer TYPE DATA",
// and on failure "error OUTERMOST" followed by "cause TEXT" for each cause
// (status 1). TYPE is A, AAAA or CNAME. Logging follows PROBEKIT_LOG.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/dns.hpp"
#include "common/logging.hpp"

namespace dns = probekit::common::dns;

namespace {

int usage() {
    std::fputs("usage: resolve_probe ipv4 TARGET | lookup NAME TYPE... | query NAME TYPE | reverse ADDRESS\n", stderr);
    return 2;
}

std::optional<dns::RecordType> record_type(std::string_view text) {
    for (auto t : {dns::RecordType::A, dns::RecordType::AAAA, dns::RecordType::CNAME}) {
        if (text == dns::to_string(t)) return t;
    }
    return std::nullopt;
}

int print_error(const probekit::platform::Error& e) {
    const auto& chain = e.chain();
    std::printf("error %s\n", chain.front().c_str());
    for (std::size_t i = 1; i < chain.size(); ++i) std::printf("cause %s\n", chain[i].c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    probekit::common::logging::init_logger();
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 2) return usage();
    const std::string& mode = args[0];

    if (mode == "ipv4" && args.size() == 2) {
        auto r = dns::resolve_ipv4_addr(args[1]);
        if (!r) return print_error(r.error());
        std::printf("name %s\n", r->first.c_str());
        for (const auto& a : r->second) std::printf("addr %s\n", a.to_string().c_str());
        return 0;
    }

    if (mode == "reverse" && args.size() == 2) {
        auto r = dns::reverse_dns_lookup(args[1]);
        if (!r) return print_error(r.error());
        std::printf("name %s\n", r->c_str());
        return 0;
    }

    if ((mode == "lookup" && args.size() >= 3) || (mode == "query" && args.size() == 3)) {
        std::vector<dns::RecordType> types;
        for (std::size_t i = 2; i < args.size(); ++i) {
            auto t = record_type(args[i]);
            if (!t) return usage();
            types.push_back(*t);
        }
        auto resolver = dns::Resolver::from_system_conf();
        if (!resolver) return print_error(resolver.error());

        if (mode == "query") {
            auto answers = resolver->query(args[1], types.front());
            if (!answers) return print_error(answers.error());
            for (const auto& a : *answers) std::printf("answer %s %s\n", dns::to_string(a.type), a.data.c_str());
            return 0;
        }

        std::vector<probekit::platform::IpAddr> ips;
        std::optional<probekit::platform::Error> failure;
        for (auto t : types) {
            if (auto r = dns::lookup_and_extend_ips(*resolver, args[1], t, ips); !r) {
                failure = r.error();
                break;
            }
        }
        for (const auto& ip : ips) std::printf("addr %s\n", ip.to_string().c_str());
        return failure ? print_error(*failure) : 0;
    }

    return usage();
}

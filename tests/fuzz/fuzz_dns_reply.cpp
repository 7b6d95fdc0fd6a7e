// The resolver's answer path over an untrusted DNS reply to an A, AAAA or
// CNAME query: its CNAME records, then the addresses of the query's family.
// Input: one byte that picks the query type, then the reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "common/dns_message.hpp"
#include "platform/ipaddr.hpp"

namespace dns = probekit::common::dns;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const dns::RecordType type = data[0] % 3 == 0 ? dns::RecordType::A
                                 : data[0] % 3 == 1 ? dns::RecordType::AAAA
                                                    : dns::RecordType::CNAME;
    // An exact-size copy, so that a read one past the end is caught.
    const std::size_t n = size - 1;
    auto copy = std::make_unique<std::uint8_t[]>(n);
    std::copy(data + 1, data + size, copy.get());
    auto answers = dns::parse_reply_answers({copy.get(), n}, type);
    if (!answers) return 0;
    bool addresses = false;
    for (const auto& a : *answers) {
        if (a.type == dns::RecordType::CNAME) {
            // The chain comes first, each name absolute.
            if (addresses || a.data.empty() || a.data.back() != '.') std::abort();
            continue;
        }
        addresses = true;
        if (a.type != type) std::abort();
        auto ip = probekit::platform::IpAddr::parse(a.data);
        if (!ip || ip->is_v4() != (type == dns::RecordType::A)) std::abort();
    }
    return 0;
}

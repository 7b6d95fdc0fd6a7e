/*
 * Three reads of an IPv4 header's option area: the concatenated per-option suffixes that replies
 * report, a bounded walk that collects record-route hops, and the slice that identifies a route.
 */
#include "ping/ip_options.hpp"

#include <algorithm>

#include "platform/bytes.hpp"

namespace probekit::ping {

using platform::be32;
using platform::Ipv4Addr;

// The output grows with each option found. For a 12-byte area whose walk yields options at offsets
// 0 and 4, the result has 12 + 8 = 20 bytes.
std::vector<std::uint8_t> ipv4_option_suffixes(Bytes area) {
    std::vector<std::uint8_t> out;
    for (const auto& opt : platform::walk_ipv4_options(area)) {
        auto rest = area.subspan(opt.offset);
        out.insert(out.end(), rest.begin(), rest.end());
    }
    return out;
}

RecordRouteScan scan_record_route(Bytes area) {
    constexpr std::uint8_t END = 0, NOP = 1, RR = 7;
    RecordRouteScan scan;
    std::size_t pos = 0;
    while (pos < area.size()) {
        std::uint8_t type = area[pos];
        if (type == END) {
            ++pos;
            continue;
        }
        if (type == NOP) {
            scan.nop_seen = true;
            ++pos;
            continue;
        }
        // A type that needs a length byte, found at the last byte of the area, stops the walk.
        if (pos + 1 >= area.size()) break;
        std::size_t len = area[pos + 1];
        if (len < 2 || len > area.size() - pos) break;
        if (type == RR) {
            scan.record_route_seen = true;
            if (len > 2) {
                std::size_t pointer = area[pos + 2];
                // The first slot is at pointer 4, so a pointer of 12 gives (12 - 4) / 4 = 2 filled
                // slots, capped by the slots that fit in len - 3 bytes.
                std::size_t slots = pointer <= 4 ? 0 : std::min(pointer - 4, len - 3) / 4;
                for (std::size_t k = 0; k < slots; ++k) {
                    // Every slot lies inside the option: 3 + 4k + 4 <= 3 + (len - 3).
                    Ipv4Addr hop = Ipv4Addr::from_u32(be32(area, pos + 3 + 4 * k));
                    if (!hop.is_unspecified()) scan.hops.push_back(hop);
                }
            }
        }
        pos += len;
    }
    return scan;
}

Bytes record_route_key(Bytes area) {
    // For example, area[2] = 12 with 20 bytes gives 8 bytes from offset 3; with only 9 bytes it
    // gives 6.
    if (area.size() < 3 || area[2] <= 4) return {};
    std::size_t want = area[2] - 4u;
    std::size_t have = area.size() - 3;
    return area.subspan(3, std::min(want, have));
}

}  // namespace probekit::ping

// How pkecho reads the IPv4 options of an echo reply: the form in which it
// reports them and what its route block takes from them.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/ipaddr.hpp"
#include "platform/packet.hpp"

namespace probekit::ping {

using platform::Bytes;

// For each option of the walk in turn, the bytes from its first byte to the
// end of the area, appended: the form in which echo replies report options.
std::vector<std::uint8_t> ipv4_option_suffixes(Bytes area);

// What the route block reads from an option area. The walk treats
// whole type bytes 0 and 1 as one byte and stops at a missing length byte, a
// length below 2 or an option that runs past the end; the hops found so far
// stay. Non-zero addresses of the filled record-route slots, in order.
struct RecordRouteScan {
    bool nop_seen = false;
    bool record_route_seen = false;
    std::vector<platform::Ipv4Addr> hops;
};
RecordRouteScan scan_record_route(Bytes area);

// The bytes that identify a route: from offset 3 of the area, (area[2] - 4)
// of them, cut at the area's end; empty when area[2] is 4 or less. With the
// no-operation byte ahead of the record-route option this starts at its pointer.
Bytes record_route_key(Bytes area);

}  // namespace probekit::ping

// Debug renderings of received packet headers, for debug log records.
#pragma once

#include <span>
#include <string>

#include "platform/packet.hpp"

namespace probekit::platform {

// "Ipv4Header { version: 4, header_length: 20, tos: 0, total_length: 40, ... }";
// reads only the fixed 20 bytes.
std::string debug_text(const Ipv4Header& header);
// "IcmpHeader { type: 14, code: 0, checksum: 0x1a2b }".
std::string debug_text(const IcmpMessage& message);
// The options of an option area in walk order: "[Timestamp { length: 36, pointer: 21,
// overflow: 0, flag: 3, data: [..] }, End, End]".
std::string debug_options_text(Bytes area);

}  // namespace probekit::platform

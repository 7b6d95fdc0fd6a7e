/*
 * Formats IPv4 and ICMP header fields and IPv4 option areas as text for debug log records. The
 * option text follows walk_ipv4_options, so its sizes, and any cut at the area end, match what the
 * tools read.
 */
#include "platform/packet_debug.hpp"

#include <fmt/format.h>

#include "platform/bytes.hpp"
#include "platform/timestamp_option.hpp"

namespace probekit::platform {

std::string debug_text(const Ipv4Header& h) {
    // The top three bits are the flags and the low thirteen the fragment offset.
    const std::uint16_t flags_fragment = be16(h.bytes, 6);
    return fmt::format(
        "Ipv4Header {{ version: {}, header_length: {}, tos: {}, total_length: {}, identification: {}, flags: {}, "
        "fragment_offset: {}, ttl: {}, protocol: {}, checksum: {:#06x}, source: {}, destination: {} }}",
        h.bytes[0] >> 4, h.stated_header_length(), h.bytes[1], h.total_length(), be16(h.bytes, 4),
        flags_fragment >> 13, flags_fragment & 0x1fff, h.ttl(), h.protocol(), be16(h.bytes, 10),
        h.source().to_string(), h.destination().to_string());
}

std::string debug_text(const IcmpMessage& m) {
    return fmt::format("IcmpHeader {{ type: {}, code: {}, checksum: {:#06x} }}", m.type(), m.code(), be16(m.bytes, 2));
}

std::string debug_options_text(Bytes area) {
    std::string out = "[";
    for (const auto& opt : walk_ipv4_options(area)) {
        // A separator goes before every entry but the first, which is the case once out holds more
        // than the opening bracket.
        if (out.size() > 1) out += ", ";
        const Bytes bytes = area.subspan(opt.offset, opt.size);
        if (opt.number() == 0) {
            out += "End";
        } else if (opt.number() == 1) {
            out += "Nop";
        } else if (auto ts = Ipv4TimestampOption::parse(bytes); ts && opt.number() == Ipv4TimestampOption::NUMBER) {
            out += fmt::format("Timestamp {{ length: {}, pointer: {}, overflow: {}, flag: {}, data: [{}] }}",
                               ts->length(), ts->pointer(), ts->overflow(), ts->flag(), fmt::join(ts->data(), ", "));
        } else {
            out += fmt::format("Option {{ type: {}, data: [{}] }}", opt.type, fmt::join(bytes.subspan(1), ", "));
        }
    }
    return out + "]";
}

}  // namespace probekit::platform

/*
 * Builds the IPv4 timestamp options that are sent and wraps received ones in a view. The
 * prespecified builder lays out entries of an address and a big-endian time, then writes the
 * header last. The other builder makes a whole option area that holds one empty option.
 */
#include "platform/timestamp_option.hpp"

#include "platform/bytes.hpp"
#include "platform/packet.hpp"

namespace probekit::platform {

std::optional<Ipv4TimestampOption> Ipv4TimestampOption::parse(std::span<const std::uint8_t> bytes) {
    // Only the header is checked here, and the view keeps every byte it is given.
    if (bytes.size() < HEADER_LENGTH) return std::nullopt;
    return Ipv4TimestampOption{bytes};
}

std::vector<std::uint8_t> prespecified_timestamp_option(std::span<const TimestampEntry> entries, std::size_t filled) {
    constexpr std::size_t ENTRY = 8;
    std::vector<std::uint8_t> opt(Ipv4TimestampOption::HEADER_LENGTH + ENTRY * entries.size(), 0);
    std::span<std::uint8_t> out(opt);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::size_t off = Ipv4TimestampOption::HEADER_LENGTH + ENTRY * i;
        for (std::size_t k = 0; k < 4; ++k) out[off + k] = entries[i].address.octets[k];
        put_be32(out, off + 4, entries[i].time);
    }
    // The pointer counts from 1, from the type byte.
    const std::size_t pointer = Ipv4TimestampOption::HEADER_LENGTH + ENTRY * filled + 1;
    out[0] = Ipv4TimestampOption::TYPE;
    out[1] = static_cast<std::uint8_t>(opt.size());
    out[2] = static_cast<std::uint8_t>(pointer);
    out[3] = Ipv4TimestampOption::FLAG_PRESPECIFIED;
    return opt;
}

std::vector<std::uint8_t> timestamp_option(std::uint8_t flag, std::uint8_t length) {
    std::vector<std::uint8_t> area(IPV4_MAX_OPTIONS, 0);
    area[0] = Ipv4TimestampOption::TYPE;
    area[1] = length;
    area[2] = Ipv4TimestampOption::HEADER_LENGTH + 1;  // counted from 1
    area[3] = flag;
    return area;
}

}  // namespace probekit::platform

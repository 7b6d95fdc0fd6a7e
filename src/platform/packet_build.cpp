/*
 * Writes IPv4 header fields and ICMP timestamp messages into caller buffers at fixed offsets, then
 * computes checksums over the finished bytes. A checksum must be filled after every other byte is
 * written, because each sum covers the bytes as they stand at that moment.
 */
#include "platform/packet_build.hpp"

#include "platform/bytes.hpp"
#include "platform/checksum.hpp"

namespace probekit::platform {

namespace {

void put_addr(std::span<std::uint8_t> out, std::size_t off, const Ipv4Addr& a) {
    for (std::size_t i = 0; i < 4; ++i) out[off + i] = a.octets[i];
}

}  // namespace

void write_ipv4_header(std::span<std::uint8_t> out, const Ipv4HeaderFields& f) {
    // header_length 24 gives 24 / 4 = 6, so byte 0 is 0x46.
    out[0] = static_cast<std::uint8_t>(0x40 | ((f.header_length / 4) & 0x0f));
    out[1] = f.tos;
    put_be16(out, 2, f.total_length);
    put_be16(out, 4, f.identification);
    // Flags and fragment offset are written as zero, so the don't-fragment bit is clear.
    put_be16(out, 6, 0);
    out[8] = f.ttl;
    out[9] = f.protocol;
    put_be16(out, 10, 0);
    put_addr(out, 12, f.source);
    put_addr(out, 16, f.destination);
}

void fill_ipv4_header_checksum(std::span<std::uint8_t> datagram) {
    const std::size_t length = std::size_t{datagram[0] & 0x0fu} * 4;
    // The field is zeroed first because the sum covers it. IHL is read from byte 0, so any option
    // bytes are included.
    put_be16(datagram, 10, 0);
    put_be16(datagram, 10, internet_checksum(datagram.first(length)));
}

void write_icmp_timestamp(std::span<std::uint8_t> out, const IcmpTimestampFields& f) {
    out[0] = f.type;
    out[1] = 0;
    put_be16(out, 2, 0);
    put_be16(out, 4, f.identifier);
    put_be16(out, 6, f.sequence);
    put_be32(out, 8, f.originate);
    put_be32(out, 12, f.receive);
    put_be32(out, 16, f.transmit);
    // The sum covers exactly the 20 message bytes, so out must hold at least that many.
    fill_icmp_checksum(out.first(ICMP_TIMESTAMP_LENGTH));
}

void fill_icmp_checksum(std::span<std::uint8_t> message) {
    put_be16(message, 2, 0);
    put_be16(message, 2, internet_checksum(message));
}

}  // namespace probekit::platform

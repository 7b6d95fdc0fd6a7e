/*
 * Builds the two kinds of timestamp probe as complete IPv4 datagrams for a raw socket, and turns
 * wall-clock time into milliseconds since midnight UTC. Each builder zero-fills a buffer and
 * writes the IPv4 header. It then reads the injected clock once for the originate time and writes
 * the ICMP part after the header. The clock is the only outside input, so the same clock value and
 * arguments give the same bytes.
 */
#include "skewmeter/probe.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <array>

#include "common/logging.hpp"
#include "platform/bytes.hpp"
#include "platform/packet.hpp"
#include "platform/packet_build.hpp"
#include "platform/timestamp_option.hpp"

namespace probekit::skewmeter {

namespace {

constexpr std::string_view LOG_TARGET = "probekit::skewmeter";

using common::logging::list_form;
using platform::Ipv4Addr;
using platform::Ipv4Header;

constexpr std::uint32_t MS_PER_DAY = 86'400'000;
constexpr std::uint8_t TTL = 64;

}  // namespace

// The result is truncated to whole milliseconds and wraps at one day. For example, 90,061.5 s
// after the epoch gives secs 90,061 and sub_ms 500, so 90,061,500 % 86,400,000 = 3,661,500. Zero
// and negative durations give 0.
std::uint32_t ms_of_day(std::chrono::system_clock::duration since_epoch) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    if (ns <= 0) return 0;
    // Whole seconds of a 64-bit nanosecond count stay below 2^34: times 1000
    // they are far from overflowing 64 bits.
    const auto secs = static_cast<std::uint64_t>(ns / 1'000'000'000);
    const auto sub_ms = static_cast<std::uint64_t>((ns % 1'000'000'000) / 1'000'000);
    return static_cast<std::uint32_t>((secs * 1000 + sub_ms) % MS_PER_DAY);
}

std::uint32_t ms_since_midnight() {
    return ms_of_day(std::chrono::system_clock::now().time_since_epoch());
}

std::vector<std::uint8_t> build_icmp_timestamp_packet(const Ipv4Addr& source, const Ipv4Addr& target,
                                                      std::uint16_t identifier, std::uint16_t sequence,
                                                      const MsClock& now) {
    LOG_INFO("build icmp timestamp packet");
    // Every byte the writers below leave untouched goes out as zero, so the buffer must start
    // zero-filled.
    std::vector<std::uint8_t> pkt(ICMP_TIMESTAMP_PACKET_LENGTH, 0);
    std::span<std::uint8_t> out(pkt);
    // The header checksum stays zero: the kernel fills it in for a header the
    // program writes.
    platform::write_ipv4_header(out, {.header_length = Ipv4Header::MIN_LENGTH,
                                      .total_length = static_cast<std::uint16_t>(pkt.size()),
                                      .ttl = TTL,
                                      .protocol = IPPROTO_ICMP,
                                      .source = source,
                                      .destination = target});
    const std::uint32_t originate = now();
    LOG_DEBUG("send timestamp: {}", originate);
    auto icmp = out.subspan(Ipv4Header::MIN_LENGTH);
    platform::write_icmp_timestamp(icmp, {.type = platform::icmp::TIMESTAMP_REQUEST,
                                          .identifier = identifier,
                                          .sequence = sequence,
                                          .originate = originate});
    // Logs the message from the identifier on, skipping the type, code and checksum bytes.
    LOG_DEBUG("icmp packet: {}", list_form(icmp.subspan(4)));
    LOG_DEBUG("buffer : {}", list_form(pkt));
    return pkt;
}

std::vector<std::uint8_t> build_ip_timestamp_packet(const Ipv4Addr& source, const Ipv4Addr& target,
                                                    std::uint16_t identifier, std::uint16_t sequence,
                                                    bool three_timestamps, const MsClock& now) {
    LOG_INFO("build ip timestamp packet");
    // Three entries give a 4-byte option head plus 3 × 8 = 28 bytes, and four give 36. The totals
    // are then 68 and 76 bytes, which leaves 12 or 20 bytes for the echo message after the 56-byte
    // header.
    const std::size_t option_length = three_timestamps ? 28 : 36;
    const std::size_t total = option_length + 40;
    std::vector<std::uint8_t> pkt(total, 0);
    std::span<std::uint8_t> out(pkt);
    // The header keeps its 56 bytes for both forms; with three entries the
    // bytes after the option stay zero (end of option list).
    platform::write_ipv4_header(out, {.header_length = IP_TIMESTAMP_HEADER_LENGTH,
                                      .total_length = static_cast<std::uint16_t>(total),
                                      .ttl = TTL,
                                      .protocol = IPPROTO_ICMP,
                                      .source = source,
                                      .destination = target});
    const std::uint32_t originate = now();
    LOG_DEBUG("timestamp: {}", originate);
    // The target stamps entry 2 and this host entry 3 as the request and its
    // reply pass, as RFC 791 has hosts do for their own prespecified address.
    const std::array<platform::TimestampEntry, 4> entries{{{source, originate}, {target, 0}, {source, 0}, {}}};
    const auto option = platform::prespecified_timestamp_option(std::span(entries).first(three_timestamps ? 3 : 4), 1);
    // The option starts right after the 20-byte fixed part of the header.
    std::copy(option.begin(), option.end(), out.begin() + Ipv4Header::MIN_LENGTH);
    // The checksum must be computed after the option is copied in, because it covers the whole
    // 56-byte header including the option bytes.
    platform::fill_ipv4_header_checksum(out);

    auto icmp = out.subspan(IP_TIMESTAMP_HEADER_LENGTH);
    // Echo request: the code byte stays zero from the buffer fill. The identifier and sequence,
    // which the answer is later judged against, go big-endian at offsets 4 and 6.
    icmp[0] = platform::icmp::ECHO_REQUEST;
    platform::put_be16(icmp, 4, identifier);
    platform::put_be16(icmp, 6, sequence);
    // Computed last, over the fields already written; any later change to the ICMP bytes would
    // make it wrong.
    platform::fill_icmp_checksum(icmp);
    LOG_DEBUG("ip buffer: {}", list_form(pkt));
    return pkt;
}

}  // namespace probekit::skewmeter

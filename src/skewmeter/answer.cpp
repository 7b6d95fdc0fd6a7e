#include "skewmeter/answer.hpp"

#include <netinet/in.h>

#include <fmt/format.h>

#include "common/logging.hpp"
#include "platform/bytes.hpp"
#include "platform/packet.hpp"
#include "platform/packet_debug.hpp"
#include "platform/timestamp_option.hpp"

namespace probekit::skewmeter {

namespace {

constexpr std::string_view LOG_TARGET = "probekit::skewmeter";

using common::logging::list_form;
using platform::IcmpMessage;
using platform::Ipv4Addr;
using platform::Ipv4TimestampOption;

// Every time read from a packet is unsigned 32-bit; the arithmetic is signed 64-bit.
std::int64_t wide(std::uint32_t v) {
    return static_cast<std::int64_t>(v);
}

}  // namespace

platform::Result<std::optional<Sample>> decode_timestamp_reply(Bytes datagram, MsClock now) {
    const auto ip = platform::read_ipv4_lenient(datagram);
    if (!ip || ip->header.protocol() != IPPROTO_ICMP) return std::nullopt;
    LOG_DEBUG("is icmp packet");
    auto message = IcmpMessage::parse(ip->payload);
    if (!message) return std::nullopt;
    LOG_DEBUG("icmp packet type: {}", platform::debug_text(*message));
    if (message->type() != platform::icmp::TIMESTAMP_REPLY) return std::nullopt;
    LOG_DEBUG("is timestamp reply");

    // Identifier and sequence, then originate, receive and transmit time.
    const Bytes q = message->bytes.subspan(IcmpMessage::HEADER_LENGTH);
    if (q.size() < 12) return platform::fail("Invalid payload length");
    LOG_DEBUG("paylod: {}", list_form(q));
    if (q.size() != 16) return platform::fail("could not convert slice to array");
    const auto words = decode_timestamp_words(q);
    const std::int64_t t1 = wide(words[1]), t2 = wide(words[2]), t3 = wide(words[3]);
    const std::int64_t t4 = wide(now());
    const Sample s{t2 - t1, t4 - t3, (t4 + t2) - (t3 + t1)};
    LOG_DEBUG("t1: {}, t2: {}, t3: {}, t4: {}", t1, t2, t3, t4);
    LOG_DEBUG("delta1: {}, delta2: {} rtt: {}", s.delta1, s.delta2, s.rtt);
    return s;
}

namespace {

// The pointer of a prespecified option once the target has stamped entry 2
// (counted from 1, from the type byte: 4 header bytes and two 8-byte entries).
constexpr std::uint8_t POINTER_PAST_TARGET_ENTRY = 21;

// Nothing when the option holds no stamp of the target's: such an option says
// nothing about its clock and must not be averaged in as a zero.
std::optional<Sample> decode_one_timestamp_option(const Ipv4TimestampOption& option, MsClock now, std::FILE* err) {
    LOG_DEBUG("Timestamp Option:");
    LOG_DEBUG("  Length: {} bytes", option.length());
    LOG_DEBUG("  Pointer: {}", option.pointer());
    LOG_DEBUG("  Flags: Overflow={}, Flag=0x{:x}", option.overflow(), option.flag());
    // The data runs to the end of the option area, not of the option.
    const auto words = decode_timestamp_words(option.data());
    switch (option.flag()) {
        case Ipv4TimestampOption::FLAG_WITH_ADDRESSES:
            if (!words.empty()) LOG_DEBUG("  Origin Timestamp: {} ms", words[0]);
            return std::nullopt;
        case Ipv4TimestampOption::FLAG_PRESPECIFIED: {
            if (words.size() < 6) {
                LOG_DEBUG("timestamps: {}", list_form(words));
                return std::nullopt;
            }
            // Entry 2 holds the target's time only once the target moved the
            // pointer past it; before that it is the zero we sent.
            if (option.pointer() < POINTER_PAST_TARGET_ENTRY) {
                LOG_DEBUG("not stamped by the target: {}", list_form(words));
                return std::nullopt;
            }
            LOG_DEBUG("Timestamp: {} ", list_form(words));
            const std::int64_t ts1 = wide(words[1]), ts2 = wide(words[3]), ts3 = wide(words[5]);
            const std::int64_t local = wide(now());
            LOG_DEBUG("  Origin Timestamp: {} ms", ts1);
            LOG_DEBUG("  Receive Timestamp: {} ms", ts2);
            LOG_DEBUG("  Transmit Timestamp: {} ms", ts3);
            LOG_DEBUG("  Local Timestamp: {} ms", local);
            // Entry 3 stays empty when this host did not stamp the reply.
            const std::int64_t xmit = ts3 != 0 ? ts3 : ts2;
            return Sample{ts2 - ts1, local - xmit, local - ts1};
        }
        default:
            fmt::print(err, "Unknown timestamp flag: 0x{:x}\n", option.flag());
            return std::nullopt;
    }
}

}  // namespace

std::vector<Sample> decode_timestamp_options(Bytes datagram, MsClock now, std::FILE* err) {
    std::vector<Sample> samples;
    const auto ip = platform::read_ipv4_lenient(datagram);
    if (!ip) return samples;
    const Bytes area = ip->header.options();
    if (area.empty()) return samples;
    LOG_DEBUG("is ip reply options: {}", platform::debug_options_text(area));
    for (const auto& opt : platform::walk_ipv4_options(area)) {
        if (opt.number() != Ipv4TimestampOption::NUMBER) continue;
        auto option = Ipv4TimestampOption::parse(area.subspan(opt.offset));
        if (!option) {
            fmt::print(err, "Invalid timestamp option: too short\n");
            continue;
        }
        if (auto sample = decode_one_timestamp_option(*option, now, err)) samples.push_back(*sample);
    }
    return samples;
}

platform::Result<std::vector<Sample>> decode_reply_packet(Bytes datagram, const Ipv4Addr& source, bool ip_timestamp,
                                                          MsClock now, std::FILE* err) {
    std::vector<Sample> samples;
    const auto ip = platform::read_ipv4_lenient(datagram);
    if (!ip) return samples;
    LOG_DEBUG("Received ICMP packet from {}: {}", source.to_string(), platform::debug_text(ip->header));
    auto reply = decode_timestamp_reply(datagram, now);
    if (!reply) return platform::fail(std::move(reply.error()));
    if (*reply) samples.push_back(**reply);
    if (ip_timestamp) {
        auto more = decode_timestamp_options(datagram, now, err);
        samples.insert(samples.end(), more.begin(), more.end());
    }
    return samples;
}

std::vector<std::uint32_t> decode_timestamp_words(Bytes bytes) {
    std::vector<std::uint32_t> words;
    words.reserve(bytes.size() / 4);
    for (std::size_t off = 0; off + 4 <= bytes.size(); off += 4) words.push_back(platform::be32(bytes, off));
    return words;
}

bool is_answer(Bytes datagram, const Ipv4Addr& source, const Ipv4Addr& target, std::uint16_t identifier,
               std::uint16_t sequence, bool ip_timestamp) {
    if (source != target) return false;
    const auto ip = platform::read_ipv4_lenient(datagram);
    if (!ip || ip->header.protocol() != IPPROTO_ICMP) return false;
    auto message = IcmpMessage::parse(ip->payload);
    if (!message || !message->has_echo_fields()) return false;
    const std::uint8_t expected = ip_timestamp ? platform::icmp::ECHO_REPLY : platform::icmp::TIMESTAMP_REPLY;
    return message->type() == expected && message->identifier() == identifier && message->sequence() == sequence;
}

}  // namespace probekit::skewmeter

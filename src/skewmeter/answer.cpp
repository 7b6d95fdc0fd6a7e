/*
 * Turns one received IPv4 datagram into what a measurement needs. read_datagram parses the header
 * leniently and the ICMP message once. judge decides from that reading whether it answers the
 * awaited request. decode_reply_packet takes the timestamp reply's sample and, in IP-timestamp
 * mode, locates the timestamp options for decode_timestamp_option to read one at a time. Times are
 * read as big-endian 32-bit words and subtracted in signed 64-bit, and the local receive time
 * comes from the clock parameter.
 */
#include "skewmeter/answer.hpp"

#include <netinet/in.h>

#include "common/logging.hpp"
#include "platform/bytes.hpp"
#include "platform/checksum.hpp"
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
std::int64_t as_signed_ms(std::uint32_t ms) {
    // Example: a target stamp of 100 against an originate time of 200 gives -100, not the
    // 4294967196 that unsigned subtraction would give.
    return static_cast<std::int64_t>(ms);
}

// The pointer of a prespecified option once the target has stamped entry 2
// (counted from 1, from the type byte: 4 header bytes and two 8-byte entries).
constexpr std::uint8_t POINTER_PAST_TARGET_ENTRY = 21;

// Needs six words, an address and a time for each entry: the sender (words 0 and 1), the target (2
// and 3) and the sender again (4 and 5). A shorter option gives no sample.
std::optional<Sample> prespecified_sample(const Ipv4TimestampOption& option, const MsClock& now) {
    const auto words = decode_timestamp_words(option.data());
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
    const std::int64_t originate = as_signed_ms(words[1]);
    const std::int64_t target_stamp = as_signed_ms(words[3]);
    const std::int64_t own_stamp = as_signed_ms(words[5]);
    const std::int64_t local = as_signed_ms(now());
    LOG_DEBUG("  Origin Timestamp: {} ms", originate);
    LOG_DEBUG("  Receive Timestamp: {} ms", target_stamp);
    LOG_DEBUG("  Transmit Timestamp: {} ms", own_stamp);
    LOG_DEBUG("  Local Timestamp: {} ms", local);
    // Entry 3 stays empty when this host did not stamp the reply.
    const std::int64_t last_stamp = own_stamp != 0 ? own_stamp : target_stamp;
    // Example: originate 1000, target 1250, own 1010 and local 1020 give delta1 250, delta2 10 and
    // rtt 20; with an own stamp of 0, delta2 becomes 1020 - 1250 = -230.
    return Sample{target_stamp - originate, local - last_stamp, local - originate};
}

}  // namespace

ReceivedDatagram read_datagram(Bytes datagram, const Ipv4Addr& source) {
    ReceivedDatagram read{.source = source, .ip = platform::read_ipv4_lenient(datagram), .icmp = std::nullopt};
    // The ICMP message is parsed only when the protocol field says ICMP; a payload too short for
    // the ICMP header leaves it empty, which judge treats as foreign.
    if (read.ip && read.ip->header.protocol() == IPPROTO_ICMP) read.icmp = IcmpMessage::parse(read.ip->payload);
    return read;
}

Verdict judge(const ReceivedDatagram& datagram, const Awaited& awaited) {
    if (!datagram.icmp) return Verdict::Foreign;
    // The checksum is tested before the source and the type, so a corrupted message from any host
    // is reported as Damaged rather than Foreign.
    if (!platform::icmp_checksum_holds(datagram.icmp->bytes)) return Verdict::Damaged;
    const IcmpMessage& message = *datagram.icmp;
    if (datagram.source != awaited.target || !message.has_echo_fields()) return Verdict::Foreign;
    // IP-timestamp mode sends echo requests, so it waits for an echo reply; the other mode waits
    // for a timestamp reply.
    const std::uint8_t expected = awaited.ip_timestamp ? platform::icmp::ECHO_REPLY : platform::icmp::TIMESTAMP_REPLY;
    const bool answers = message.type() == expected && message.identifier() == awaited.identifier &&
                         message.sequence() == awaited.sequence;
    return answers ? Verdict::Answer : Verdict::Foreign;
}

platform::Result<std::optional<Sample>> decode_timestamp_reply(const ReceivedDatagram& datagram, const MsClock& now) {
    if (!datagram.ip || datagram.ip->header.protocol() != IPPROTO_ICMP) return std::nullopt;
    LOG_DEBUG("is icmp packet");
    if (!datagram.icmp) return std::nullopt;
    const IcmpMessage& message = *datagram.icmp;
    LOG_DEBUG("icmp packet type: {}", platform::debug_text(message));
    if (message.type() != platform::icmp::TIMESTAMP_REPLY) return std::nullopt;
    LOG_DEBUG("is timestamp reply");

    // Identifier and sequence, then originate, receive and transmit time.
    const Bytes payload = message.bytes.subspan(IcmpMessage::HEADER_LENGTH);
    // A payload of 12 to 15 bytes, or of more than 16, fails with the second message. Only exactly
    // 16 bytes (one word of identifier and sequence, then three times) is decoded.
    if (payload.size() < 12) return platform::fail("Invalid payload length");
    LOG_DEBUG("paylod: {}", list_form(payload));
    if (payload.size() != 16) return platform::fail("could not convert slice to array");
    const auto words = decode_timestamp_words(payload);
    const std::int64_t t1 = as_signed_ms(words[1]), t2 = as_signed_ms(words[2]), t3 = as_signed_ms(words[3]);
    const std::int64_t t4 = as_signed_ms(now());
    // rtt is the round trip less the time the target held the message: (t4 - t1) - (t3 - t2).
    // Example: t1 1000, t2 1250, t3 1251 and t4 1020 give delta1 250, delta2 -231 and rtt 19.
    const Sample sample{t2 - t1, t4 - t3, (t4 + t2) - (t3 + t1)};
    LOG_DEBUG("t1: {}, t2: {}, t3: {}, t4: {}", t1, t2, t3, t4);
    LOG_DEBUG("delta1: {}, delta2: {} rtt: {}", sample.delta1, sample.delta2, sample.rtt);
    return sample;
}

std::vector<Bytes> timestamp_options(const ReceivedDatagram& datagram) {
    std::vector<Bytes> options;
    if (!datagram.ip) return options;
    const Bytes area = datagram.ip->header.options();
    if (area.empty()) return options;
    LOG_DEBUG("is ip reply options: {}", platform::debug_options_text(area));
    for (const auto& opt : platform::walk_ipv4_options(area))
        if (opt.number() == Ipv4TimestampOption::NUMBER) options.push_back(area.subspan(opt.offset));
    return options;
}

OptionReading decode_timestamp_option(Bytes option_bytes, const MsClock& now) {
    const auto option = Ipv4TimestampOption::parse(option_bytes);
    if (!option) return {.sample = std::nullopt, .note = OptionNote{.kind = OptionNote::Kind::TooShort}};
    LOG_DEBUG("Timestamp Option:");
    LOG_DEBUG("  Length: {} bytes", option->length());
    LOG_DEBUG("  Pointer: {}", option->pointer());
    LOG_DEBUG("  Flags: Overflow={}, Flag=0x{:x}", option->overflow(), option->flag());
    switch (option->flag()) {
        case Ipv4TimestampOption::FLAG_WITH_ADDRESSES:
            // The data runs to the end of the option area, not of the option.
            if (option->data().size() >= 4) LOG_DEBUG("  Origin Timestamp: {} ms", platform::be32(option->data(), 0));
            // An option with addresses and timestamps gives neither a sample nor a note.
            return {};
        case Ipv4TimestampOption::FLAG_PRESPECIFIED:
            return {.sample = prespecified_sample(*option, now), .note = std::nullopt};
        default:
            return {.sample = std::nullopt,
                    .note = OptionNote{.kind = OptionNote::Kind::UnknownFlag, .flag = option->flag()}};
    }
}

platform::Result<Decoding> decode_reply_packet(const ReceivedDatagram& datagram, bool ip_timestamp,
                                               const MsClock& now) {
    Decoding decoding;
    // Without an IPv4 header the decoding is empty: no reply sample and no options.
    if (!datagram.ip) return decoding;
    LOG_DEBUG("Received ICMP packet from {}: {}", datagram.source.to_string(),
              platform::debug_text(datagram.ip->header));
    auto reply = decode_timestamp_reply(datagram, now);
    // A malformed timestamp reply fails the whole datagram before any option is located.
    if (!reply) return platform::fail(std::move(reply.error()));
    decoding.reply = *reply;
    if (ip_timestamp) decoding.options = timestamp_options(datagram);
    return decoding;
}

std::vector<std::uint32_t> decode_timestamp_words(Bytes bytes) {
    std::vector<std::uint32_t> words;
    words.reserve(bytes.size() / 4);
    // Example: 10 bytes give words at offsets 0 and 4; the last two bytes are dropped because 8 +
    // 4 > 10.
    for (std::size_t off = 0; off + 4 <= bytes.size(); off += 4) words.push_back(platform::be32(bytes, off));
    return words;
}

}  // namespace probekit::skewmeter

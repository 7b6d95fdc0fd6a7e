// Answers clock probes in a namespace whose kernel replies are dropped, with a
// clock that is off by a given number of milliseconds.
//
//     skew_responder [--offset MS] [--mark N] [--source ADDR] [--foreign-id]
//                    [--delay MS] [--duplicate MS] [--damaged MS]
//                    [--odd long|short|flag1|unstamped]
//
// ICMP timestamp requests get a timestamp reply whose receive and transmit
// times are the time of day plus the offset. Echo requests get an echo reply
// that carries their IP options back, with the time of every prespecified
// timestamp entry for the address they were sent to set to the time of day
// plus the offset. Replies leave with SO_MARK N (default 42), so that a
// firewall rule can drop the kernel's own replies and let these pass.
// --source sends them from another address, --foreign-id with the request's
// identifier plus one. --delay answers that many milliseconds after the
// request arrived (its times are still those of the arrival). --duplicate
// sends a copy after each answer whose times are that many milliseconds
// later. --damaged sends, ahead of each answer, a copy whose times are that
// many milliseconds later and whose ICMP checksum is off by one, as a flipped
// bit on the way would leave it. --odd spoils the answers to odd sequence numbers: a timestamp reply
// of 24 (long) or 12 (short) bytes, an echo reply whose timestamp option
// says flag 1 (flag1) or whose entry for this host is left unstamped, the
// kernel's stamp undone (unstamped).
// Prints "ready" once listening and one line per answer. An ICMP information
// request (which the kernel ignores) makes it print "sync": a test sends one
// after the prober has ended, and once "sync" is out every answer's line is.
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/packet.hpp"
#include "platform/packet_build.hpp"
#include "platform/raw_ipv4.hpp"
#include "platform/timestamp_option.hpp"
#include "skewmeter/probe.hpp"

namespace pf = probekit::platform;

namespace {

enum class Fault { None, Long, Short, Flag1, Unstamped };

struct Options {
    std::int64_t offset = 0;
    int mark = 42;
    std::optional<pf::Ipv4Addr> source;
    bool foreign_id = false;
    std::int64_t delay_ms = 0;
    std::optional<std::int64_t> duplicate_ms;
    std::optional<std::int64_t> damaged_ms;
    Fault odd = Fault::None;
};

std::uint32_t time_of_day(std::int64_t t) {
    constexpr std::int64_t DAY = 86'400'000;
    return static_cast<std::uint32_t>(((t % DAY) + DAY) % DAY);
}

std::optional<Fault> fault_named(const std::string& name) {
    if (name == "long") return Fault::Long;
    if (name == "short") return Fault::Short;
    if (name == "flag1") return Fault::Flag1;
    if (name == "unstamped") return Fault::Unstamped;
    return std::nullopt;
}

// Undoes the stamps for `own` in every prespecified timestamp option of area:
// this namespace's kernel has already stamped the request as it arrived.
void unstamp_options(std::span<std::uint8_t> area, const pf::Ipv4Addr& own) {
    for (const auto& opt : pf::walk_ipv4_options(area)) {
        if (opt.number() != pf::Ipv4TimestampOption::NUMBER || opt.size < pf::Ipv4TimestampOption::HEADER_LENGTH)
            continue;
        auto option = area.subspan(opt.offset, opt.size);
        for (std::size_t entry = 4; entry + 8 <= option.size(); entry += 8) {
            if (!std::equal(own.octets.begin(), own.octets.end(), option.begin() + static_cast<std::ptrdiff_t>(entry)))
                continue;
            pf::put_be32(option, entry + 4, 0);
            option[2] = std::min<std::uint8_t>(option[2], static_cast<std::uint8_t>(entry + 1));
        }
    }
}

// Rewrites the flag of every timestamp option of area.
void set_timestamp_flag(std::span<std::uint8_t> area, std::uint8_t flag) {
    for (const auto& opt : pf::walk_ipv4_options(area))
        if (opt.number() == pf::Ipv4TimestampOption::NUMBER && opt.size >= pf::Ipv4TimestampOption::HEADER_LENGTH)
            area[opt.offset + 3] = static_cast<std::uint8_t>((area[opt.offset + 3] & 0xf0) | flag);
}

// Stamps the entries for `own` in every prespecified timestamp option of area.
void stamp_options(std::span<std::uint8_t> area, const pf::Ipv4Addr& own, std::uint32_t time) {
    for (const auto& opt : pf::walk_ipv4_options(area)) {
        auto view = pf::Ipv4TimestampOption::parse(std::span<const std::uint8_t>(area).subspan(opt.offset, opt.size));
        if (opt.number() != pf::Ipv4TimestampOption::NUMBER || !view ||
            view->flag() != pf::Ipv4TimestampOption::FLAG_PRESPECIFIED)
            continue;
        auto option = area.subspan(opt.offset, opt.size);
        for (std::size_t entry = 4; entry + 8 <= option.size(); entry += 8) {
            if (!std::equal(own.octets.begin(), own.octets.end(), option.begin() + static_cast<std::ptrdiff_t>(entry)))
                continue;
            pf::put_be32(option, entry + 4, time);
            option[2] = std::max<std::uint8_t>(option[2], static_cast<std::uint8_t>(entry + 9));
        }
    }
}

// The answer to request with the given time of day, or nothing for a request
// this responder does not answer.
std::vector<std::uint8_t> answer(std::span<const std::uint8_t> request, const Options& o, std::uint32_t now) {
    auto header = pf::Ipv4Header::parse(request);
    if (!header || header->protocol() != IPPROTO_ICMP) return {};
    auto message = pf::IcmpMessage::parse(header->payload());
    if (!message || !message->has_echo_fields()) return {};
    const std::uint16_t id = static_cast<std::uint16_t>(message->identifier() + (o.foreign_id ? 1 : 0));
    const pf::Ipv4Addr from = o.source.value_or(header->destination());
    const Fault fault = message->sequence() % 2 == 1 ? o.odd : Fault::None;

    if (message->type() == pf::icmp::TIMESTAMP_REQUEST && message->bytes.size() >= pf::ICMP_TIMESTAMP_LENGTH) {
        std::size_t icmp_length = pf::ICMP_TIMESTAMP_LENGTH;
        if (fault == Fault::Long) icmp_length += 4;
        if (fault == Fault::Short) icmp_length -= 8;
        std::vector<std::uint8_t> reply(20 + pf::ICMP_TIMESTAMP_LENGTH + 4, 0);
        pf::write_icmp_timestamp(std::span(reply).subspan(20), {.type = pf::icmp::TIMESTAMP_REPLY,
                                                                 .identifier = id,
                                                                 .sequence = message->sequence(),
                                                                 .originate = pf::be32(message->bytes, 8),
                                                                 .receive = now,
                                                                 .transmit = now});
        reply.resize(20 + icmp_length);
        pf::fill_icmp_checksum(std::span(reply).subspan(20));
        pf::write_ipv4_header(reply, {.total_length = static_cast<std::uint16_t>(reply.size()),
                                      .protocol = IPPROTO_ICMP,
                                      .source = from,
                                      .destination = header->source()});
        pf::fill_ipv4_header_checksum(reply);
        return reply;
    }
    if (message->type() == pf::icmp::ECHO_REQUEST) {
        const std::size_t head = header->stated_header_length();
        std::vector<std::uint8_t> reply(head + message->bytes.size(), 0);
        std::copy(request.begin() + 20, request.begin() + static_cast<std::ptrdiff_t>(head), reply.begin() + 20);
        pf::write_ipv4_header(reply, {.header_length = head,
                                      .total_length = static_cast<std::uint16_t>(reply.size()),
                                      .protocol = IPPROTO_ICMP,
                                      .source = from,
                                      .destination = header->source()});
        const auto area = std::span(reply).subspan(20, head - 20);
        if (fault == Fault::Flag1)
            set_timestamp_flag(area, pf::Ipv4TimestampOption::FLAG_WITH_ADDRESSES);
        else if (fault == Fault::Unstamped)
            unstamp_options(area, header->destination());
        else
            stamp_options(area, header->destination(), now);
        pf::fill_ipv4_header_checksum(reply);
        auto icmp = std::span(reply).subspan(head);
        std::copy(message->bytes.begin(), message->bytes.end(), icmp.begin());
        icmp[0] = pf::icmp::ECHO_REPLY;
        pf::put_be16(icmp, 4, id);
        pf::fill_icmp_checksum(icmp);
        return reply;
    }
    return {};
}

constexpr std::uint8_t INFORMATION_REQUEST = 15;

bool is_sync(std::span<const std::uint8_t> request) {
    auto header = pf::Ipv4Header::parse(request);
    if (!header || header->protocol() != IPPROTO_ICMP) return false;
    auto message = pf::IcmpMessage::parse(header->payload());
    return message && message->type() == INFORMATION_REQUEST;
}

// The ICMP checksum of reply, whose header is intact, made wrong.
void damage_checksum(std::vector<std::uint8_t>& reply) {
    const auto header = pf::Ipv4Header::parse(reply);
    if (!header) return;
    reply[header->stated_header_length() + 3] ^= 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--offset" && next) {
            o.offset = std::strtoll(next, nullptr, 10);
            ++i;
        } else if (a == "--mark" && next) {
            o.mark = std::atoi(next);
            ++i;
        } else if (a == "--source" && next) {
            o.source = pf::Ipv4Addr::parse(next);
            if (!o.source) return 2;
            ++i;
        } else if (a == "--foreign-id") {
            o.foreign_id = true;
        } else if (a == "--delay" && next) {
            o.delay_ms = std::strtoll(next, nullptr, 10);
            ++i;
        } else if (a == "--duplicate" && next) {
            o.duplicate_ms = std::strtoll(next, nullptr, 10);
            ++i;
        } else if (a == "--damaged" && next) {
            o.damaged_ms = std::strtoll(next, nullptr, 10);
            ++i;
        } else if (a == "--odd" && next && fault_named(next)) {
            o.odd = *fault_named(next);
            ++i;
        } else {
            std::fprintf(stderr,
                         "usage: skew_responder [--offset MS] [--mark N] [--source ADDR] [--foreign-id] [--delay MS]"
                         " [--duplicate MS] [--damaged MS] [--odd long|short|flag1|unstamped]\n");
            return 2;
        }
    }
    auto channel = pf::RawIpv4Channel::open(IPPROTO_ICMP);
    if (!channel) {
        std::fprintf(stderr, "skew_responder: %s\n", channel.error().message().c_str());
        return 1;
    }
    if (auto r = channel->set_int(SOL_SOCKET, SO_MARK, o.mark); !r) {
        std::fprintf(stderr, "skew_responder: SO_MARK: %s\n", r.error().message().c_str());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    std::array<std::uint8_t, 65536> buf{};
    while (true) {
        auto receipt = channel->receive_within(buf, std::chrono::hours(1));
        if (receipt.notice) std::fprintf(stderr, "%s\n", receipt.notice->c_str());
        auto& got = receipt.datagram;
        if (!got) return 1;
        if (!*got) continue;
        const std::span<const std::uint8_t> request(buf.data(), (*got)->length);
        if (is_sync(request)) {
            std::printf("sync\n");
            std::fflush(stdout);
            continue;
        }
        const std::int64_t arrived = probekit::skewmeter::ms_since_midnight() + o.offset;
        auto reply = answer(request, o, time_of_day(arrived));
        if (reply.empty()) continue;
        if (o.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.delay_ms));
        if (o.damaged_ms) {
            auto damaged = answer(request, o, time_of_day(arrived + *o.damaged_ms));
            damage_checksum(damaged);
            if (auto sent = channel->send_to(damaged, (*got)->source); !sent)
                std::fprintf(stderr, "skew_responder: send: %s\n", sent.error().message().c_str());
        }
        if (auto sent = channel->send_to(reply, (*got)->source); !sent) {
            std::fprintf(stderr, "skew_responder: send: %s\n", sent.error().message().c_str());
            continue;
        }
        if (o.duplicate_ms) {
            auto copy = answer(request, o, time_of_day(arrived + *o.duplicate_ms));
            if (auto sent = channel->send_to(copy, (*got)->source); !sent)
                std::fprintf(stderr, "skew_responder: send: %s\n", sent.error().message().c_str());
        }
        std::printf("answered type %u from %s\n", request[pf::Ipv4Header::parse(request)->stated_header_length()],
                    (*got)->source.to_string().c_str());
        std::fflush(stdout);
    }
}

// The IPv4 reply parser and the option walks over a raw-socket datagram.
// Input: two bytes of the run's identifier, then the datagram (header included).
// The datagram is parsed as it came and again with its ICMP checksum mended,
// so that the parser's paths past the checksum are reached too; the run's
// target is the destination an error quotes, when there is one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "ping/ip_options.hpp"
#include "ping/ipv4_engine.hpp"
#include "platform/bytes.hpp"
#include "platform/checksum.hpp"
#include "platform/packet.hpp"

namespace pi = probekit::ping;
namespace pf = probekit::platform;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool inside(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole) {
    return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

// The route block reads the reply's option form, the suffixes appended.
void scan_route(pf::Bytes area) {
    const auto scan = pi::scan_record_route(area);
    check(scan.hops.size() <= area.size() / 4);
    if (!scan.hops.empty()) check(scan.record_route_seen);
    for (const auto& hop : scan.hops) check(!hop.is_unspecified());
    check(inside(pi::record_route_key(area), area));
}

// Everything the engine reads from the option area of a reply.
void walk_options(pf::Bytes area) {
    std::size_t next = 0, suffixes = 0;
    for (const auto& opt : pf::walk_ipv4_options(area)) {
        check(opt.offset == next && opt.size >= 1 && opt.offset + opt.size <= area.size());
        next += opt.size;
        suffixes += area.size() - opt.offset;
    }
    check(next == area.size());
    check(pi::ipv4_option_suffixes(area).size() == suffixes);
    scan_route(area);
}

void parse(std::span<const std::uint8_t> datagram, std::uint16_t identifier) {
    pf::Ipv4Addr target;
    if (auto header = pf::Ipv4Header::parse(datagram)) {
        if (auto quoted = pf::icmp_quoted_icmp(header->payload())) target = quoted->destination;
    }
    const auto parsed = pi::parse_icmp_reply(datagram, identifier, target);
    check(inside(parsed.icmp, datagram));
    (void)pi::icmp_debug(parsed.icmp);
    switch (parsed.kind) {
        case pi::AnswerKind::Reply:
            check(parsed.identifier == identifier &&
                  parsed.reply.size == std::min(datagram.size(), pi::RECEIVE_BUFFER_SIZE));
            if (parsed.reply.ip_options) {
                check(!parsed.reply.ip_options->empty());
                scan_route(*parsed.reply.ip_options);
            }
            break;
        case pi::AnswerKind::Malformed:
            check(!parsed.error.empty());
            break;
        case pi::AnswerKind::IcmpError:
        case pi::AnswerKind::ForeignError:
            break;
        case pi::AnswerKind::ForeignIdentifier:
            check(parsed.identifier != identifier);
            break;
        case pi::AnswerKind::OtherType:
        case pi::AnswerKind::Damaged:
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint16_t identifier = pf::be16(std::span<const std::uint8_t>(data, 2), 0);
    const std::span<const std::uint8_t> datagram(data + 2, size - 2);

    if (auto header = pf::Ipv4Header::parse(datagram)) {
        check(inside(header->options(), datagram) && inside(header->payload(), datagram));
        walk_options(header->options());
    }
    parse(datagram, identifier);

    // An exact-size copy with the ICMP checksum made right.
    std::vector<std::uint8_t> mended(datagram.begin(), datagram.end());
    if (auto header = pf::Ipv4Header::parse(mended); header && header->payload().size() >= 4) {
        const std::size_t at = static_cast<std::size_t>(header->payload().data() - mended.data());
        const std::size_t length = header->payload().size();
        auto icmp = std::span(mended).subspan(at, length);
        pf::put_be16(icmp, 2, 0);
        pf::put_be16(icmp, 2, pf::internet_checksum(icmp));
        check(pf::icmp_checksum_holds(icmp));
        parse(mended, identifier);
    }
    return 0;
}

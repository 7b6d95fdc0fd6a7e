// The ICMPv6 echo-mode classifier over a raw-socket datagram (no IPv6 header,
// as the kernel hands it over), and the error line it may lead to.
// Input: two bytes of the run's identifier, then the ICMPv6 message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ping/ipv6_engine.hpp"
#include "ping/output.hpp"
#include "platform/bytes.hpp"
#include "platform/packet.hpp"

namespace p6 = probekit::ping;
namespace pf = probekit::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint16_t identifier = pf::be16(std::span<const std::uint8_t>(data, 2), 0);
    const std::span<const std::uint8_t> datagram(data + 2, size - 2);

    // The run's target is the destination an error quotes, when there is one,
    // so that errors about our requests are reached.
    pf::Ipv6Addr target;
    if (auto quoted = pf::icmpv6_quoted_icmp(datagram)) {
        const auto* end = datagram.data() + datagram.size();
        const auto bytes = quoted->message.bytes;
        if (bytes.data() < datagram.data() || bytes.data() + bytes.size() > end) std::abort();
        target = quoted->destination;
    }

    const p6::Icmpv6Datagram seen = p6::classify_icmpv6(datagram, identifier, target);
    switch (seen.kind) {
        case p6::AnswerKind::IcmpError: {
            const probekit::ping::IcmpErrorReport report{seen.type, seen.code, seen.sequence,
                                                                      pf::IpAddr(pf::Ipv6Addr{})};
            const auto line = p6::icmpv6_error_line(report);
            if (seen.failure.empty() || line.empty() || line.back() != '\n') std::abort();
            break;
        }
        case p6::AnswerKind::ForeignError:
            if (seen.failure.empty()) std::abort();
            break;
        case p6::AnswerKind::Malformed:
            if (seen.failure.empty()) std::abort();
            break;
        case p6::AnswerKind::Reply:
        case p6::AnswerKind::ForeignIdentifier:
            if (datagram.size() < pf::IcmpMessage::ECHO_LENGTH) std::abort();
            break;
        case p6::AnswerKind::OtherType:
        case p6::AnswerKind::Damaged:
            break;
    }
    return 0;
}

// The debug records built from received bytes, with every record enabled:
// the receive-side parsers of the tools that log what they read, the header
// renderings, and the finished log line of a record that quotes the bytes.
// A message pattern that never matches keeps the lines off standard error;
// each record is still built and tested against the filter.
// Input: one byte that picks the parser, then the datagram.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/logging.hpp"
#include "ping/nodeinfo.hpp"
#include "ping/ipv6_engine.hpp"
#include "ping/ipv4_engine.hpp"
#include "platform/packet.hpp"
#include "platform/packet_debug.hpp"
#include "skewmeter/answer.hpp"

namespace lg = probekit::common::logging;
namespace pf = probekit::platform;

namespace {

std::uint32_t fixed_clock() { return 43'200'000; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::setenv("PROBEKIT_LOG", "trace/\\z.", 1);
    lg::init_logger();
    if (!lg::enabled(lg::Level::Trace)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // An exact-size copy, so that a read one past the end is caught.
    const std::size_t n = size - 1;
    auto copy = std::make_unique<std::uint8_t[]>(n);
    std::copy(data + 1, data + size, copy.get());
    const std::span<const std::uint8_t> datagram(copy.get(), n);

    switch (data[0] % 6) {
        case 0:
        case 1: {
            const auto read = probekit::skewmeter::read_datagram(datagram, pf::Ipv4Addr{{10, 0, 2, 2}});
            if (auto decoding = probekit::skewmeter::decode_reply_packet(read, data[0] % 6 == 1, fixed_clock))
                for (const auto option : decoding->options)
                    (void)probekit::skewmeter::decode_timestamp_option(option, fixed_clock);
            break;
        }
        case 2: (void)probekit::ping::classify_nodeinfo(datagram, 0x0102030405060708); break;
        case 3: {
            const auto parsed = probekit::ping::parse_icmp_reply(datagram, 0x1234, pf::Ipv4Addr{{10, 0, 2, 2}});
            (void)probekit::ping::icmp_debug(parsed.icmp);
            break;
        }
        case 4:
            if (auto header = pf::Ipv4Header::parse(datagram)) {
                (void)pf::debug_text(*header);
                (void)pf::debug_options_text(header->options());
                if (auto icmp = pf::IcmpMessage::parse(header->payload())) (void)pf::debug_text(*icmp);
            }
            break;
        default: (void)probekit::ping::classify_icmpv6(datagram, 0x1234, pf::Ipv6Addr{}); break;
    }

    // A record quoting the bytes as text, and one listing them, as a line.
    const std::string text(reinterpret_cast<const char*>(datagram.data()), datagram.size());
    const std::string listed = lg::list_form(datagram);
    std::tm local{};
    local.tm_year = 126;
    local.tm_mday = 1;
    for (const std::string* message : {&text, &listed}) {
        std::string line;
        const lg::Record record{lg::Level::Debug, "probekit::fuzz", std::nullopt, std::nullopt, *message};
        lg::log_line_format(line, record, (data[0] & 0x80) != 0, local);
        lg::strip_ansi_escapes(line);
        if (line.find('\x1b') != std::string::npos) std::abort();
    }
    return 0;
}

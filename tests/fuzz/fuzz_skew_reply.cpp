// The reading, judging and decoding of arbitrary datagrams in both modes (the
// first byte picks the mode): never a read outside the datagram, options only
// with the timestamp option mode, and an option gives a sample or a note. The lenient header
// reading it rests on keeps its payload inside the datagram and agrees with
// the validating view wherever that view accepts the header.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <span>

#include "platform/packet.hpp"
#include "skewmeter/answer.hpp"

namespace {
std::uint32_t fixed_clock() { return 43'200'000; }

void check_lenient(std::span<const std::uint8_t> datagram) {
    const auto ip = probekit::platform::read_ipv4_lenient(datagram);
    const auto strict = probekit::platform::Ipv4Header::parse(datagram);
    if (!ip) {
        if (datagram.size() >= probekit::platform::Ipv4Header::MIN_LENGTH || strict) std::abort();
        return;
    }
    const auto payload = ip->payload;
    if (!payload.empty() &&
        (payload.data() < datagram.data() + probekit::platform::Ipv4Header::MIN_LENGTH ||
         payload.data() + payload.size() > datagram.data() + datagram.size()))
        std::abort();
    if (strict && strict->payload().size() != payload.size()) std::abort();
    if (strict && !payload.empty() && strict->payload().data() != payload.data()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool ip_timestamp = (data[0] & 1) != 0;
    // An exact-size copy, so that a read one past the end is caught.
    const std::size_t n = size - 1;
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[n == 0 ? 1 : n]);
    std::copy(data + 1, data + size, copy.get());
    const std::span<const std::uint8_t> datagram(copy.get(), n);

    check_lenient(datagram);
    const probekit::platform::Ipv4Addr source{{10, 0, 2, 2}};
    const auto read = probekit::skewmeter::read_datagram(datagram, source);
    (void)probekit::skewmeter::judge(read, {.target = source, .identifier = 0x1234, .sequence = 7,
                                             .ip_timestamp = ip_timestamp});
    auto decoding = probekit::skewmeter::decode_reply_packet(read, ip_timestamp, fixed_clock);
    if (!decoding) return 0;
    if (!ip_timestamp && !decoding->options.empty()) std::abort();
    // 40 option bytes, and every timestamp option takes at least two.
    if (decoding->options.size() > 40 / 2) std::abort();
    for (const auto option : decoding->options) {
        const auto reading = probekit::skewmeter::decode_timestamp_option(option, fixed_clock);
        if (reading.sample && reading.note) std::abort();
    }
    return 0;
}

// The netlink client's receive path fed by a fake kernel: the datagrams a
// request's socket receives, sorted into the batch of answers until it ends.
// Input: one byte of request flags (bit 0: the request wants an
// acknowledgement), then datagrams, each two bytes of length (big-endian)
// ahead of its bytes. Only the awaited request's messages are taken, each
// inside a kept copy of its datagram.
#include <linux/netlink.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "platform/bytes.hpp"
#include "platform/netlink_client.hpp"

namespace nl = probekit::platform::netlink;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

std::uint8_t touch(const std::uint8_t& b) { return *static_cast<const volatile std::uint8_t*>(&b); }

bool inside(const nl::MessageView& m, const std::vector<std::vector<std::uint8_t>>& datagrams) {
    return std::any_of(datagrams.begin(), datagrams.end(), [&](const auto& d) {
        return m.payload.empty() ||
               (m.payload.data() >= d.data() && m.payload.data() + m.payload.size() <= d.data() + d.size());
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const nl::Awaited awaited{7, 900, (data[0] & 1) != 0};
    std::span<const std::uint8_t> rest(data + 1, size - 1);
    nl::Answers::Batch batch;
    std::size_t taken = 0;
    while (rest.size() >= 2 && !batch.end) {
        const std::size_t n = std::min<std::size_t>(probekit::platform::be16(rest, 0), rest.size() - 2);
        // An exact-size copy, as the kernel's datagram leaves no spare bytes.
        auto datagram = std::make_unique<std::uint8_t[]>(n);
        std::copy_n(rest.data() + 2, n, datagram.get());
        rest = rest.subspan(2 + n);
        nl::sort_answers(awaited, batch, {datagram.get(), n});
        datagram.reset();  // the batch holds its own copies
        for (; taken < batch.messages.size(); ++taken) {
            const auto& m = batch.messages[taken];
            check(m.seq == awaited.seq && (m.pid == 0 || m.pid == awaited.portid));
            check(m.type != NLMSG_ERROR && m.type != NLMSG_DONE && m.type != NLMSG_OVERRUN && m.type != NLMSG_NOOP);
            check(inside(m, batch.datagrams));
            // Touches both ends of the view: it must point into a live copy.
            if (!m.payload.empty()) check(touch(m.payload.front()) + touch(m.payload.back()) < 512);
        }
    }
    check(!batch.error || batch.end);
    std::size_t kept = 0;
    for (const auto& d : batch.datagrams) kept += d.size();
    check(kept == batch.size);
    return 0;
}

// The node-information reply parser and the text its data prints as.
// Input: eight bytes of the query's nonce, then the datagram.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ping/nodeinfo.hpp"
#include "platform/bytes.hpp"
#include "platform/packet.hpp"

namespace p6 = probekit::ping;
namespace pf = probekit::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An input shorter than eight bytes has no full nonce and is skipped; exactly eight bytes
    // tests an empty datagram.
    if (size < 8) return 0;
    const std::uint64_t nonce = pf::be64(std::span<const std::uint8_t>(data, 8), 0);
    const std::span<const std::uint8_t> datagram(data + 8, size - 8);
    const p6::NodeinfoKind kind = p6::classify_nodeinfo(datagram, nonce);
    const auto reply = pf::NodeInfoReply::parse(datagram);
    // A datagram the classifier calls a reply must also parse, carry a nonce and carry exactly the
    // nonce it was classified against.
    if ((kind == p6::NodeinfoKind::Reply) && !(reply && reply->has_nonce() && reply->nonce() == nonce)) std::abort();
    if (reply) {
        const auto body = reply->data();
        // Non-empty reply data must end exactly where the datagram ends, so the parser hands out
        // no bytes beyond it.
        if (!body.empty() && body.data() + body.size() != datagram.data() + datagram.size()) std::abort();
        const std::string text = p6::nodeinfo_data_text(*reply);
        // Whatever the data holds, its printed form is never empty and always ends in a newline.
        if (text.empty() || text.back() != '\n') std::abort();
    }
    return 0;
}

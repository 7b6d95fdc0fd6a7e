// DNS answer handling: CNAME records of an untrusted DNS message, and the
// lossy UTF-8 form that names from the system resolver are shown in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "common/dns_message.hpp"
#include "platform/utf8.hpp"

namespace dns = probekit::common::dns;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> message(data, size);
    if (auto names = dns::parse_cname_answers(message)) {
        for (const auto& name : *names) {
            if (name.empty() || name.back() != '.') std::abort();
        }
    }

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string shown = probekit::platform::utf8_lossy(text);
    if (!probekit::platform::is_valid_utf8(shown)) std::abort();
    if (probekit::platform::is_valid_utf8(text) && shown != text) std::abort();
    return 0;
}

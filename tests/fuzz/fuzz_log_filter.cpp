// The log filter (the PROBEKIT_LOG value, message pattern included) and the
// escape stripping of finished lines. Input: the filter value, a NUL byte,
// then a record's message; the target is the message's first word.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/logging.hpp"

namespace lg = probekit::common::logging;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto nul = input.find('\0');
    const std::string_view spec = input.substr(0, nul);
    const std::string_view message = nul == std::string_view::npos ? std::string_view{} : input.substr(nul + 1);
    const std::string_view target = message.substr(0, message.find(' '));

    const lg::ParsedFilter parsed = lg::parse_filter(spec);
    const lg::Filter& filter = parsed.filter;
    if (filter.directives().empty()) std::abort();
    for (int level = static_cast<int>(lg::Level::Error); level <= static_cast<int>(lg::Level::Trace); ++level) {
        const lg::Record record{static_cast<lg::Level>(level), target, std::nullopt, std::nullopt, message};
        const bool shown = filter.matches(record);
        if (shown && (!filter.enabled(record.level, target) || level > static_cast<int>(filter.max_level())))
            std::abort();
    }

    std::string line(message);
    lg::strip_ansi_escapes(line);
    if (line.size() > message.size() || line.find('\x1b') != std::string::npos) std::abort();
    return 0;
}

// The loop targets' reading of their input (bytes in order, zeros past the
// end) and of the statistics block their runs print.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>

namespace probekit::fuzz {

struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;

    bool done() const { return at >= size; }
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
    // Up to n bytes, fewer at the end of the input.
    std::span<const std::uint8_t> take(std::size_t n) {
        const std::size_t start = at;
        at = std::min(size, at + n);
        return {data + start, at - start};
    }
};

// The transmitted and received counts of the last statistics block for
// target in output, and where that block starts.
struct StatisticsBlock {
    std::size_t at = 0;
    unsigned transmitted = 0;
    unsigned received = 0;
};

inline std::optional<StatisticsBlock> last_statistics(const std::string& output, const std::string& target) {
    const std::string head = "\n--- " + target + " ping statistics ---\n";
    StatisticsBlock block;
    block.at = output.rfind(head);
    if (block.at == std::string::npos) return std::nullopt;
    if (std::sscanf(output.c_str() + block.at + head.size(), "%u packets transmitted, %u received",
                    &block.transmitted, &block.received) != 2)
        return std::nullopt;
    return block;
}

}  // namespace probekit::fuzz

// The loop targets' reading of their input: bytes in order, zeros past the end.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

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

}  // namespace probekit::fuzz

// Shared by the error-queue targets: the first byte of an input splits the rest
// into the message's address bytes and its control bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "platform/errqueue.hpp"

namespace probekit::fuzz {

// The walk over one such input (size > 0). Both parts are copied into buffers
// of exact size, so that any over-read leaves its allocation.
inline std::optional<platform::ErrorQueueMessage> error_queue_message(const std::uint8_t* data, std::size_t size) {
    const std::size_t name_size = std::min<std::size_t>(data[0], size - 1);
    const std::size_t control_size = size - 1 - name_size;
    auto name = std::make_unique<std::uint8_t[]>(name_size);
    auto control = std::make_unique<std::uint8_t[]>(control_size);
    std::memcpy(name.get(), data + 1, name_size);
    std::memcpy(control.get(), data + 1 + name_size, control_size);
    return platform::parse_error_queue_message({name.get(), name_size}, {control.get(), control_size});
}

}  // namespace probekit::fuzz

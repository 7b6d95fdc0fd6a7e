// Error-queue messages as the kernel hands them over, built for tests: the
// datagram's destination (msg_name) and the control data.
#pragma once

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace probekit::test_support::errqueue_bytes {

using ByteVec = std::vector<std::uint8_t>;

template <class T>
inline ByteVec bytes_of(const T& value) {
    ByteVec out(sizeof value);
    std::memcpy(out.data(), &value, sizeof value);
    return out;
}

inline ByteVec sin6(const char* text, std::uint16_t port, std::uint32_t scope = 0) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_scope_id = scope;
    inet_pton(AF_INET6, text, &a.sin6_addr);
    return bytes_of(a);
}

inline ByteVec sin4(const char* text, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, text, &a.sin_addr);
    return bytes_of(a);
}

// One control message: header with the given length (default: the real one),
// data, padding to the next header.
inline ByteVec cmsg(int level, int type, const ByteVec& data, std::optional<std::size_t> length = std::nullopt) {
    ByteVec out(CMSG_SPACE(data.size()), 0);
    cmsghdr h{};
    h.cmsg_len = length.value_or(CMSG_LEN(data.size()));
    h.cmsg_level = level;
    h.cmsg_type = type;
    std::memcpy(out.data(), &h, sizeof h);
    std::copy(data.begin(), data.end(), out.begin() + CMSG_LEN(0));
    return out;
}

// The extended error with the offender's address after it.
inline ByteVec report(std::uint32_t err, std::uint8_t origin, std::uint8_t type, std::uint8_t code, std::uint32_t info,
               const ByteVec& offender) {
    sock_extended_err ee{};
    ee.ee_errno = err;
    ee.ee_origin = origin;
    ee.ee_type = type;
    ee.ee_code = code;
    ee.ee_info = info;
    ByteVec out = bytes_of(ee);
    out.insert(out.end(), offender.begin(), offender.end());
    return out;
}

}  // namespace probekit::test_support::errqueue_bytes

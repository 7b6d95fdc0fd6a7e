#include "platform/errqueue.hpp"

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <utility>

namespace probekit::platform {

namespace {

using Bytes = std::span<const std::uint8_t>;

// Host-order fields of the kernel's own structures; the control data comes
// from this host's kernel, so its layout and byte order are native.
std::uint32_t native_u32(Bytes b, std::size_t off) {
    std::uint32_t v;
    std::memcpy(&v, b.data() + off, sizeof v);
    return v;
}
std::uint64_t native_word(Bytes b, std::size_t off) {
    std::size_t v;
    std::memcpy(&v, b.data() + off, sizeof v);
    return v;
}

constexpr std::size_t kHeaderLength = sizeof(cmsghdr);           // length, level, type
constexpr std::size_t kAlign = sizeof(std::size_t);
constexpr std::size_t align_up(std::size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

ErrorQueueMessage report_of(Bytes data) {
    sock_extended_err ee;
    std::memcpy(&ee, data.data(), sizeof ee);
    ErrorQueueMessage m;
    m.err_no = ee.ee_errno;
    m.origin = ee.ee_origin;
    m.icmp_type = ee.ee_type;
    m.icmp_code = ee.ee_code;
    m.info = ee.ee_info;
    if (ee.ee_origin != SO_EE_ORIGIN_ICMP && ee.ee_origin != SO_EE_ORIGIN_ICMP6) return m;
    if (auto offender = endpoint_of(data.subspan(sizeof ee))) {
        m.offender = offender->ip;
        // An IPv4 offender has no scope.
        m.offender_scope = offender->scope_id;
    }
    return m;
}

}  // namespace

std::optional<ErrorQueueMessage> parse_error_queue_message(Bytes name, Bytes control) {
    std::optional<ErrorQueueMessage> report;
    std::optional<std::chrono::nanoseconds> arrived;
    std::size_t pos = 0;
    while (pos + kHeaderLength <= control.size()) {
        const std::uint64_t length = native_word(control, pos);
        if (length < kHeaderLength) break;
        const int level = static_cast<int>(native_u32(control, pos + sizeof(std::size_t)));
        const int type = static_cast<int>(native_u32(control, pos + sizeof(std::size_t) + 4));
        if (length > control.size() - pos) break;  // cut short by the buffer
        const Bytes data = control.subspan(pos + kHeaderLength, length - kHeaderLength);
        const bool is_report = (level == SOL_IP && type == IP_RECVERR) || (level == SOL_IPV6 && type == IPV6_RECVERR);
        if (is_report && !report) {
            if (data.size() < sizeof(sock_extended_err)) return std::nullopt;
            report = report_of(data);
        } else if (level == SOL_SOCKET && type == SCM_TIMESTAMPNS && !arrived && data.size() >= sizeof(timespec)) {
            timespec ts;
            std::memcpy(&ts, data.data(), sizeof ts);
            // A stamp past what nanoseconds hold (year 2262) is no stamp.
            constexpr auto kMaxSeconds = std::chrono::nanoseconds::max().count() / 1000000000 - 1;
            if (ts.tv_sec >= 0 && ts.tv_sec <= kMaxSeconds && ts.tv_nsec >= 0 && ts.tv_nsec < 1000000000)
                arrived = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
        }
        const std::size_t step = align_up(static_cast<std::size_t>(length));
        if (step > control.size() - pos) break;
        pos += step;
    }
    if (!report) return std::nullopt;
    // Port 0 and no address for a name of any other family.
    if (auto destination = endpoint_of(name)) {
        report->port = destination->port;
        report->destination = destination->ip;
    }
    report->arrived = arrived;
    return report;
}

Result<std::optional<ErrorQueueBytes>> receive_error_queue_bytes(const Socket& socket) {
    std::array<std::uint8_t, 128> name{};
    std::array<std::uint8_t, 1500> data{};
    // Aligned for cmsghdr; zeroed so that a short message leaves no stale bytes.
    alignas(cmsghdr) std::array<std::uint8_t, 512> control{};
    iovec iov{data.data(), data.size()};
    msghdr msg{};
    msg.msg_name = name.data();
    msg.msg_namelen = static_cast<socklen_t>(name.size());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    if (::recvmsg(socket.fd(), &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
        const int err = errno;
        if (Error::is_would_block(err)) return std::optional<ErrorQueueBytes>{};
        return fail_errno(err);
    }
    const std::size_t name_length = std::min<std::size_t>(msg.msg_namelen, name.size());
    const std::size_t control_length = std::min<std::size_t>(msg.msg_controllen, control.size());
    return std::optional<ErrorQueueBytes>(ErrorQueueBytes{{name.begin(), name.begin() + static_cast<std::ptrdiff_t>(name_length)},
                                                          {control.begin(), control.begin() + static_cast<std::ptrdiff_t>(control_length)}});
}

Result<std::optional<ErrorQueueMessage>> receive_error_queue(const Socket& socket) {
    auto read = receive_error_queue_bytes(socket);
    if (!read) return fail(read.error());
    if (!*read) return std::optional<ErrorQueueMessage>{};
    return parse_error_queue_message((*read)->name, (*read)->control);
}

}  // namespace probekit::platform

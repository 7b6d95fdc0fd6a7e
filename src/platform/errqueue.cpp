/*
 * Reads one message from a socket's error queue with recvmsg and turns its address and control
 * data into an ErrorQueueMessage. receive_error_queue_bytes copies the name and control bytes out
 * of fixed stack buffers. parse_error_queue_message walks the control messages, keeps the first
 * IP_RECVERR or IPV6_RECVERR report and the first SCM_TIMESTAMPNS stamp, and then fills in the
 * destination from the name. receive_error_queue chains the two.
 */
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

#include "platform/receive_stamp.hpp"

namespace probekit::platform {

namespace {

using Bytes = std::span<const std::uint8_t>;

ErrorQueueMessage report_of(Bytes data) {
    sock_extended_err ee;
    // Copied into a local rather than read in place, so the span's bytes need no particular
    // alignment; the caller has checked that data holds at least sizeof ee.
    std::memcpy(&ee, data.data(), sizeof ee);
    ErrorQueueMessage m;
    m.err_no = ee.ee_errno;
    m.origin = ee.ee_origin;
    m.icmp_type = ee.ee_type;
    m.icmp_code = ee.ee_code;
    m.info = ee.ee_info;
    // Only ICMP and ICMPv6 reports carry an offender address, which follows the extended error; a
    // local error returns with offender empty.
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
    for (const auto& m : control_messages(control)) {
        const bool is_report =
            (m.level == SOL_IP && m.type == IP_RECVERR) || (m.level == SOL_IPV6 && m.type == IPV6_RECVERR);
        // A later report in the same control data is ignored. A first report shorter than
        // sock_extended_err voids the whole message, even when a timestamp was found.
        if (is_report && !report) {
            if (m.data.size() < sizeof(sock_extended_err)) return std::nullopt;
            report = report_of(m.data);
        } else if (m.level == SOL_SOCKET && m.type == SCM_TIMESTAMPNS && !arrived) {
            arrived = realtime_stamp(m.data);
        }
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
    // MSG_DONTWAIT makes this read non-blocking whatever the socket's mode, so an empty queue
    // shows up as EAGAIN or EWOULDBLOCK and becomes an empty optional.
    if (::recvmsg(socket.fd(), &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
        const int err = errno;
        if (Error::is_would_block(err)) return std::optional<ErrorQueueBytes>{};
        return fail_errno(err);
    }
    // The kernel rewrites both lengths; they are clamped to the buffers before slicing. The
    // payload read into data is not returned.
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

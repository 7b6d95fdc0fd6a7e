// Reports that the kernel files on a socket's error queue (IP_RECVERR and
// IPV6_RECVERR): ICMP errors caused by the socket's datagrams and its own
// local send errors, each with the destination of the datagram that caused it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/error.hpp"
#include "platform/ipaddr.hpp"
#include "platform/socket.hpp"

namespace probekit::platform {

namespace errqueue {
inline constexpr std::uint8_t ORIGIN_LOCAL = 1;
inline constexpr std::uint8_t ORIGIN_ICMP = 2;
inline constexpr std::uint8_t ORIGIN_ICMP6 = 3;
}  // namespace errqueue

struct ErrorQueueMessage {
    std::uint32_t err_no = 0;         // the extended error's error number
    std::uint32_t info = 0;           // for a too-big report, the MTU
    std::optional<IpAddr> offender;   // only for ICMP and ICMPv6 origins
    std::uint32_t offender_scope = 0; // sin6_scope_id of an IPv6 offender
    std::uint8_t origin = 0;
    std::uint8_t icmp_type = 0;
    std::uint8_t icmp_code = 0;
    std::uint16_t port = 0;           // destination port of the datagram that caused it
    std::optional<IpAddr> destination; // destination address of that datagram
    // When the report arrived (CLOCK_REALTIME), from the SCM_TIMESTAMPNS
    // control message that SO_TIMESTAMPNS adds; the kernel stamps an ICMP
    // report as it is received, not as it is read.
    std::optional<std::chrono::nanoseconds> arrived;
};

// The report carried by one error-queue message, from its address (msg_name)
// and its control data. Both are outside bytes: every control header and the
// offender are length-checked; nothing when no IP_RECVERR or IPV6_RECVERR
// control message is there in full. The arrival time is taken from a whole
// SCM_TIMESTAMPNS message before or after the report.
std::optional<ErrorQueueMessage> parse_error_queue_message(std::span<const std::uint8_t> name,
                                                           std::span<const std::uint8_t> control);

// One error-queue message as read, before parse_error_queue_message: its
// address (msg_name) and control bytes.
struct ErrorQueueBytes {
    std::vector<std::uint8_t> name;
    std::vector<std::uint8_t> control;
};

// Reads one message from the socket's error queue without blocking: its
// bytes, nothing when the queue is empty, or the system error.
Result<std::optional<ErrorQueueBytes>> receive_error_queue_bytes(const Socket& socket);

// The same, parsed: the report, nothing when the queue is empty (or the
// message holds no report), or the system error.
Result<std::optional<ErrorQueueMessage>> receive_error_queue(const Socket& socket);

}  // namespace probekit::platform

// Building blocks shared by the IPv4 and IPv6 echo engines: requests, socket
// options, interface binding, reply output, the stop test and what a receive
// or a whole engine run can yield.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ping/run_state.hpp"
#include "ping/config.hpp"
#include "platform/error.hpp"
#include "platform/ipaddr.hpp"
#include "platform/socket.hpp"

namespace probekit::ping {

using platform::IpAddr;
using platform::Result;
using platform::Socket;

// An echo message must fit one datagram; a larger -s is refused before its
// buffer is built, with the answer the kernel would give (EMSGSIZE).
inline constexpr std::size_t MAX_ECHO_PAYLOAD = 65535 - 8;

struct IcmpEchoRequest {
    std::vector<std::uint8_t> payload;
    std::uint16_t sequence = 0;
    std::uint16_t identifier = 0;

    // `new`: a request with the default payload of payload_size bytes.
    static IcmpEchoRequest make(std::uint16_t sequence, std::uint16_t identifier, std::size_t payload_size);
};

// The default payload: 0x10 + i for sizes below 8; else a wall-clock seconds
// stamp, four zero bytes and (i + 8) mod 256 from byte 8 on.
std::vector<std::uint8_t> default_payload(std::size_t size);

std::vector<std::uint8_t> build_packet(const IcmpEchoRequest& request, const PingConfig& config);
std::vector<std::uint8_t> build_packet_V6(const IcmpEchoRequest& request, const PingConfig& config);

Result<void> set_socket_option(Socket& socket, int level, int name, int value);
Result<void> set_record_route_option(Socket& socket, bool ipv6);
Result<void> set_timestamp_option(Socket& socket, std::string_view kind);
Result<std::pair<IpAddr, std::string>> bind_to_interface_or_ip(Socket& socket, const std::string& text);
std::string get_interface_for_link_local(const platform::Ipv6Addr& address);

// The receive limit to give the socket for a -W value: every wait stays
// finite, so a zero becomes the smallest positive limit.
std::chrono::nanoseconds effective_receive_timeout(std::chrono::nanoseconds configured);

// Keeps a socket's receive limit at what is left of a wait, so that however
// many datagrams of others arrive, the wait ends at its deadline. The limit is
// set only when it differs from what is left by more than a little slack:
// in the usual cycle nothing stands between a send and its reply's read but
// the read itself.
class ReadLimit {
public:
    explicit ReadLimit(Socket& socket) : socket_(socket) {}

    // Before each read of a wait that ends at deadline; fails with EAGAIN,
    // as an expired read does, once the deadline has passed.
    Result<void> arm(Clock::time_point deadline);
    // Before a read under the limit the socket was given at set-up (-W).
    void forget() { current_.reset(); }
    Socket& socket() { return socket_; }

private:
    Socket& socket_;
    std::optional<std::chrono::nanoseconds> current_;
};

// Wall-clock seconds as the -D prefix shows them: the shortest decimal that
// reads back to the same double, never in exponent form, always with a
// digit after the point ("1700000000.0", "1700000000.123456").
std::string shortest_seconds_text(double seconds);

// Printed for an unnamed first hop of a route, where the local host stands.
inline constexpr std::string_view LOCAL_HOST_LABEL = "localhost.localdomain";

// Output. Each takes the stream it writes to (standard output in the tools).
void print_pattern(const PingConfig& config, std::FILE* out = stdout);  // "PATTERN: 0x..."
void print_titile(const IpAddr& target, const PingConfig& config, const PingRunState& run,
                  std::FILE* out = stdout);
// Names found for the source go into the run's memo.
void print_response_cached_with_ident(const IpAddr& source, std::uint16_t sequence, std::uint8_t hops,
                                      const PingConfig& config, PingRunState& run, std::uint16_t ident, double rtt,
                                      std::FILE* out = stdout);
// Keeps the route key in run.last_rr_raw and hop names in the memo.
void parse_record_route_option(std::span<const std::uint8_t> options, const PingConfig& config, PingRunState& run,
                               std::FILE* out = stdout);

// Stop test of both engines: true (and RUNNING cleared) once the count of
// requests or the deadline is reached.
bool timeout_or_count_exit(const PingConfig& config, const PingStats& stats);

// The sender of a datagram as an IPv6 address, when it was one.
std::optional<platform::Ipv6Addr> ipv6_source(const platform::SocketAddr& from);

// An ICMP error message read where a reply was awaited (destination
// unreachable, time exceeded, parameter problem; over IPv6 also packet too big).
struct IcmpErrorReport {
    std::uint8_t type = 0;
    std::uint8_t code = 0;
    // The sequence number of the request the message quotes; the receives
    // return only errors that quote a request with the run's identifier.
    std::optional<std::uint16_t> sequence;
    IpAddr sender;

    // "Destination unreachable", "Time exceeded", "Parameter problem", "Packet too big".
    std::string_view name() const;
};

// Why an engine did not run: its error, and whether start-up reports it as the
// refused raw socket ("socket: Operation not permitted"). Socket set-up
// decides that by the error number of the step that failed.
struct EngineFailure {
    platform::Error error;
    bool socket_refused = false;
};

// What one receive yields: a reply, an ICMP error report, or a failure (a
// time-out, a system error, a malformed datagram).
template <class Reply>
struct Received {
    std::variant<Reply, IcmpErrorReport, platform::Error> value;

    Reply* reply() { return std::get_if<Reply>(&value); }
    const Reply* reply() const { return std::get_if<Reply>(&value); }
    const IcmpErrorReport* icmp_error() const { return std::get_if<IcmpErrorReport>(&value); }
    const platform::Error* failure() const { return std::get_if<platform::Error>(&value); }
};

}  // namespace probekit::ping

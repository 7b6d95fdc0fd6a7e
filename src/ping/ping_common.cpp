/*
 * Shared pieces of the IPv4 and IPv6 ping paths: building echo request packets with a default
 * payload, setting IP options and receive timeouts on a socket, binding to an address or
 * interface, and printing the title, reply lines and record-route blocks. The printing functions
 * read PingConfig and update PingRunState, which holds the hostname cache and the last
 * record-route key, so state carries over from one reply to the next. timeout_or_count_exit clears
 * the global running flag once the count or the deadline is reached.
 */
#include "ping/ping_common.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <iterator>
#include <random>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/dns.hpp"
#include "common/logging.hpp"
#include "common/signal.hpp"
#include "platform/netif.hpp"
#include "platform/packet.hpp"
#include "platform/timestamp_option.hpp"
#include "platform/utf8.hpp"

namespace probekit::ping::ping_common {

namespace {

constexpr std::string_view LOG_TARGET = "probekit::ping::ping_common";

// True only when a host string was given and it parses as an IP address; a name typed by the user
// gives false, even though it resolved.
bool host_is_address(const PingConfig& config) {
    return config.host && IpAddr::parse(*config.host).has_value();
}

// The pattern is logged only when one is set; it goes to the builder alongside the payload.
std::vector<std::uint8_t> build_echo(std::uint8_t type, const IcmpEchoRequest& request, const PingConfig& config) {
    if (!config.pattern.empty()) LOG_DEBUG("fill pattern: {}", common::logging::list_form(config.pattern));
    return platform::build_icmp_echo(type, request.identifier, request.sequence, request.payload, config.pattern);
}

// Wall clock in nanoseconds since the epoch, or nothing when it does not fit 64 bits.
std::optional<std::int64_t> wall_clock_nanos() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    std::int64_t nanos = 0;
    // Either the multiply or the add overflowing gives nothing, which makes the caller skip the
    // whole reply line rather than print a wrong stamp.
    if (__builtin_mul_overflow(static_cast<std::int64_t>(ts.tv_sec), std::int64_t{1'000'000'000}, &nanos) ||
        __builtin_add_overflow(nanos, static_cast<std::int64_t>(ts.tv_nsec), &nanos))
        return std::nullopt;
    return nanos;
}

// Keeps the first occurrence of each hop in its original order; for example, A,B,A,C becomes
// A,B,C. The lookup is linear, so the cost grows with the square of the hop count.
std::vector<platform::Ipv4Addr> without_repeats(const std::vector<platform::Ipv4Addr>& hops) {
    std::vector<platform::Ipv4Addr> out;
    out.reserve(hops.size());
    for (const auto& hop : hops)
        if (std::find(out.begin(), out.end(), hop) == out.end()) out.push_back(hop);
    return out;
}

// Numeric or direct-IP runs print the bare address. A resolved name that differs prints as "name
// (addr)". An unresolved hop gets the local label only when the caller asks for it, and otherwise
// prints as "addr (addr)".
std::string hop_text(const platform::Ipv4Addr& hop, const PingConfig& config, PingRunState& run, bool local_label) {
    std::string address = hop.to_string();
    if (config.numeric_only || config.is_direct_ip_input) return address;
    std::string name = run.get_hostname_cached(config, address);
    if (name != address) return fmt::format("{} ({})", name, address);
    if (local_label) return fmt::format("{} ({})", LOCAL_HOST_LABEL, address);
    return fmt::format("{} ({})", address, address);
}

}  // namespace

// Payloads under 8 bytes count up from 0x10, so size 3 gives 10 11 12. Larger ones put big-endian
// seconds in bytes 0–3 and leave bytes 4–7 zero. Byte i from 8 on is (i+8)%256, so byte 8 is 16
// and byte 248 wraps to 0.
std::vector<std::uint8_t> default_payload(std::size_t size) {
    std::vector<std::uint8_t> payload(size);
    if (size < 8) {
        for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(0x10 + i);
        return payload;
    }
    // A clock before 1970 stamps zero.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    // Seconds beyond 32 bits keep only their low 32 bits after the cast.
    auto stamp = static_cast<std::uint32_t>(std::max<std::int64_t>(secs.count(), 0));
    platform::put_be32(payload, 0, stamp);
    for (std::size_t i = 8; i < size; ++i) payload[i] = static_cast<std::uint8_t>((i + 8) % 256);
    return payload;
}

// The payload is built afresh on each call, so its stamp is the time of this make, not the time of
// the send.
IcmpEchoRequest IcmpEchoRequest::make(std::uint16_t sequence, std::uint16_t identifier, std::size_t payload_size) {
    return IcmpEchoRequest{default_payload(payload_size), sequence, identifier};
}

std::vector<std::uint8_t> build_packet(const IcmpEchoRequest& request, const PingConfig& config) {
    return build_echo(platform::icmp::ECHO_REQUEST, request, config);
}

// On a raw ICMPv6 socket the kernel replaces this checksum with one that covers
// the pseudo-header.
std::vector<std::uint8_t> build_packet_V6(const IcmpEchoRequest& request, const PingConfig& config) {
    return build_echo(platform::icmpv6::ECHO_REQUEST, request, config);
}

Result<void> set_socket_option(Socket& socket, int level, int name, int value) {
    return socket.set_int(level, name, value);
}

// IPv6 fails before the socket is touched.
Result<void> set_record_route_option(Socket& socket, bool ipv6) {
    if (ipv6) return platform::fail("IPv6 record route is deprecated");
    auto option = platform::record_route_option();
    return socket.set_bytes(IPPROTO_IP, IP_OPTIONS, option);
}

Result<void> set_timestamp_option(Socket& socket, std::string_view kind) {
    // The address-carrying kinds fill 8-byte entries: four of them after the
    // 4-byte head make 36; a length of 40 leaves a stub that routers reject.
    std::uint8_t flag = 0;
    std::uint8_t length = 0;
    // Any other kind text fails with "Invalid timestamp type" and leaves the socket unchanged.
    if (kind == "tsonly") {
        flag = 0;
        length = 40;
    } else if (kind == "tsandaddr") {
        flag = 1;
        length = 36;
    } else if (kind == "tsprespec") {
        flag = 3;
        length = 36;
    } else {
        return platform::fail("Invalid timestamp type");
    }
    auto option = platform::timestamp_option(flag, length);
    return socket.set_bytes(IPPROTO_IP, IP_OPTIONS, option);
}

// Text that parses as an IP is bound with port 0 and gives an empty interface name. Any other text
// is taken as a device name: the socket is bound to it first, and then the first network address
// of the interface with that exact name is returned. If no address is found, the failure still
// leaves the socket bound to the device.
Result<std::pair<IpAddr, std::string>> bind_to_interface_or_ip(Socket& socket, const std::string& text) {
    if (auto ip = IpAddr::parse(text)) {
        if (auto r = socket.bind(platform::SocketAddr::from_ip(*ip, 0, 0, 0)); !r) return platform::fail(r.error());
        return std::pair{*ip, std::string{}};
    }
    if (auto r = socket.bind_to_device(text); !r) return platform::fail(r.error());
    auto list = platform::interfaces();
    if (!list) return platform::fail(list.error());
    for (const auto& nif : *list)
        if (nif.name == text && !nif.networks.empty()) return std::pair{nif.networks.front().address, text};
    return platform::fail("Failed to get IP from interface");
}

// Prefers the interface that carries exactly this address, then the first one with any link-local
// unicast address. It falls back to "lo", also when the interface list cannot be read.
std::string get_interface_for_link_local(const platform::Ipv6Addr& address) {
    auto list = platform::interfaces();
    if (!list) return "lo";
    auto first_with = [&](auto&& carries) -> std::optional<std::string> {
        for (const auto& nif : *list)
            for (const auto& net : nif.networks)
                if (net.address.is_v6() && carries(net.address.v6())) return nif.name;
        return std::nullopt;
    };
    if (auto exact = first_with([&](const platform::Ipv6Addr& a) { return a == address; })) return *exact;
    if (auto any = first_with([](const platform::Ipv6Addr& a) { return a.is_unicast_link_local(); })) return *any;
    return "lo";
}

std::chrono::nanoseconds effective_receive_timeout(std::chrono::nanoseconds configured) {
    // SO_RCVTIMEO counts microseconds, and zero there means "wait for ever".
    if (configured <= std::chrono::nanoseconds::zero()) return std::chrono::microseconds(1);
    return configured;
}

// Sets the receive timeout to the time left before deadline. It skips the system call when the
// cached timeout is within 1 ms of that time; for example, with 500 ms cached and 499.4 ms left,
// nothing is set.
Result<void> ReadLimit::arm(ping_types::Clock::time_point deadline) {
    // Below the kernel's own timer granularity anyway.
    constexpr auto SLACK = std::chrono::milliseconds(1);
    const auto left = deadline - ping_types::Clock::now();
    // A deadline already passed fails with EAGAIN, the same error a timed-out read gives.
    if (left <= std::chrono::nanoseconds::zero()) return platform::fail_errno(EAGAIN);
    // A read that ends a little early is simply armed again for the rest.
    if (current_ && *current_ - left <= SLACK && left - *current_ <= SLACK) return {};
    // Clearing the cache before the call means a failed set leaves nothing cached, so the next arm
    // tries again.
    current_.reset();
    if (auto r = socket_.set_receive_timeout(left); !r) return r;
    current_ = std::chrono::duration_cast<std::chrono::nanoseconds>(left);
    return {};
}

// Fixed notation, shortest form; for example, 2.5 gives "2.5" and 3 gives "3.0". The ".0" is not
// added to nan or inf, which contain 'n' or 'i'.
std::string shortest_seconds_text(double seconds) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed);
    if (ec != std::errc{}) return fmt::format("{}", seconds);
    std::string text(buf, end);
    if (text.find('.') == std::string::npos && text.find_first_of("ni") == std::string::npos) text += ".0";
    return text;
}

void print_pattern(const PingConfig& config, std::FILE* out) {
    if (config.pattern.empty()) return;
    // The "0x" sits outside the replacement field, so it appears once and each byte follows as two
    // hex digits; {0xab,0x01} prints "PATTERN: 0xab01".
    fmt::print(out, "PATTERN: 0x{:02x}\n", fmt::join(config.pattern, ""));
}

void print_titile(const IpAddr& target, const PingConfig& config, const PingRunState& run, std::FILE* out) {
    std::string address = target.to_string();
    bool plain = config.interface.empty() && config.strictsource.empty();
    if (target.is_v4()) {
        // Adds 28 for the IPv4 and ICMP headers, plus 40 each for the timestamp and record-route
        // options; for example, 56 bytes with -R gives 124.
        std::size_t total = config.packet_size + 28;
        if (!config.timestamp.empty()) total += 40;
        if (config.record_route) total += 40;
        if (plain)
            fmt::print(out, "PING {} ({}) {}({}) bytes of data.\n", config.domain, address, config.packet_size, total);
        else
            fmt::print(out, "PING {} ({}) from {} {} {}({}) bytes of data.\n", config.domain, address, run.local_ip,
                       run.interface_name, config.packet_size, total);
    } else {
        // An address typed directly is shown twice. A name is shown twice, followed by the
        // resolved address.
        std::string part = host_is_address(config)
                               ? fmt::format("{}({})", address, address)
                               : fmt::format("{}({} ({}))", config.domain, config.domain, address);
        if (plain)
            fmt::print(out, "PING {} {} data bytes\n", part, config.packet_size);
        else
            fmt::print(out, "PING {} from {} {} {} data bytes\n", part, run.local_ip, run.interface_name,
                       config.packet_size);
    }
    std::fflush(out);
}

// Prints nothing when quiet, or when the wall clock does not fit 64 bits. The byte count is
// packet_size + 8, not the size actually received.
void print_response_cached_with_ident(const IpAddr& source, std::uint16_t sequence, std::uint8_t hops,
                                      const PingConfig& config, PingRunState& run, std::uint16_t ident, double rtt,
                                      std::FILE* out) {
    if (config.quiet) return;

    fmt::memory_buffer line;
    auto it = std::back_inserter(line);
    if (config.print_timestamp) {
        auto nanos = wall_clock_nanos();
        if (!nanos) return;
        fmt::format_to(it, "[{}] ", shortest_seconds_text(static_cast<double>(*nanos) / 1e9));
    }

    std::string address = source.to_string();
    std::string scope;
    // Link-local IPv6 sources get a "%interface" suffix, with control characters escaped.
    if (source.is_v6() && source.v6().is_unicast_link_local())
        scope = "%" + platform::escape_controls(get_interface_for_link_local(source.v6()));

    fmt::format_to(it, "{} bytes from ", config.packet_size + 8);
    if (config.numeric_only || host_is_address(config))
        fmt::format_to(it, "{}{}", address, scope);
    else
        fmt::format_to(it, "{} ({}{})", run.get_hostname_cached(config, address), address, scope);

    if (config.verbose)
        fmt::format_to(it, ": icmp_seq={} ident={} ttl={} time={:.3f} ms", sequence, ident, hops, rtt);
    else
        fmt::format_to(it, ": icmp_seq={} ttl={} time={:.3f} ms", sequence, hops, rtt);
    // With a count the caller ends the line, after any route block.
    if (!config.count) line.push_back('\n');

    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
}

// Prints only when the options hold a record-route option with at least one hop. The new key
// always replaces the stored one, whether or not it matched.
void parse_record_route_option(std::span<const std::uint8_t> options, const PingConfig& config, PingRunState& run,
                               std::FILE* out) {
    if (options.empty()) return;
    auto scan = platform::scan_record_route(options);
    if (!scan.record_route_seen || scan.hops.empty()) return;

    auto key = platform::record_route_key(options);
    const bool counted = config.count.has_value();
    // With a count and no key stored yet, the key is stored without a comparison.
    const bool same = (!counted || !run.last_rr_raw.empty()) && std::ranges::equal(key, run.last_rr_raw);
    run.last_rr_raw.assign(key.begin(), key.end());
    if (same) {
        std::string_view note = !counted ? (scan.nop_seen ? "NOP\t(same route)\n" : " (same route)\n")
                                         : (scan.nop_seen ? " NOP\t(same route)" : "    (same route)");
        std::fwrite(note.data(), 1, note.size(), out);
        std::fflush(out);
        return;
    }

    std::string text;
    if (scan.nop_seen) text += "NOP\n";
    std::vector<platform::Ipv4Addr> hops;
    // Without a count, hops are deduplicated and start the "RR:" line. With a count, the block
    // opens with a newline because the caller left the reply line unfinished. A direct-IP run with
    // at most four hops keeps them as they are, repeats included; otherwise they are deduplicated
    // and shuffled when two or more remain.
    if (!counted) {
        hops = without_repeats(scan.hops);
        text += "RR: ";
    } else {
        text += "\nRR: ";
        if (config.is_direct_ip_input && scan.hops.size() <= 4) {
            hops = std::move(scan.hops);
        } else {
            hops = without_repeats(scan.hops);
            if (hops.size() >= 2) {
                std::mt19937 engine{std::random_device{}()};
                std::shuffle(hops.begin(), hops.end(), engine);
            }
        }
    }
    // The first hop follows a tab on the RR line, and each later hop sits on its own tab-indented
    // line. Only the first hop of an uncounted block may get the local label.
    for (std::size_t i = 0; i < hops.size(); ++i) {
        text += i == 0 ? "\t" : "\n\t";
        text += hop_text(hops[i], config, run, !counted && i == 0);
    }
    text += "\n";
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
}

// The count is checked first, so once it is reached the run stops whatever the deadline. A
// deadline without a start time is fatal. Both stop paths clear the global running flag before
// returning true, so other loops see the stop as well.
bool timeout_or_count_exit(const PingConfig& config, const PingStats& stats) {
    if (config.count && stats.transmitted >= *config.count) {
        LOG_INFO("Ping count reached, stopping...");
    } else if (config.deadline != std::chrono::nanoseconds::zero()) {
        if (!config.starttime) platform::fatal("deadline set without a start time");
        if (std::chrono::steady_clock::now() - *config.starttime < config.deadline) return false;
        LOG_INFO("Deadline reached, stopping...");
    } else {
        return false;
    }
    common::signal::RUNNING().store(false, std::memory_order_seq_cst);
    return true;
}

// Nothing when the sender has no IP, or when it is IPv4.
std::optional<platform::Ipv6Addr> ipv6_source(const platform::SocketAddr& from) {
    auto ip = from.ip();
    if (!ip || !ip->is_v6()) return std::nullopt;
    return ip->v6();
}

// The sender's family decides which table of type numbers applies. An unlisted type gives the
// generic name for that family.
std::string_view IcmpErrorReport::name() const {
    if (sender.is_v6()) {
        switch (type) {
            case platform::icmpv6::DEST_UNREACHABLE: return "Destination unreachable";
            case platform::icmpv6::PACKET_TOO_BIG: return "Packet too big";
            case platform::icmpv6::TIME_EXCEEDED: return "Time exceeded";
            default: return "ICMPv6 error";
        }
    }
    switch (type) {
        case platform::icmp::DEST_UNREACHABLE: return "Destination unreachable";
        case platform::icmp::TIME_EXCEEDED: return "Time exceeded";
        case platform::icmp::PARAMETER_PROBLEM: return "Parameter problem";
        default: return "ICMP error";
    }
}

}  // namespace probekit::ping::ping_common

/*
 * Formats what the tool prints: the pattern and title lines, one line per reply, the IPv4 route
 * block, ICMPv6 error lines and the statistics block. Each printer writes to the stream it is
 * given and flushes it, so lines show up at once even when output is piped. Host names come from
 * the run state's memo through get_hostname_cached. The route block also keeps the last route key
 * in run.last_rr_raw, so successive calls on one run can tell a repeated route from a new one.
 * summary_text only builds text, which lets print_summary be a plain write of it.
 */
#include "ping/output.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <iterator>
#include <random>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/dns.hpp"
#include "ping/ip_options.hpp"
#include "platform/netif.hpp"
#include "platform/packet.hpp"
#include "platform/utf8.hpp"

namespace probekit::ping {

namespace {

using platform::IpAddr;

// True only when a host was given and it parses as an IP literal; the title and reply lines then
// show the bare address and skip name lookup.
bool host_is_address(const PingConfig& config) {
    return config.host && IpAddr::parse(*config.host).has_value();
}

// Wall clock in nanoseconds since the epoch, or nothing when it does not fit 64 bits.
std::optional<std::int64_t> wall_clock_nanos() {
    // CLOCK_REALTIME is the wall clock, not the monotonic one used for round trips, because the -D
    // prefix shows calendar time.
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    std::int64_t nanos = 0;
    // Checked arithmetic: seconds beyond about 9.22e9 (INT64_MAX / 1e9) would overflow the
    // product. The caller then drops the whole reply line rather than print a wrong stamp.
    if (__builtin_mul_overflow(static_cast<std::int64_t>(ts.tv_sec), std::int64_t{1'000'000'000}, &nanos) ||
        __builtin_add_overflow(nanos, static_cast<std::int64_t>(ts.tv_nsec), &nanos))
        return std::nullopt;
    return nanos;
}

// Keeps the first appearance of each hop in its original order, with a linear search per hop; for
// example A,B,A,C gives A,B,C.
std::vector<platform::Ipv4Addr> without_repeats(const std::vector<platform::Ipv4Addr>& hops) {
    std::vector<platform::Ipv4Addr> out;
    out.reserve(hops.size());
    for (const auto& hop : hops)
        if (std::find(out.begin(), out.end(), hop) == out.end()) out.push_back(hop);
    return out;
}

std::string hop_text(const platform::Ipv4Addr& hop, const PingConfig& config, PingRunState& run, bool local_label) {
    std::string address = hop.to_string();
    if (config.numeric_only || config.is_direct_ip_input) return address;
    std::string name = run.get_hostname_cached(config, address);
    if (name != address) return fmt::format("{} ({})", name, address);
    if (local_label) return fmt::format("{} ({})", common::dns::LOCALHOST_LABEL, address);
    return fmt::format("{} ({})", address, address);
}

}  // namespace

std::string get_interface_for_link_local(const platform::Ipv6Addr& address) {
    auto list = platform::interfaces();
    // An unreadable interface list falls back to the same "lo" as finding no match.
    if (!list) return "lo";
    return interface_for_link_local(address, *list);
}

std::string interface_for_link_local(const platform::Ipv6Addr& address, std::span<const platform::NetInterface> list) {
    // Scans interfaces in list order and, within each, its networks; returns the name of the first
    // interface holding an IPv6 address that the predicate accepts.
    auto first_with = [&](auto&& carries) -> std::optional<std::string> {
        for (const auto& nif : list)
            for (const auto& net : nif.networks)
                if (net.address.is_v6() && carries(net.address.v6())) return nif.name;
        return std::nullopt;
    };
    // An exact owner wins over the first interface with any unicast link-local address, so list
    // order only matters when no interface carries the address itself.
    if (auto exact = first_with([&](const platform::Ipv6Addr& a) { return a == address; })) return *exact;
    if (auto any = first_with([](const platform::Ipv6Addr& a) { return a.is_unicast_link_local(); })) return *any;
    return "lo";
}

std::string shortest_seconds_text(double seconds) {
    char buf[64];
    // With fixed format and no precision, to_chars gives the shortest digits that round-trip;
    // 1.7e9 comes out as "1700000000", which then gets ".0".
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed);
    // Fails when 64 chars are too few, as fixed notation of a huge value such as 1e300 would need;
    // fmt's default form is used instead.
    if (ec != std::errc{}) return fmt::format("{}", seconds);
    std::string text(buf, end);
    // Text holding 'n' or 'i' is nan or inf and is left as it is, without ".0".
    if (text.find('.') == std::string::npos && text.find_first_of("ni") == std::string::npos) text += ".0";
    return text;
}

void print_family_line(std::FILE* out, std::string_view family, std::string_view canonical) {
    fmt::print(out, "ai->ai_family: {}, ai->ai_canonname: '{}'\n", family, canonical);
}

void print_pattern(std::FILE* out, const PingConfig& config) {
    if (config.pattern.empty()) return;
    // The {:02x} spec applies to each byte and the empty separator runs them together: the bytes
    // 0xab, 0x01 print "PATTERN: 0xab01".
    fmt::print(out, "PATTERN: 0x{:02x}\n", fmt::join(config.pattern, ""));
}

void print_titile(std::FILE* out, const IpAddr& target, const PingConfig& config, const PingRunState& run) {
    std::string address = target.to_string();
    bool plain = config.interface.empty() && config.strictsource.empty();
    if (target.is_v4()) {
        // 28 is the 20-byte IPv4 header plus the 8-byte ICMP header, and each IP option that was
        // asked for adds 40. For example -s 56 with record route shows "56(124)".
        std::size_t total = config.packet_size + 28;
        if (config.timestamp_arg) total += 40;
        if (config.record_route) total += 40;
        if (plain)
            fmt::print(out, "PING {} ({}) {}({}) bytes of data.\n", config.domain, address, config.packet_size, total);
        else
            fmt::print(out, "PING {} ({}) from {} {} {}({}) bytes of data.\n", config.domain, address, run.local_ip,
                       run.interface_name, config.packet_size, total);
    } else {
        // A literal host shows "addr(addr)"; a name shows "name(name (addr))". The IPv6 title
        // gives the payload size only.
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

void print_response_cached_with_ident(std::FILE* out, const IpAddr& source, std::uint16_t sequence, std::uint8_t hops,
                                      const PingConfig& config, PingRunState& run, std::uint16_t ident, double rtt) {
    // Quiet mode prints nothing here, not even the -D stamp.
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
    // A link-local source is ambiguous without its interface, so "%ifname" is added, with control
    // characters in the name escaped.
    if (source.is_v6() && source.v6().is_unicast_link_local())
        scope = "%" + platform::escape_controls(get_interface_for_link_local(source.v6()));

    // The size shown is the configured payload plus the 8-byte ICMP header, not the length that
    // was received.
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

void parse_record_route_option(std::FILE* out, std::span<const std::uint8_t> options, const PingConfig& config,
                               PingRunState& run) {
    if (options.empty()) return;
    auto scan = scan_record_route(options);
    if (!scan.record_route_seen || scan.hops.empty()) return;

    auto key = record_route_key(options);
    const bool counted = config.count.has_value();
    // With a count and no key stored yet, the key is stored without a comparison.
    const bool same = (!counted || !run.last_rr_raw.empty()) && std::ranges::equal(key, run.last_rr_raw);
    // Stored whether or not the route repeated, so the next reply is always compared with this
    // one.
    run.last_rr_raw.assign(key.begin(), key.end());
    if (same) {
        // The uncounted notes end their own line. The counted ones leave it open for the caller's
        // newline, which matches the missing newline in the reply line.
        std::string_view note = !counted ? (scan.nop_seen ? "NOP\t(same route)\n" : " (same route)\n")
                                         : (scan.nop_seen ? " NOP\t(same route)" : "    (same route)");
        std::fwrite(note.data(), 1, note.size(), out);
        std::fflush(out);
        return;
    }

    std::string text;
    if (scan.nop_seen) text += "NOP\n";
    std::vector<platform::Ipv4Addr> hops;
    if (!counted) {
        hops = without_repeats(scan.hops);
        text += "RR: ";
    } else {
        text += "\nRR: ";
        // A direct-IP run with at most 4 hops keeps the raw order, repeats included. Otherwise
        // repeats are dropped and, with two or more hops, the order is shuffled by an engine
        // seeded anew on each call.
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
    for (std::size_t i = 0; i < hops.size(); ++i) {
        text += i == 0 ? "\t" : "\n\t";
        // Only the first hop of an uncounted run may get the localhost label.
        text += hop_text(hops[i], config, run, !counted && i == 0);
    }
    text += "\n";
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
}

std::string_view unreachable_reason(std::uint8_t code) {
    switch (code) {
        case 0: return "No route to destination";
        case 1: return "Communication with destination administratively prohibited";
        case 2: return "Beyond scope of source address";
        case 3: return "Address unreachable";
        case 4: return "Port unreachable";
        case 5: return "Source address failed ingress/egress policy";
        case 6: return "Reject route to destination";
        // Codes beyond 6 fall back to whatever icmp_error_name gives for the
        // destination-unreachable type.
        default: return *icmp_error_name(true, platform::icmpv6::DEST_UNREACHABLE);
    }
}

std::string icmpv6_error_line(const IcmpErrorReport& report) {
    std::string line =
        fmt::format("From {} icmp_seq={} {}", report.sender.to_string(), report.sequence.value_or(0), report.name());
    if (report.type == platform::icmpv6::DEST_UNREACHABLE)
        fmt::format_to(std::back_inserter(line), ": {}", unreachable_reason(report.code));
    line += '\n';
    return line;
}

std::string summary_text(const PingStats& stats, std::string_view name, Clock::time_point now) {
    double loss = 0;
    if (stats.transmitted != 0) {
        // In doubles: an unsigned difference would wrap should received ever pass transmitted.
        const double transmitted = stats.transmitted;
        // For example 10 transmitted and 7 received give 30.0% loss.
        loss = (transmitted - static_cast<double>(stats.received)) / transmitted * 100.0;
    }
    double avg = stats.received == 0 ? 0 : stats.sum / static_cast<double>(stats.received);

    long long time_ms = 0;
    // The elapsed time stays 0 ms when no start was recorded or the clock has not moved past it.
    if (stats.start && now > *stats.start)
        time_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *stats.start).count();

    std::string text = fmt::format("\n--- {} ping statistics ---\n", name);
    fmt::format_to(std::back_inserter(text), "{} packets transmitted, {} received, ", stats.transmitted,
                   stats.received);
    if (stats.errors != 0) fmt::format_to(std::back_inserter(text), "+{} errors, ", stats.errors);
    fmt::format_to(std::back_inserter(text), "{:.1f}% packet loss, time {}ms", loss, time_ms);

    if (stats.received != 0) {
        double mdev = 0;
        // Computed as E[x²] − avg²: samples 1 and 3 ms give sum 4, sum of squares 10, avg 2 and
        // variance 5 − 4 = 1, so mdev is 1.000. A single sample leaves mdev at 0.
        if (stats.received > 1) {
            // Rounding can leave the variance a hair below zero.
            double variance = stats.sum_squares / static_cast<double>(stats.received) - avg * avg;
            mdev = std::sqrt(std::max(variance, 0.0));
        }
        fmt::format_to(std::back_inserter(text), "\nrtt min/avg/max/mdev = {:.3f}/{:.3f}/{:.3f}/{:.3f} ms",
                       stats.min, avg, stats.max, mdev);
    }
    text += "\n\n";
    return text;
}

void print_summary(std::FILE* out, const PingStats& stats, std::string_view name, Clock::time_point now) {
    std::string text = summary_text(stats, name, now);
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
}

}  // namespace probekit::ping

/*
 * Formats each line of a trace on the given stream. A hop line is written in two parts.
 * print_probe_result_safe writes the hop number and host text padded to a column, then a
 * round-trip printer completes the line, either with a newline or left open for the asymmetry
 * note. Local errors use their own "hop?:" layout with an ending from local_ending, and
 * print_resume closes a trace with the path MTU and hop counts.
 */
#include "hopscan/output.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "common/dns.hpp"
#include "platform/utf8.hpp"

namespace probekit::hopscan {

std::string hop_host_text(bool print_both_ip, bool no_dns, const platform::IpAddr& address, std::string_view zone,
                          const ReverseLookup& lookup) {
    const std::string text = address.to_string();
    std::string host = text;
    if (!no_dns) {
        // A name from the lookup replaces the numeric text, which survives only through
        // print_both_ip.
        if (auto name = lookup(text)) host = std::move(*name);
    }
    // The zone is appended only while the host is still the numeric text of an fe80: address:
    // "fe80::1" with zone "eth0" prints "fe80::1%eth0", and a resolved name gets no suffix.
    if (address.is_v6() && host == text && text.size() >= 5 && text.starts_with("fe80:") && !zone.empty()) {
        host += '%';
        // The kernel's link names may hold control characters.
        host += platform::escape_controls(zone);
    }
    if (print_both_ip) host += " (" + text + ")";
    return host;
}

void print_hop_prefix(std::FILE* out, std::uint8_t hop, const std::string& host) {
    // The hop number is right-aligned in 2 columns and the host is padded to 53. A longer host
    // pushes the time to the right rather than being cut.
    fmt::print(out, "{:>2}:  {:<53} ", hop, host);
}

void print_probe_result_safe(std::FILE* out, bool print_both_ip, bool no_dns, std::uint8_t hop,
                             const platform::IpAddr& address, std::string_view zone) {
    const std::string host = hop_host_text(print_both_ip, no_dns, address, zone, common::dns::reverse_dns_lookup);
    print_hop_prefix(out, hop, host);
}

void print_round_trip(std::FILE* out, double rtt_ms) { fmt::print(out, "{:>8.3f}ms\n", rtt_ms); }
void print_open_round_trip(std::FILE* out, double rtt_ms) { fmt::print(out, "{:>8.3f}ms", rtt_ms); }
void print_asymmetry(std::FILE* out, std::uint8_t back) { fmt::print(out, " asymm {:>2}", back); }
void print_reached(std::FILE* out, double rtt_ms) { fmt::print(out, "{:>8.3f}ms reached\n", rtt_ms); }
void print_unreachable(std::FILE* out, double rtt_ms) { fmt::print(out, "{:>8.3f}ms !H\n", rtt_ms); }
void print_no_reply(std::FILE* out, std::uint8_t hop) { fmt::print(out, "{:>2}:  no reply\n", hop); }
void print_too_many_hops(std::FILE* out) { std::fputs("     Too many hops: pmtu 1500\n", out); }
void print_interrupt(std::FILE* out) { std::fputs("\n", out); }

// Only EMSGSIZE uses info, as the MTU: info 1400 gives "pmtu 1400". Unknown codes just end the
// line.
std::string local_ending(std::uint32_t err_no, std::uint32_t info) {
    switch (err_no) {
        case EMSGSIZE: return fmt::format("pmtu {}\n", info);
        case EACCES: return "!A\n";
        case ENETUNREACH: return "!N\n";
        case EHOSTUNREACH: return "!H\n";
        default: return "\n";
    }
}

void print_local_error(std::FILE* out, std::uint8_t hop, double rtt_ms, std::string_view ending) {
    fmt::print(out, "{:>2}?: {:<32} {:>8.3f}ms {}", hop, "[LOCALHOST]", rtt_ms, ending);
}

void print_local_unreachable(std::FILE* out, std::uint8_t hop, double rtt_ms) {
    print_hop_prefix(out, hop, std::string(common::dns::LOCALHOST_LABEL));
    print_unreachable(out, rtt_ms);
}

void print_resume(std::FILE* out, const std::optional<std::int32_t>& length, std::uint8_t hops_to,
                  std::uint8_t hops_back) {
    // With no -l the resume shows 1500, the same total that payload_size fills.
    const std::uint32_t path = length ? static_cast<std::uint32_t>(*length) : 1500u;
    fmt::print(out, "     Resume: pmtu {}", path);
    // A zero count is left out: hops_to 0 with hops_back 3 prints "Resume: pmtu 1500 back 3".
    if (hops_to != 0) fmt::print(out, " hops {}", hops_to);
    if (hops_back != 0) fmt::print(out, " back {}", hops_back);
    std::fputs("\n", out);
}

}  // namespace probekit::hopscan

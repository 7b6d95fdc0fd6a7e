/*
 * Parses, converts and prints IPv4 and IPv6 addresses held as octet arrays in network order. IPv4
 * parsing is a strict hand-written dotted-quad reader. IPv6 parsing goes to inet_pton, and any
 * dotted tail is then rechecked with the IPv4 reader. IPv6 printing compresses the longest zero
 * run and gives IPv4-mapped addresses a dotted tail. IpAddr tries IPv4 first.
 */
#include "platform/ipaddr.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace probekit::platform {

std::optional<Ipv4Addr> Ipv4Addr::parse(std::string_view text) {
    Ipv4Addr out;
    std::size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (pos >= text.size() || text[pos] != '.') return std::nullopt;
            ++pos;
        }
        std::size_t start = pos;
        unsigned value = 0;
        // At most three digits are read per part, so value stays below 1000; "1234.0.0.0" stops
        // after 123 and then fails because '4' is not a dot.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
        }
        std::size_t len = pos - start;
        // "256" fails the range check and "01" fails the leading-zero check, but a lone "0"
        // passes.
        if (len == 0 || value > 255 || (len > 1 && text[start] == '0')) return std::nullopt;
        out.octets[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value);
    }
    if (pos != text.size()) return std::nullopt;
    return out;
}

Ipv4Addr Ipv4Addr::from_in_addr(const in_addr& a) {
    Ipv4Addr out;
    // s_addr is in network order, so a byte copy puts the first dotted number in octets[0].
    std::memcpy(out.octets.data(), &a.s_addr, 4);
    return out;
}

Ipv4Addr Ipv4Addr::from_u32(std::uint32_t v) {
    // Takes host order: 0xC0A80001 gives 192.168.0.1.
    return Ipv4Addr{{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                     static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}};
}

in_addr Ipv4Addr::to_in_addr() const {
    in_addr a{};
    std::memcpy(&a.s_addr, octets.data(), 4);
    return a;
}

std::uint32_t Ipv4Addr::to_u32() const {
    return (std::uint32_t{octets[0]} << 24) | (std::uint32_t{octets[1]} << 16) | (std::uint32_t{octets[2]} << 8) |
           octets[3];
}

std::string Ipv4Addr::to_string() const {
    return std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." + std::to_string(octets[2]) + "." +
           std::to_string(octets[3]);
}

std::optional<Ipv6Addr> Ipv6Addr::parse(std::string_view text) {
    // Text of this length or more cannot fit inet_pton's forms; the copy into buf supplies the
    // terminating NUL that inet_pton needs.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    // inet_pton takes the standard forms and refuses zone suffixes; its IPv4
    // tail check is looser than ours, so the tail is checked again.
    std::string buf(text);
    in6_addr a{};
    if (::inet_pton(AF_INET6, buf.c_str(), &a) != 1) return std::nullopt;
    if (auto dot = text.find('.'); dot != std::string_view::npos) {
        auto colon = text.rfind(':');
        // Any dot means a dotted tail, and the text after the last colon must also pass
        // Ipv4Addr::parse.
        if (colon == std::string_view::npos || !Ipv4Addr::parse(text.substr(colon + 1))) return std::nullopt;
    }
    return from_in6_addr(a);
}

Ipv6Addr Ipv6Addr::from_in6_addr(const in6_addr& a) {
    Ipv6Addr out;
    std::memcpy(out.octets.data(), a.s6_addr, 16);
    return out;
}

in6_addr Ipv6Addr::to_in6_addr() const {
    in6_addr a{};
    std::memcpy(a.s6_addr, octets.data(), 16);
    return a;
}

bool Ipv6Addr::is_unspecified() const {
    for (auto b : octets)
        if (b != 0) return false;
    return true;
}

std::optional<Ipv4Addr> Ipv6Addr::mapped_ipv4() const {
    constexpr std::array<std::uint8_t, 12> MAPPED_PREFIX = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (!std::equal(MAPPED_PREFIX.begin(), MAPPED_PREFIX.end(), octets.begin())) return std::nullopt;
    return Ipv4Addr{{octets[12], octets[13], octets[14], octets[15]}};
}

std::string Ipv6Addr::to_string() const {
    if (auto v4 = mapped_ipv4()) return "::ffff:" + v4->to_string();
    std::uint16_t words[8];
    for (std::size_t i = 0; i < 8; ++i)
        words[i] = static_cast<std::uint16_t>((octets[2 * i] << 8) | octets[2 * i + 1]);
    // Longest run of two or more zero words, first one on a tie.
    int best_start = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        if (words[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && words[j] == 0) ++j;
        // A single zero word is never compressed. The strict > keeps the first of two equally long
        // runs.
        if (j - i > best_len && j - i >= 2) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out;
    char hex[8];
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            out += "::";
            // Skips the rest of the run. Because out now ends in ':', no separator is added before
            // the next word. For words 2001,db8,0,0,0,0,0,1 the run starts at 2 with length 5,
            // giving "2001:db8::1"; all zeros give "::".
            i += best_len - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out += ':';
        // Lowercase hex without leading zeros.
        std::snprintf(hex, sizeof hex, "%x", words[i]);
        out += hex;
    }
    return out;
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
    // A dotted quad is always taken as IPv4, never as IPv6.
    if (auto v4 = Ipv4Addr::parse(text)) return IpAddr(*v4);
    if (auto v6 = Ipv6Addr::parse(text)) return IpAddr(*v6);
    return std::nullopt;
}

std::string IpAddr::to_string() const {
    return is_v4() ? v4().to_string() : v6().to_string();
}

}  // namespace probekit::platform

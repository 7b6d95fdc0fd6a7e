// IPv4 and IPv6 address values with their standard text forms.
#pragma once

#include <netinet/in.h>

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace probekit::platform {

struct Ipv4Addr {
    std::array<std::uint8_t, 4> octets{};

    // Exactly four dot-separated decimal numbers 0..255 without leading zeros.
    static std::optional<Ipv4Addr> parse(std::string_view text);
    static Ipv4Addr from_in_addr(const in_addr& a);
    static Ipv4Addr from_u32(std::uint32_t host_order);
    in_addr to_in_addr() const;
    std::uint32_t to_u32() const;  // host order
    std::string to_string() const;
    bool is_unspecified() const { return to_u32() == 0; }
    auto operator<=>(const Ipv4Addr&) const = default;
};

struct Ipv6Addr {
    std::array<std::uint8_t, 16> octets{};

    // The usual colon form ("::" compression, optional dotted IPv4 tail), no zone suffix.
    static std::optional<Ipv6Addr> parse(std::string_view text);
    static Ipv6Addr from_in6_addr(const in6_addr& a);
    in6_addr to_in6_addr() const;
    // RFC 5952 form; only IPv4-mapped addresses get a dotted tail.
    std::string to_string() const;
    bool is_unicast_link_local() const { return octets[0] == 0xfe && (octets[1] & 0xc0) == 0x80; }
    bool is_unspecified() const;
    // The IPv4 address that ::ffff:a.b.c.d names; none for any other address.
    std::optional<Ipv4Addr> mapped_ipv4() const;
    auto operator<=>(const Ipv6Addr&) const = default;
};

struct IpAddr {
    std::variant<Ipv4Addr, Ipv6Addr> value;

    IpAddr() = default;
    IpAddr(Ipv4Addr v4) : value(v4) {}
    IpAddr(Ipv6Addr v6) : value(v6) {}

    static std::optional<IpAddr> parse(std::string_view text);
    bool is_v4() const { return std::holds_alternative<Ipv4Addr>(value); }
    bool is_v6() const { return std::holds_alternative<Ipv6Addr>(value); }
    const Ipv4Addr& v4() const { return std::get<Ipv4Addr>(value); }
    const Ipv6Addr& v6() const { return std::get<Ipv6Addr>(value); }
    std::string to_string() const;
    bool operator==(const IpAddr&) const = default;
};

}  // namespace probekit::platform

// The lines of a trace. The hop loop decides which line to print; these only print.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/ipaddr.hpp"

namespace probekit::hopscan {

// Reverse lookup of an address text: a name, the text itself, or an error.
using ReverseLookup = std::function<platform::Result<std::string>(const std::string&)>;

// The host part of a hop line: the name (or the address text when there is
// none, or with no_dns), "%zone" after a link-local IPv6 address shown as
// text when a zone is given, and " (address)" with both.
std::string hop_host_text(bool print_both_ip, bool no_dns, const platform::IpAddr& address, std::string_view zone,
                          const ReverseLookup& lookup);

// Hop prefix for hop, the host text named through the system library.
void print_probe_result_safe(std::FILE* out, bool print_both_ip, bool no_dns, std::uint8_t hop,
                             const platform::IpAddr& address, std::string_view zone = {});
// Hop prefix for hop with the host text as given: " 1:  host...(53) ".
void print_hop_prefix(std::FILE* out, std::uint8_t hop, const std::string& host);

void print_round_trip(std::FILE* out, double rtt_ms);            // "   1.234ms\n"
void print_open_round_trip(std::FILE* out, double rtt_ms);       // "   1.234ms"
void print_asymmetry(std::FILE* out, std::uint8_t back);        // " asymm  6"
void print_reached(std::FILE* out, double rtt_ms);               // "   1.234ms reached\n"
void print_unreachable(std::FILE* out, double rtt_ms);           // "   1.234ms !H\n"
void print_no_reply(std::FILE* out, std::uint8_t hop);
void print_too_many_hops(std::FILE* out);
void print_interrupt(std::FILE* out);

// The ending of a local error line for an error number: "pmtu {info}\n" for
// too big, "!A\n", "!N\n", "!H\n" for permission, network and host, else "\n".
std::string local_ending(std::uint32_t err_no, std::uint32_t info);
// " 1?: [LOCALHOST]...(32)    1.234ms " and the ending.
void print_local_error(std::FILE* out, std::uint8_t hop, double rtt_ms, std::string_view ending);
// A hop line for the local host's label with the unreachable ending.
void print_local_unreachable(std::FILE* out, std::uint8_t hop, double rtt_ms);

// "     Resume: pmtu {length or 1500}[ hops N][ back N]\n", each part shown
// when not 0.
void print_resume(std::FILE* out, const std::optional<std::int32_t>& length, std::uint8_t hops_to,
                  std::uint8_t hops_back);

}  // namespace probekit::hopscan

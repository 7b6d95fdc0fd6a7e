// pkhops' configuration record and its option table.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/cli_table.hpp"

namespace probekit::hopscan {

// Options as given; probe_plan applies the defaults (30 hops, port 44444,
// payload 1472 or 1452 bytes).
struct HopscanConfig {
    std::string destination;
    bool use_ipv4 = false;
    bool use_ipv6 = false;
    bool print_both_ip = false;
    std::optional<std::int32_t> length;
    std::optional<std::uint8_t> hops;
    bool no_dns = false;
    std::optional<std::uint16_t> port;

    // The command's texts and one row per option: its argument, the field it
    // fills and the field's debug form. The members below forward to it.
    static const platform::cli::CommandLine<HopscanConfig>& command_line();
    static platform::cli::Command command();
    static platform::cli::Command augment_args(platform::cli::Command cmd);
    static std::expected<HopscanConfig, platform::cli::Outcome> from_arg_matches_mut(platform::cli::Matches& matches);
    static std::expected<HopscanConfig, platform::cli::Outcome> try_from_args(std::span<const std::string> args);
    // Ends the process on help, version and usage errors.
    static HopscanConfig from_args(int argc, char** argv);
};

inline constexpr std::uint8_t DEFAULT_HOPS = 30;
inline constexpr std::uint16_t DEFAULT_PORT = 44444;
inline constexpr std::size_t IPV4_HEADERS = 28;  // IPv4 and UDP headers
inline constexpr std::size_t IPV6_HEADERS = 48;  // IPv6 and UDP headers

// Zero-payload size of a probe: `length` minus the headers of the family, or
// the size that fills 1500 bytes. A length below the headers gives an empty
// payload rather than an unsigned wrap to some four gigabytes.
std::size_t payload_size(const std::optional<std::int32_t>& length, std::size_t headers);

// The zero bytes a probe carries. No UDP datagram holds more than 65535
// bytes, so any larger payload fails to send the same way (EMSGSIZE); one
// byte past that limit stands for all of them instead of up to 2 GiB.
inline constexpr std::size_t PAYLOAD_LIMIT = 65536;
std::vector<std::uint8_t> probe_payload(const std::optional<std::int32_t>& length, std::size_t headers);

// What a trace sends, the defaults applied: the last hop, the port of slot 0
// and the zero payload for a family whose IP and UDP headers take `headers`.
struct ProbePlan {
    std::uint8_t hops = DEFAULT_HOPS;
    std::uint16_t base_port = DEFAULT_PORT;
    std::vector<std::uint8_t> payload;
};
ProbePlan probe_plan(const HopscanConfig& config, std::size_t headers);

// "HopscanConfig { destination: \"x\", use_ipv4: false, ... }".
std::string debug_string(const HopscanConfig& config);

}  // namespace probekit::hopscan

// pkecho's configuration record and its option table.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cli_table.hpp"

namespace probekit::ping {

enum class PmtuDisc { Do, Dont, Want };
enum class TimestampType { Tsonly, Tsandaddr, Tsprespec };

struct PingConfig {
    // Option fields, in table order.
    std::optional<std::string> host;
    std::optional<std::uint32_t> count;
    std::optional<std::uint16_t> identifier_arg;
    bool flood = false;
    std::optional<std::string> interface_arg;
    double interval_secs = 1.0;
    std::optional<std::uint16_t> preload_arg;
    std::optional<std::uint32_t> mark;
    std::optional<std::string> pattern_arg;
    std::optional<std::uint32_t> tclass;
    double timeout_secs = 1.0;
    std::optional<double> deadline_secs;
    std::uint32_t ttl = 64;
    std::size_t packet_size = 56;
    std::optional<std::size_t> send_buffer_size_arg;
    bool audible = false;
    bool adaptive = false;
    std::optional<std::string> strictsource_arg;
    std::optional<PmtuDisc> pmtudisc_arg;
    bool connect_sk = false;
    bool debug = false;
    bool outstanding = false;
    bool verbose = false;
    bool quiet = false;
    bool print_timestamp = false;
    bool loop_multicast_back = false;
    bool user_timeout = false;  // accepted, read by nothing
    bool numeric_only = false;
    bool force_ipv4 = false;
    bool broadcast = false;
    bool record_route = false;
    std::optional<TimestampType> timestamp_arg;
    bool force_ipv6 = false;
    std::optional<std::uint32_t> flowlabel;
    std::optional<std::string> nodeinfo_opt_arg;

    // Derived fields: from_args fills them; start-up completes domain,
    // starttime and is_direct_ip_input before it lends the record to an
    // engine, and nothing writes the record after that.
    std::string domain;  // start-up replaces it by the canonical name of a host name
    std::string interface;
    std::chrono::nanoseconds interval{0};
    std::chrono::nanoseconds timeout{0};
    std::chrono::nanoseconds deadline{0};  // zero: no deadline
    std::uint16_t identifier = 0;
    std::uint16_t preload = 0;
    std::size_t send_buffer_size = 0;
    std::vector<std::uint8_t> pattern;
    std::string strictsource;
    std::string nodeinfo_opt;
    std::optional<std::chrono::steady_clock::time_point> starttime;
    bool is_direct_ip_input = false;

    // The command's texts, one row per option in table order (the parser
    // argument, its field, conversion and debug form), and the step after
    // conversion: the node-information help, the destination check and the
    // derived fields. The members below forward to it.
    static const platform::cli::CommandLine<PingConfig>& command_line();
    static platform::cli::Command command();
    static platform::cli::Command augment_args(platform::cli::Command cmd);
    // Moves the parsed values into the option fields; derived fields stay empty.
    static std::expected<PingConfig, platform::cli::Outcome> from_arg_matches_mut(platform::cli::Matches& matches);
    // The whole command-line step without ending the process: the filled record,
    // or what to print and the exit status (help, version, node-information help,
    // usage errors, missing destination, invalid pattern).
    static std::expected<PingConfig, platform::cli::Outcome> try_from_args(std::span<const std::string> args);
    // Ends the process on any outcome.
    static PingConfig from_args(int argc, char** argv);

    static void print_nodeinfo_help(std::FILE* out = stdout);
};

// Value parser of -Q and -F: "0x"/"0X" and hex digits, or decimal; fits 32 bits.
std::expected<std::uint32_t, std::string> parse_u32(std::string_view text);
// Decoder of the -p pattern: hex pairs, an odd length padded with a '0' before the last character.
std::expected<std::vector<std::uint8_t>, std::string> parse_hex(std::string_view text);

// The option words, for the debug form only: decisions read the enums.
std::string_view to_string(PmtuDisc v);        // "do", "dont", "want"
std::string_view to_string(TimestampType v);   // "tsonly", "tsandaddr", "tsprespec"

// "PingConfig { host: Some(\"x\"), count: None, ... }": the record's fields
// with those a run learns (its bound address and interface, its reverse-name
// memo, the last recorded route) in their places, 54 in all.
std::string debug_string(const PingConfig& config, std::string_view local_ip, std::string_view interface_name,
                         const std::map<std::string, std::string>& dns_cache,
                         std::span<const std::uint8_t> last_rr_raw);
// The same before a run has learnt anything.
std::string debug_string(const PingConfig& config);

}  // namespace probekit::ping

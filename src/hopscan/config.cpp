/*
 * Defines pkhops' option table once and derives everything else from it: the parser entry points,
 * the debug text and the probe plan. command, augment_args, the three parse functions and
 * debug_string all pass the same table to the generic cli helpers, so a row added there reaches
 * each of them. probe_plan then turns the optional fields that were parsed into a concrete hop
 * count, base port and zero payload. The payload is sized from the length and the family's header
 * bytes.
 */
#include "hopscan/config.hpp"

#include <algorithm>
#include <vector>

#include "platform/cli_numbers.hpp"
#include "platform/cli_table.hpp"

namespace probekit::hopscan {

namespace cli = platform::cli;
using cli::Arg;

const cli::CommandLine<HopscanConfig>& HopscanConfig::command_line() {
    using cli::bind;
    using C = HopscanConfig;
    using Text = std::string;
    using Int = std::int64_t;
    // The table is built on the first call, and every later caller gets a reference to that same
    // static object.
    static const cli::CommandLine<HopscanConfig> line{
        .record_name = "HopscanConfig",
        .name = "pkhops",
        .version = "from probekit 1.0.0",
        .about = "Hopscan utility - trace the path to a network host hop by hop",
        .rows = {
            bind<Text, &C::destination>(Arg::positional("destination", "DESTINATION", "DNS name or IP address").mandatory()),
            bind<bool, &C::use_ipv4>(Arg::flag("use_ipv4", '4', "Use IPv4")),
            bind<bool, &C::use_ipv6>(Arg::flag("use_ipv6", '6', "Use IPv6")),
            bind<bool, &C::print_both_ip>(Arg::flag("print_both_ip", 'b', "Print both name and ip")),
            bind<Int, &C::length>(
                Arg::option("length", 'l', "LENGTH", "Use packet <length>").parsed_by(cli::int_range(INT32_MIN, INT32_MAX))),
            bind<Int, &C::hops>(Arg::option("hops", 'm', "HOPS", "Use maximum <hops>").parsed_by(cli::int_range(0, 255))),
            bind<bool, &C::no_dns>(Arg::flag("no_dns", 'n', "No dns name resolution")),
            bind<Int, &C::port>(
                Arg::option("port", 'p', "PORT", "Use destination <port>").parsed_by(cli::int_range(0, 65535))),
        },
    };
    return line;
}

cli::Command HopscanConfig::command() { return cli::command(command_line()); }
cli::Command HopscanConfig::augment_args(cli::Command cmd) { return cli::augment_args(command_line(), std::move(cmd)); }
std::expected<HopscanConfig, cli::Outcome> HopscanConfig::from_arg_matches_mut(cli::Matches& m) {
    return cli::from_arg_matches_mut(command_line(), m);
}
std::expected<HopscanConfig, cli::Outcome> HopscanConfig::try_from_args(std::span<const std::string> args) {
    return cli::try_from_args(command_line(), args);
}
HopscanConfig HopscanConfig::from_args(int argc, char** argv) { return cli::from_args(command_line(), argc, argv); }

std::size_t payload_size(const std::optional<std::int32_t>& length, std::size_t headers) {
    // With no length the probe fills 1500 bytes: 28 header bytes leave 1472 for IPv4, and 48 leave
    // 1452 for IPv6.
    if (!length) return 1500 - headers;
    // The check comes before the subtraction so size_t cannot wrap: a length of 20 with 28 header
    // bytes gives 0, not a huge count.
    if (*length < 0 || static_cast<std::size_t>(*length) < headers) return 0;
    return static_cast<std::size_t>(*length) - headers;
}

std::vector<std::uint8_t> probe_payload(const std::optional<std::int32_t>& length, std::size_t headers) {
    // The cap bounds the allocation: a length of INT32_MAX with 28 header bytes asks for
    // 2147483619 bytes but gets 65536.
    return std::vector<std::uint8_t>(std::min(payload_size(length, headers), PAYLOAD_LIMIT), 0);
}

ProbePlan probe_plan(const HopscanConfig& config, std::size_t headers) {
    // value_or fills in only the options not given, so an explicit -m 0 stays 0.
    return ProbePlan{config.hops.value_or(DEFAULT_HOPS), config.port.value_or(DEFAULT_PORT),
                     probe_payload(config.length, headers)};
}

std::string debug_string(const HopscanConfig& c) { return cli::debug_record(HopscanConfig::command_line(), c); }

}  // namespace probekit::hopscan

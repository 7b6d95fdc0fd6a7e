#include "hopscan/config.hpp"

#include <algorithm>
#include <vector>

#include "platform/cli_table.hpp"

namespace probekit::hopscan {

namespace cli = platform::cli;
using cli::Arg;

const cli::FieldTable<HopscanConfig>& HopscanConfig::option_rows() {
    using cli::bind;
    using C = HopscanConfig;
    using Text = std::string;
    using Int = std::int64_t;
    static const cli::FieldTable<HopscanConfig> rows = {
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
    };
    return rows;
}

cli::Command HopscanConfig::augment_args(cli::Command cmd) {
    cli::add_rows(cmd, option_rows());
    cli::group_all(cmd, "HopscanConfig");
    return cmd;
}

cli::Command HopscanConfig::command() {
    cli::Command cmd;
    cmd.name = "pkhops";
    cmd.version = "from probekit 1.0.0";
    cmd.about = "Hopscan utility - trace the path to a network host hop by hop";
    return augment_args(std::move(cmd));
}

std::expected<HopscanConfig, cli::Outcome> HopscanConfig::from_arg_matches_mut(cli::Matches& m) {
    HopscanConfig c;
    if (auto missing = cli::store_rows(option_rows(), m, c)) return std::unexpected(cli::missing_field(command(), *missing));
    return c;
}

std::expected<HopscanConfig, cli::Outcome> HopscanConfig::try_from_args(std::span<const std::string> args) {
    auto matches = cli::parse(command(), args);
    if (!matches) return std::unexpected(std::move(matches.error()));
    return from_arg_matches_mut(*matches);
}

HopscanConfig HopscanConfig::from_args(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    auto c = try_from_args(args);
    if (!c) cli::exit_with(c.error());
    return std::move(*c);
}

std::size_t payload_size(const std::optional<std::int32_t>& length, std::size_t headers) {
    if (!length) return 1500 - headers;
    if (*length < 0 || static_cast<std::size_t>(*length) < headers) return 0;
    return static_cast<std::size_t>(*length) - headers;
}

std::vector<std::uint8_t> probe_payload(const std::optional<std::int32_t>& length, std::size_t headers) {
    return std::vector<std::uint8_t>(std::min(payload_size(length, headers), PAYLOAD_LIMIT), 0);
}

std::string debug_string(const HopscanConfig& c) {
    std::string s = "HopscanConfig { ";
    cli::append_debug_fields(s, HopscanConfig::option_rows(), c);
    s.resize(s.size() - 2);  // the last row's ", "
    return s + " }";
}

}  // namespace probekit::hopscan

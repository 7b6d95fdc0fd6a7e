#include "hopscan/config.hpp"

#include <algorithm>
#include <vector>

#include "platform/debug_form.hpp"

namespace probekit::hopscan {

namespace cli = platform::cli;
using cli::Arg;

cli::Command HopscanConfig::augment_args(cli::Command cmd) {
    cmd.arg(Arg::positional("destination", "DESTINATION", "DNS name or IP address").mandatory())
        .arg(Arg::flag("use_ipv4", '4', "Use IPv4"))
        .arg(Arg::flag("use_ipv6", '6', "Use IPv6"))
        .arg(Arg::flag("print_both_ip", 'b', "Print both name and ip"))
        .arg(Arg::option("length", 'l', "LENGTH", "Use packet <length>").parsed_by(cli::int_range(INT32_MIN, INT32_MAX)))
        .arg(Arg::option("hops", 'm', "HOPS", "Use maximum <hops>").parsed_by(cli::int_range(0, 255)))
        .arg(Arg::flag("no_dns", 'n', "No dns name resolution"))
        .arg(Arg::option("port", 'p', "PORT", "Use destination <port>").parsed_by(cli::int_range(0, 65535)));
    cli::Group all;
    all.id = "HopscanConfig";
    for (const auto& a : cmd.args) all.args.push_back(a.id);
    cmd.group(std::move(all));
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
    std::optional<std::string> missing;
    auto flag = [&](std::string_view id) {
        auto v = m.remove_one<bool>(id);
        if (!v && !missing) missing = std::string(id);
        return v.value_or(false);
    };
    auto destination = m.remove_one<std::string>("destination");
    if (!destination) missing = "destination";
    c.destination = destination.value_or("");
    c.use_ipv4 = flag("use_ipv4");
    c.use_ipv6 = flag("use_ipv6");
    c.print_both_ip = flag("print_both_ip");
    if (auto v = m.remove_one<std::int64_t>("length")) c.length = static_cast<std::int32_t>(*v);
    if (auto v = m.remove_one<std::int64_t>("hops")) c.hops = static_cast<std::uint8_t>(*v);
    c.no_dns = flag("no_dns");
    if (auto v = m.remove_one<std::int64_t>("port")) c.port = static_cast<std::uint16_t>(*v);
    if (missing) return std::unexpected(cli::missing_field(command(), *missing));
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
    using platform::debug_form::debug_value;
    std::string s = "HopscanConfig { ";
    s += "destination: " + debug_value(c.destination);
    s += ", use_ipv4: " + debug_value(c.use_ipv4);
    s += ", use_ipv6: " + debug_value(c.use_ipv6);
    s += ", print_both_ip: " + debug_value(c.print_both_ip);
    s += ", length: " + debug_value(c.length);
    s += ", hops: " + debug_value(c.hops);
    s += ", no_dns: " + debug_value(c.no_dns);
    s += ", port: " + debug_value(c.port);
    return s + " }";
}

}  // namespace probekit::hopscan

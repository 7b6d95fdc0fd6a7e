#include "neighprobe/config.hpp"

#include <vector>

#include "platform/cli_table.hpp"

namespace probekit::neighprobe {

namespace {

namespace cli = platform::cli;
using cli::Arg;

// Unsigned decimal that fits 32 bits.
cli::ValueParser u32_decimal() {
    return [](std::string_view text) -> std::expected<cli::Value, std::string> {
        auto v = cli::read_unsigned(text, 10, UINT32_MAX);
        if (!v) return std::unexpected(v.error());
        return cli::Value{*v};
    };
}

}  // namespace

const cli::FieldTable<NeighProbeConfig>& NeighProbeConfig::option_rows() {
    using cli::bind;
    using C = NeighProbeConfig;
    using Text = std::string;
    using Unsigned = std::uint64_t;
    static const cli::FieldTable<NeighProbeConfig> rows = {
        bind<Text, &C::destination>(Arg::positional("destination", "DESTINATION", "DNS name or IP address").mandatory()),
        bind<bool, &C::quit_on_first_reply>(Arg::flag("quit_on_first_reply", 'f', "Quit on first reply")),
        bind<bool, &C::quiet>(Arg::flag("quiet", 'q', "Be quiet")),
        bind<bool, &C::broadcast_only>(Arg::flag("broadcast_only", 'b', "Keep on broadcasting, do not unicast")),
        bind<bool, &C::duplicate_address_detection>(
            Arg::flag("duplicate_address_detection", 'D', "Duplicate address detection mode")),
        bind<bool, &C::unsolicited_arp>(
            Arg::flag("unsolicited_arp", 'U', "Unsolicited ARP mode, update your neighbours")),
        bind<bool, &C::arp_answer>(
            Arg::flag("arp_answer", 'A', "ARP answer mode, update your neighbours").needs({"device"})),
        bind<Unsigned, &C::count>(
            Arg::option("count", 'c', "COUNT", "How many packets to send").parsed_by(u32_decimal())),
        bind<Unsigned, &C::interval>(
            Arg::option("interval", 'i', "INTERVAL", "Set interval between packets (default: 1 second)")
                .parsed_by(u32_decimal())),
        bind<Unsigned, &C::timeout>(
            Arg::option("timeout", 'w', "TIMEOUT", "How long to wait for a reply").parsed_by(u32_decimal())),
        bind<Text, &C::device>(Arg::option("device", 'I', "DEVICE", "Which ethernet device to use")),
        bind<Text, &C::source>(Arg::option("source", 's', "SOURCE", "Source IP address to use")),
    };
    return rows;
}

cli::Command NeighProbeConfig::augment_args(cli::Command cmd) {
    cli::add_rows(cmd, option_rows());
    cli::group_all(cmd, "NeighProbeConfig");
    return cmd;
}

cli::Command NeighProbeConfig::command() {
    cli::Command cmd;
    cmd.name = "pkneigh";
    cmd.version = "from probekit 1.0.0";
    cmd.about = "NeighProbe utility - probe a neighbour host with ARP requests";
    return augment_args(std::move(cmd));
}

std::expected<NeighProbeConfig, cli::Outcome> NeighProbeConfig::from_arg_matches_mut(cli::Matches& m) {
    NeighProbeConfig c;
    // Rendered against a fresh command so the message carries this usage line.
    if (auto missing = cli::store_rows(option_rows(), m, c)) return std::unexpected(cli::missing_field(command(), *missing));
    return c;
}

std::expected<NeighProbeConfig, cli::Outcome> NeighProbeConfig::try_from_args(std::span<const std::string> args) {
    auto matches = cli::parse(command(), args);
    if (!matches) return std::unexpected(std::move(matches.error()));
    return from_arg_matches_mut(*matches);
}

NeighProbeConfig NeighProbeConfig::from_args(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    auto c = try_from_args(args);
    if (!c) cli::exit_with(c.error());
    return std::move(*c);
}

void apply_mode_adjustments(NeighProbeConfig& config) {
    if (config.duplicate_address_detection) {
        config.quit_on_first_reply = true;
        if (!config.count) config.count = 1;
    }
    if (config.arp_answer) config.unsolicited_arp = true;
}

std::string debug_string(const NeighProbeConfig& c) {
    std::string s = "NeighProbeConfig { ";
    cli::append_debug_fields(s, NeighProbeConfig::option_rows(), c);
    s.resize(s.size() - 2);  // the last row's ", "
    s += " }";
    return s;
}

}  // namespace probekit::neighprobe

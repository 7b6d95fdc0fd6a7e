#include "neighprobe/config.hpp"

#include <vector>

#include "platform/debug_form.hpp"

namespace probekit::neighprobe {

namespace {

namespace cli = platform::cli;
using cli::Arg;
using platform::debug_form::debug_value;

// Unsigned decimal that fits 32 bits.
cli::ValueParser u32_decimal() {
    return [](std::string_view text) -> std::expected<cli::Value, std::string> {
        auto v = cli::read_unsigned(text, 10, UINT32_MAX);
        if (!v) return std::unexpected(v.error());
        return cli::Value{*v};
    };
}

std::optional<std::uint32_t> u32_of(std::optional<std::uint64_t> v) {
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

}  // namespace

cli::Command NeighProbeConfig::augment_args(cli::Command cmd) {
    cmd.arg(Arg::positional("destination", "DESTINATION", "DNS name or IP address").mandatory())
        .arg(Arg::flag("quit_on_first_reply", 'f', "Quit on first reply"))
        .arg(Arg::flag("quiet", 'q', "Be quiet"))
        .arg(Arg::flag("broadcast_only", 'b', "Keep on broadcasting, do not unicast"))
        .arg(Arg::flag("duplicate_address_detection", 'D', "Duplicate address detection mode"))
        .arg(Arg::flag("unsolicited_arp", 'U', "Unsolicited ARP mode, update your neighbours"))
        .arg(Arg::flag("arp_answer", 'A', "ARP answer mode, update your neighbours").needs({"device"}))
        .arg(Arg::option("count", 'c', "COUNT", "How many packets to send").parsed_by(u32_decimal()))
        .arg(Arg::option("interval", 'i', "INTERVAL", "Set interval between packets (default: 1 second)")
                 .parsed_by(u32_decimal()))
        .arg(Arg::option("timeout", 'w', "TIMEOUT", "How long to wait for a reply").parsed_by(u32_decimal()))
        .arg(Arg::option("device", 'I', "DEVICE", "Which ethernet device to use"))
        .arg(Arg::option("source", 's', "SOURCE", "Source IP address to use"));
    cli::Group all;
    all.id = "NeighProbeConfig";
    for (const auto& a : cmd.args) all.args.push_back(a.id);
    cmd.group(std::move(all));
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
    std::optional<std::string> missing;
    auto required = [&]<class T>(std::string_view id, T fallback) -> T {
        auto v = m.remove_one<T>(id);
        if (v) return std::move(*v);
        if (!missing) missing = std::string(id);
        return fallback;
    };
    c.destination = required("destination", std::string());
    c.quit_on_first_reply = required("quit_on_first_reply", false);
    c.quiet = required("quiet", false);
    c.broadcast_only = required("broadcast_only", false);
    c.duplicate_address_detection = required("duplicate_address_detection", false);
    c.unsolicited_arp = required("unsolicited_arp", false);
    c.arp_answer = required("arp_answer", false);
    c.count = u32_of(m.remove_one<std::uint64_t>("count"));
    c.interval = u32_of(m.remove_one<std::uint64_t>("interval"));
    c.timeout = u32_of(m.remove_one<std::uint64_t>("timeout"));
    c.device = m.remove_one<std::string>("device");
    c.source = m.remove_one<std::string>("source");
    // Rendered against a fresh command so the message carries this usage line.
    if (missing) return std::unexpected(cli::missing_field(command(), *missing));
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
    auto field = [&](std::string_view name, const std::string& value, bool last = false) {
        s += name;
        s += ": ";
        s += value;
        s += last ? " }" : ", ";
    };
    field("destination", debug_value(c.destination));
    field("quit_on_first_reply", debug_value(c.quit_on_first_reply));
    field("quiet", debug_value(c.quiet));
    field("broadcast_only", debug_value(c.broadcast_only));
    field("duplicate_address_detection", debug_value(c.duplicate_address_detection));
    field("unsolicited_arp", debug_value(c.unsolicited_arp));
    field("arp_answer", debug_value(c.arp_answer));
    field("count", debug_value(c.count));
    field("interval", debug_value(c.interval));
    field("timeout", debug_value(c.timeout));
    field("device", debug_value(c.device));
    field("source", debug_value(c.source), true);
    return s;
}

}  // namespace probekit::neighprobe

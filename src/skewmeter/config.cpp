#include "skewmeter/config.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace probekit::skewmeter {

namespace cli = platform::cli;
using cli::Arg;

cli::Command SkewmeterConfig::augment_args(cli::Command cmd) {
    cmd.arg(Arg::positional("destination", "DESTINATION", "DNS name or IP address").mandatory())
        .arg(Arg::flag("ip_timestamp", 'o', "Use ip timestamp and icmp echo"))
        .arg(Arg::flag("three_timestamps", '1', "Use three-term ip timestamp and icmp echo"))
        .arg(Arg::option("time_format", 'T', "TIME_FORMAT", "Specify display time format, ctime is the default")
                 .one_of({"ctime", "iso"})
                 .defaults_to("ctime"))
        .arg(Arg::flag("iso_format", 'I', "Alias of --time-format=iso"));
    cli::Group all;
    all.id = "SkewmeterConfig";
    for (const auto& a : cmd.args) all.args.push_back(a.id);
    cmd.group(std::move(all));
    return cmd;
}

cli::Command SkewmeterConfig::command() {
    cli::Command cmd;
    cmd.name = "pkskew";
    cmd.version = "from probekit 1.0.0";
    return augment_args(std::move(cmd));
}

std::expected<SkewmeterConfig, cli::Outcome> SkewmeterConfig::from_arg_matches_mut(cli::Matches& m) {
    SkewmeterConfig c;
    std::optional<std::string> missing;
    auto take = [&]<class T>(std::string_view id, T& field) {
        if (auto v = m.remove_one<T>(id)) {
            field = std::move(*v);
        } else if (!missing) {
            missing = std::string(id);
        }
    };
    take("destination", c.destination);
    take("ip_timestamp", c.ip_timestamp);
    take("three_timestamps", c.three_timestamps);
    take("time_format", c.time_format);
    take("iso_format", c.iso_format);
    if (missing) return std::unexpected(cli::missing_field(command(), *missing));
    return c;
}

std::expected<SkewmeterConfig, cli::Outcome> SkewmeterConfig::try_from_args(std::span<const std::string> args) {
    auto matches = cli::parse(command(), args);
    if (!matches) return std::unexpected(std::move(matches.error()));
    auto converted = from_arg_matches_mut(*matches);
    if (!converted) return converted;
    SkewmeterConfig c = std::move(*converted);
    if (c.iso_format) c.time_format = "iso";
    if (c.three_timestamps) c.ip_timestamp = true;
    return c;
}

SkewmeterConfig SkewmeterConfig::from_args(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    auto c = try_from_args(args);
    if (!c) cli::exit_with(c.error());
    return std::move(*c);
}

}  // namespace probekit::skewmeter

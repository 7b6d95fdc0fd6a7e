#include "skewmeter/config.hpp"

#include <utility>
#include <vector>

namespace probekit::skewmeter {

namespace cli = platform::cli;
using cli::Arg;

const cli::FieldTable<SkewmeterConfig>& SkewmeterConfig::option_rows() {
    using cli::bind;
    using C = SkewmeterConfig;
    using Text = std::string;
    static const cli::FieldTable<SkewmeterConfig> rows = {
        bind<Text, &C::destination>(Arg::positional("destination", "DESTINATION", "DNS name or IP address").mandatory()),
        bind<bool, &C::ip_timestamp>(Arg::flag("ip_timestamp", 'o', "Use ip timestamp and icmp echo")),
        bind<bool, &C::three_timestamps>(
            Arg::flag("three_timestamps", '1', "Use three-term ip timestamp and icmp echo")),
        bind<Text, &C::time_format>(
            Arg::option("time_format", 'T', "TIME_FORMAT", "Specify display time format, ctime is the default")
                .one_of({"ctime", "iso"})
                .defaults_to("ctime")),
        bind<bool, &C::iso_format>(Arg::flag("iso_format", 'I', "Alias of --time-format=iso")),
    };
    return rows;
}

cli::Command SkewmeterConfig::augment_args(cli::Command cmd) {
    cli::add_rows(cmd, option_rows());
    cli::group_all(cmd, "SkewmeterConfig");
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
    if (auto missing = cli::store_rows(option_rows(), m, c)) return std::unexpected(cli::missing_field(command(), *missing));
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

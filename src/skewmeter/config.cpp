/*
 * Describes pkskew's command line as one static table that every entry point parses against. After
 * parsing, a final step reconciles the alias flags with the options they stand for.
 */
#include "skewmeter/config.hpp"

#include <utility>

#include "platform/cli_table.hpp"

namespace probekit::skewmeter {

namespace cli = platform::cli;
using cli::Arg;

const cli::CommandLine<SkewmeterConfig>& SkewmeterConfig::command_line() {
    using cli::bind;
    using C = SkewmeterConfig;
    using Text = std::string;
    // Built once, on the first call, as a function-local static, so every entry point shares the
    // same table.
    static const cli::CommandLine<SkewmeterConfig> line{
        .record_name = "SkewmeterConfig",
        .name = "pkskew",
        .version = "from probekit 1.0.0",
        .rows = {
            bind<Text, &C::destination>(Arg::positional("destination", "DESTINATION", "DNS name or IP address").mandatory()),
            bind<bool, &C::ip_timestamp>(Arg::flag("ip_timestamp", 'o', "Use ip timestamp and icmp echo")),
            bind<bool, &C::three_timestamps>(
                Arg::flag("three_timestamps", '1', "Use three-term ip timestamp and icmp echo")),
            bind<Text, &C::time_format>(
                Arg::option("time_format", 'T', "TIME_FORMAT", "Specify display time format, ctime is the default")
                    .one_of({"ctime", "iso"})
                    .defaults_to("ctime")),
            bind<bool, &C::iso_format>(Arg::flag("iso_format", 'I', "Alias of --time-format=iso")),
        },
        .after_parse = [](SkewmeterConfig& c) -> std::expected<void, cli::Outcome> {
            // -I wins over any -T value, so -I -T ctime still gives ISO time.
            if (c.iso_format) c.time_format = "iso";
            // -1 implies -o, because the three-entry form exists only on echo requests with the IP
            // timestamp option.
            if (c.three_timestamps) c.ip_timestamp = true;
            return {};
        },
    };
    return line;
}

// Each of these wraps the platform helper of the same name around the shared table.
cli::Command SkewmeterConfig::command() { return cli::command(command_line()); }
cli::Command SkewmeterConfig::augment_args(cli::Command cmd) {
    return cli::augment_args(command_line(), std::move(cmd));
}
std::expected<SkewmeterConfig, cli::Outcome> SkewmeterConfig::from_arg_matches_mut(cli::Matches& m) {
    return cli::from_arg_matches_mut(command_line(), m);
}
std::expected<SkewmeterConfig, cli::Outcome> SkewmeterConfig::try_from_args(std::span<const std::string> args) {
    return cli::try_from_args(command_line(), args);
}
SkewmeterConfig SkewmeterConfig::from_args(int argc, char** argv) { return cli::from_args(command_line(), argc, argv); }

}  // namespace probekit::skewmeter

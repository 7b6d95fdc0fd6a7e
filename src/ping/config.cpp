/*
 * Builds pkecho's command line as a table of rows, each bound to a PingConfig field. A settle step
 * runs after conversion: it answers the node-information help or a missing destination instead of
 * a run, then derives the working fields. Every parse entry point goes through one CommandLine
 * built once as a function-local static. The file also holds the unsigned and hex readers that the
 * rows and settle use, and a debug dump that lists the row fields first and then the derived and
 * run-time ones.
 */
#include "ping/config.hpp"

#include <charconv>
#include <cmath>
#include <random>

#include <fmt/format.h>

#include "common/logging.hpp"
#include "platform/cli_numbers.hpp"
#include "platform/debug_form.hpp"

namespace probekit::ping {

namespace {

[[maybe_unused]] constexpr std::string_view LOG_TARGET = "probekit::ping::ping_types";

namespace cli = platform::cli;
using cli::Arg;

constexpr std::string_view kNodeinfoHelp =
    "pkecho -6 -N <nodeinfo opt>\n"
    "Help:\n"
    "  help\n"
    "Query:\n"
    "  name\n"
    "  ipv6\n"
    "  ipv6-all\n"
    "  ipv6-compatible\n"
    "  ipv6-global\n"
    "  ipv6-linklocal\n"
    "  ipv6-sitelocal\n"
    "  ipv4\n"
    "  ipv4-all\n"
    "Subject:\n"
    "  subject-ipv6=addr\n"
    "  subject-ipv4=addr\n"
    "  subject-name=name\n"
    "  subject-fqdn=name\n";

// Returned with exit status 2 on stderr when no destination is given.
constexpr std::string_view kMissingDestination =
    "error: the following required arguments were not provided:\n"
    "  <DESTINATION>\n"
    "\n"
    "Usage: pkecho [OPTIONS] <DESTINATION>\n"
    "\n"
    "For more information, try '--help'.\n";

using platform::debug_form::debug_duration;
using platform::debug_form::debug_text;
using platform::debug_form::debug_value;

// Seeds a new Mersenne Twister from random_device on each call and keeps the low 16 bits of its
// first output.
std::uint16_t random_identifier() {
    std::mt19937 gen(std::random_device{}());
    return static_cast<std::uint16_t>(static_cast<std::uint32_t>(gen()) & 0xffffu);
}

}  // namespace

// Found by argument-dependent lookup from the optional form.
std::string debug_value(PmtuDisc v) {
    switch (v) {
        case PmtuDisc::Do: return "Do";
        case PmtuDisc::Dont: return "Dont";
        case PmtuDisc::Want: return "Want";
    }
    // Reached only by a value outside the three enumerators, such as one made by a cast.
    return "?";
}
std::string debug_value(TimestampType v) {
    switch (v) {
        case TimestampType::Tsonly: return "Tsonly";
        case TimestampType::Tsandaddr: return "Tsandaddr";
        case TimestampType::Tsprespec: return "Tsprespec";
    }
    return "?";
}

// The lower-case words the -M and -T rows accept; debug_value above gives the capitalised form.
std::string_view to_string(PmtuDisc v) {
    switch (v) {
        case PmtuDisc::Do: return "do";
        case PmtuDisc::Dont: return "dont";
        case PmtuDisc::Want: return "want";
    }
    return "";
}

std::string_view to_string(TimestampType v) {
    switch (v) {
        case TimestampType::Tsonly: return "tsonly";
        case TimestampType::Tsandaddr: return "tsandaddr";
        case TimestampType::Tsprespec: return "tsprespec";
    }
    return "";
}

namespace {

PmtuDisc pmtu_word(std::string w) {
    if (w == "do") return PmtuDisc::Do;
    if (w == "dont") return PmtuDisc::Dont;
    // Any word other than do or dont maps to Want; the row lists only do, dont and want as
    // choices.
    return PmtuDisc::Want;
}

TimestampType timestamp_word(std::string w) {
    if (w == "tsonly") return TimestampType::Tsonly;
    if (w == "tsandaddr") return TimestampType::Tsandaddr;
    // Any word other than the first two maps to Tsprespec.
    return TimestampType::Tsprespec;
}

// Each bind ties one PingConfig member to an argument. The first template type is what the text
// converts to, and an optional third argument turns that value into the member's value, as
// pmtu_word and timestamp_word do.
cli::FieldTable<PingConfig> make_option_rows() {
    using cli::bind;
    using C = PingConfig;
    using Text = std::string;
    using Int = std::int64_t;
    using Unsigned = std::uint64_t;
    // Group headings for the family-specific rows.
    const std::string v4 = "IPv4 options";
    const std::string v6 = "IPv6 options";
    // Ranges are enforced while parsing: count and mark take 0 to 4294967295, identifier and
    // preload 0 to 65535, and ttl 1 to 254 with a default of 64. -Q and -F use parse_u32, and -4
    // and -6 are declared as conflicting with each other.
    return {
        bind<Text, &C::host>(Arg::positional("host", "DESTINATION", "DNS name or IP address")),
        bind<Int, &C::count>(
            Arg::option("count", 'c', "COUNT", "Stop after <count> replies").parsed_by(cli::int_range(0, 4294967295))),
        bind<Int, &C::identifier_arg>(
            Arg::option("identifier_arg", 'e', "IDENTIFIER_ARG",
                        "Define identifier for ping session, default is random for SOCK_RAW and kernel defined for "
                        "SOCK_DGRAM Imply using SOCK_RAW (for IPv4 only for identifier 0)")
                .parsed_by(cli::int_range(0, 65535))),
        bind<bool, &C::flood>(Arg::flag("flood", 'f', "Flood ping")),
        bind<Text, &C::interface_arg>(
            Arg::option("interface_arg", 'I', "INTERFACE_ARG", "Either interface name or address")),
        bind<double, &C::interval_secs>(
            Arg::option("interval_secs", 'i', "INTERVAL_SECS", "Seconds between sending each packet")
                .parsed_by(cli::seconds())
                .defaults_to("1.0")),
        bind<Int, &C::preload_arg>(
            Arg::option("preload_arg", 'l', "PRELOAD_ARG", "Send <preload> number of packages while waiting replies")
                .parsed_by(cli::int_range(0, 65535))),
        bind<Int, &C::mark>(
            Arg::option("mark", 'm', "MARK", "Tag the packets going out").parsed_by(cli::int_range(0, 4294967295))),
        bind<Text, &C::pattern_arg>(Arg::option("pattern_arg", 'p', "PATTERN_ARG", "Contents of padding byte")),
        bind<Unsigned, &C::tclass>(
            Arg::option("tclass", 'Q', "TCLASS", "Use quality of service <tclass> bits").parsed_by(cli::number_parser(parse_u32))),
        bind<double, &C::timeout_secs>(Arg::option("timeout_secs", 'W', "TIMEOUT_SECS", "Time to wait for response")
                                           .parsed_by(cli::seconds())
                                           .defaults_to("1.0")),
        bind<double, &C::deadline_secs>(
            Arg::option("deadline_secs", 'w', "DEADLINE_SECS", "Reply wait <deadline> in seconds")
                .parsed_by(cli::seconds())),
        bind<Int, &C::ttl>(
            Arg::option("ttl", 't', "TTL", "Define time to live").parsed_by(cli::int_range(1, 254)).defaults_to("64")),
        bind<Unsigned, &C::packet_size>(
            Arg::option("packet_size", 's', "PACKET_SIZE", "Use <size> as number of data bytes to be sent")
                .parsed_by(cli::unsigned_size())
                .defaults_to("56")),
        bind<Unsigned, &C::send_buffer_size_arg>(
            Arg::option("send_buffer_size_arg", 'S', "SEND_BUFFER_SIZE_ARG", "Use <size> as SO_SNDBUF socket option value")
                .parsed_by(cli::unsigned_size())),
        bind<bool, &C::audible>(Arg::flag("audible", 'a', "Use audible ping")),
        bind<bool, &C::adaptive>(Arg::flag("adaptive", 'A', "Use adaptive ping")),
        bind<Text, &C::strictsource_arg>(
            Arg::option("strictsource_arg", 'B', "STRICTSOURCE_ARG", "Sticky source address")),
        bind<Text, &C::pmtudisc_arg, pmtu_word>(
            Arg::option("pmtudisc_arg", 'M', "PMTUDISC_ARG", "Define mtu discovery, can be one of <do|dont|want>")
                .one_of({"do", "dont", "want"})),
        bind<bool, &C::connect_sk>(Arg::flag("connect_sk", 'C', "Call connect() syscall on socket creation")),
        bind<bool, &C::debug>(Arg::flag("debug", 'd', "Use SO_DEBUG socket option")),
        bind<bool, &C::outstanding>(Arg::flag("outstanding", 'O', "Report outstanding replies")),
        bind<bool, &C::verbose>(Arg::flag("verbose", 'v', "Verbose output")),
        bind<bool, &C::quiet>(Arg::flag("quiet", 'q', "Quiet output")),
        bind<bool, &C::print_timestamp>(Arg::flag("print_timestamp", 'D', "Print timestamps")),
        bind<bool, &C::loop_multicast_back>(
            Arg::flag("loop_multicast_back", 'L', "Suppress loopback of multicast packets")),
        bind<bool, &C::user_timeout>(Arg::flag("user_timeout", 'U', "Print user-to-user latency")),
        bind<bool, &C::numeric_only>(Arg::flag("numeric_only", 'n', "No dns name resolution")),
        bind<bool, &C::force_ipv4>(Arg::flag("force_ipv4", '4', "Use IPv4").under(v4).conflicts({"force_ipv6"})),
        bind<bool, &C::broadcast>(Arg::flag("broadcast", 'b', "Allow pinging broadcast").under(v4)),
        bind<bool, &C::record_route>(Arg::flag("record_route", 'R', "Record route").under(v4)),
        bind<Text, &C::timestamp_arg, timestamp_word>(
            Arg::option("timestamp_arg", 'T', "TIMESTAMP_ARG", "Define timestamp, can be one of <tsonly|tsandaddr|tsprespec>")
                .one_of({"tsonly", "tsandaddr", "tsprespec"})
                .under(v4)),
        bind<bool, &C::force_ipv6>(Arg::flag("force_ipv6", '6', "Use IPv6").under(v6).conflicts({"force_ipv4"})),
        bind<Unsigned, &C::flowlabel>(Arg::option("flowlabel", 'F', "FLOWLABEL", "Define flow label, default is random")
                                          .parsed_by(cli::number_parser(parse_u32))
                                          .under(v6)),
        bind<Text, &C::nodeinfo_opt_arg>(
            Arg::option("nodeinfo_opt_arg", 'N', "NODEINFO_OPT_ARG", "Use icmp6 node info query, try <help> as argument")
                .under(v6)),
    };
}

}  // namespace

namespace {

// The step after conversion: the node-information help and the missing
// destination answered instead of a run, then the derived fields.
std::expected<void, cli::Outcome> settle(PingConfig& c) {
    // Asking for the node-information help needs no destination.
    if (c.nodeinfo_opt_arg == "help") return std::unexpected(cli::Outcome{std::string(kNodeinfoHelp), cli::Stream::Stdout, 0});
    // This check comes after the help check. The help goes to stdout with status 0, and a missing
    // destination goes to stderr with status 2.
    if (!c.host) return std::unexpected(cli::Outcome{std::string(kMissingDestination), cli::Stream::Stderr, 2});

    // Options that only make sense for one family force that family, e.g. -b alone sets
    // force_ipv4. These lines can leave both forces set, e.g. -R together with -F.
    c.force_ipv4 = c.force_ipv4 || c.broadcast || c.record_route || c.timestamp_arg.has_value();
    c.force_ipv6 = c.force_ipv6 || c.nodeinfo_opt_arg.has_value() || c.flowlabel.has_value();
    // host is known to be present after the check above.
    c.domain = *c.host;
    c.interface = c.interface_arg.value_or("");
    // interval and timeout always have values here, because their rows default to 1.0.
    c.interval = cli::seconds_to_duration(c.interval_secs);
    c.timeout = cli::seconds_to_duration(c.timeout_secs);
    // Without -w the deadline is zero.
    c.deadline = c.deadline_secs ? cli::seconds_to_duration(*c.deadline_secs) : std::chrono::nanoseconds(0);
    // An explicit -e 0 is kept; only an absent option draws a random identifier.
    c.identifier = c.identifier_arg ? *c.identifier_arg : random_identifier();
    // The preload is capped at 10, so -l 500 gives 10. The int64 value is converted to uint16 by
    // min's template argument, and the row's 0 to 65535 range keeps it in range.
    c.preload = c.preload_arg ? std::min<std::uint16_t>(*c.preload_arg, 10) : 0;
    // Unset -S becomes 0, and unset text options become empty strings below.
    c.send_buffer_size = c.send_buffer_size_arg.value_or(0);
    if (c.pattern_arg) {
        auto pattern = parse_hex(*c.pattern_arg);
        // An invalid -p ends parsing with status 2 and the decoder's message.
        if (!pattern)
            return std::unexpected(
                cli::Outcome{"pkecho: invalid pattern: " + pattern.error() + "\n", cli::Stream::Stderr, 2});
        c.pattern = std::move(*pattern);
    }
    c.strictsource = c.strictsource_arg.value_or("");
    c.nodeinfo_opt = c.nodeinfo_opt_arg.value_or("");
    return {};
}

}  // namespace

// Built on the first call and shared by every entry point below, so make_option_rows runs once.
const cli::CommandLine<PingConfig>& PingConfig::command_line() {
    static const cli::CommandLine<PingConfig> line{
        .record_name = "PingConfig",
        .name = "pkecho",
        .version = "from probekit 1.0.0",
        .about = "A ping tool: sends ICMP or ICMPv6 echo requests to a host and reports the replies",
        .rows = make_option_rows(),
        .after_parse = settle,
    };
    return line;
}

cli::Command PingConfig::command() { return cli::command(command_line()); }
cli::Command PingConfig::augment_args(cli::Command cmd) { return cli::augment_args(command_line(), std::move(cmd)); }
std::expected<PingConfig, cli::Outcome> PingConfig::from_arg_matches_mut(cli::Matches& m) {
    return cli::from_arg_matches_mut(command_line(), m);
}
// These return an Outcome instead of a config when settle answers the help or a missing
// destination.
std::expected<PingConfig, cli::Outcome> PingConfig::try_from_args(std::span<const std::string> args) {
    return cli::try_from_args(command_line(), args);
}
PingConfig PingConfig::from_args(int argc, char** argv) { return cli::from_args(command_line(), argc, argv); }

// Writes the same text that settle returns for -N help.
void PingConfig::print_nodeinfo_help(std::FILE* out) {
    std::fwrite(kNodeinfoHelp.data(), 1, kNodeinfoHelp.size(), out);
}

// Accepts decimal, or hex after a 0x or 0X prefix. Either way the value is bounded by UINT32_MAX,
// so the final narrowing never loses bits.
std::expected<std::uint32_t, std::string> parse_u32(std::string_view text) {
    std::expected<std::uint64_t, std::string> v;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        v = cli::read_unsigned(text.substr(2), 16, UINT32_MAX);
    else
        v = cli::read_unsigned(text, 10, UINT32_MAX);
    if (!v) return std::unexpected(v.error());
    return static_cast<std::uint32_t>(*v);
}

// Odd-length text gets one 0 inserted before its last character. For example, "abc" becomes "ab0c"
// and decodes to 0xab, 0x0c, and a lone "f" becomes "0f". Empty text yields an empty pattern.
std::expected<std::vector<std::uint8_t>, std::string> parse_hex(std::string_view text) {
    std::string padded;
    if (text.size() % 2 == 0) {
        padded = text;
    } else if (text.size() == 1) {
        padded = "0" + std::string(text);
    } else {
        // Before the last character, not inside a multi-byte one.
        std::size_t last = text.size() - 1;
        std::size_t k = last;
        while (k > 0 && last - k < 3 && (static_cast<unsigned char>(text[k]) & 0xc0) == 0x80) --k;
        // When no lead byte is reached, as in plain ASCII, the 0 stays before the final byte.
        if (static_cast<unsigned char>(text[k]) >= 0xc0) last = k;
        padded = std::string(text.substr(0, last)) + "0" + std::string(text.substr(last));
    }
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // The decoder names the offending byte as a character, quoted and escaped.
    auto quoted = [](unsigned char b) -> std::string {
        switch (b) {
            case '\'': return "'\\''";
            case '\\': return "'\\\\'";
            case '\n': return "'\\n'";
            case '\r': return "'\\r'";
            case '\t': return "'\\t'";
            case '\0': return "'\\0'";
            default: break;
        }
        if (b < 0x20 || (b >= 0x7f && b < 0xa0) || b == 0xad) return fmt::format("'\\u{{{:x}}}'", b);
        if (b < 0x80) return std::string("'") + static_cast<char>(b) + "'";
        // Other bytes from 0x80 up are taken as the code point of the same value and encoded as
        // two UTF-8 bytes, so a lone 0xe9 is shown as U+00E9.
        std::string s = "'";
        s += static_cast<char>(0xc0 | (b >> 6));
        s += static_cast<char>(0x80 | (b & 0x3f));
        return s + "'";
    };
    std::vector<std::uint8_t> out;
    out.reserve(padded.size() / 2);
    // The padded length is even, so padded[i + 1] always exists. Reported positions are offsets in
    // the padded text: in "abz" the z is reported at position 3, not 2.
    for (std::size_t i = 0; i < padded.size(); i += 2) {
        int hi = nibble(padded[i]);
        if (hi < 0) return std::unexpected(fmt::format("Invalid character {} at position {}", quoted(static_cast<unsigned char>(padded[i])), i));
        int lo = nibble(padded[i + 1]);
        if (lo < 0)
            return std::unexpected(
                fmt::format("Invalid character {} at position {}", quoted(static_cast<unsigned char>(padded[i + 1])), i + 1));
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

// Lists the row-bound fields through debug_fields, appends the derived fields in a fixed order and
// then the run-time values passed in, and wraps everything as a struct-style dump named
// PingConfig.
std::string debug_string(const PingConfig& c, std::string_view local_ip, std::string_view interface_name,
                         const std::map<std::string, std::string>& dns_cache,
                         std::span<const std::uint8_t> last_rr_raw) {
    std::vector<std::string> fields = cli::debug_fields(PingConfig::command_line().rows, c);
    auto field = [&](std::string_view name, const std::string& value) { fields.push_back(std::string(name) + ": " + value); };
    field("domain", debug_value(c.domain));
    field("interface", debug_value(c.interface));
    field("interval", debug_duration(c.interval));
    field("timeout", debug_duration(c.timeout));
    field("deadline", debug_duration(c.deadline));
    field("identifier", debug_value(c.identifier));
    field("preload", debug_value(c.preload));
    field("send_buffer_size", debug_value(c.send_buffer_size));
    field("pattern", common::logging::list_form(c.pattern));
    field("strictsource", debug_value(c.strictsource));
    // pmtudisc and timestamp appear as their lower-case words, or as an empty string when unset.
    field("pmtudisc", debug_value(std::string(c.pmtudisc_arg ? to_string(*c.pmtudisc_arg) : "")));
    field("timestamp", debug_value(std::string(c.timestamp_arg ? to_string(*c.timestamp_arg) : "")));
    field("nodeinfo_opt", debug_value(c.nodeinfo_opt));
    if (c.starttime) {
        // The epoch count is split into whole seconds and a nanosecond remainder, so 1.5 s gives
        // tv_sec 1 and tv_nsec 500000000.
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(c.starttime->time_since_epoch()).count();
        field("starttime", fmt::format("Some(Instant {{ tv_sec: {}, tv_nsec: {} }})", ns / 1000000000, ns % 1000000000));
    } else {
        field("starttime", "None");
    }
    field("local_ip", debug_value(std::string(local_ip)));
    field("interface_name", debug_value(std::string(interface_name)));
    std::string cache = "{";
    bool first = true;
    // std::map iterates in key order, so cache entries appear sorted by their address text.
    for (const auto& [addr, name] : dns_cache) {
        if (!first) cache += ", ";
        first = false;
        cache += debug_text(addr) + ": " + debug_text(name);
    }
    field("dns_cache", cache + "}");
    field("is_direct_ip_input", debug_value(c.is_direct_ip_input));
    field("last_rr_raw", common::logging::list_form(last_rr_raw));
    return platform::debug_form::debug_struct("PingConfig", fields);
}

// Dumps a config with every run-time value empty.
std::string debug_string(const PingConfig& config) { return debug_string(config, "", "", {}, {}); }

}  // namespace probekit::ping

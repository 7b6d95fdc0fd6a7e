/*
 * Implements the process's logger: a filter parsed from PROBEKIT_LOG, a colour choice taken from
 * the environment, and the formatting and writing of each record to stderr. init_logger parses the
 * spec, prints its warnings, installs one Logger through an atomic pointer and stores the filter's
 * highest level in MAX_LEVEL. For every record, dispatch reads that pointer, checks the directives
 * and the optional RE2 pattern, formats the line, and strips escape sequences when colour is off.
 * Directives are kept sorted by prefix length, so enabled can scan from the back and let the
 * longest matching prefix decide.
 */
#include "common/logging.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iterator>
#include <unistd.h>

#include <re2/re2.h>

#include "common/streams.hpp"
#include "platform/error.hpp"
#include "platform/utf8.hpp"

namespace probekit::common::logging {

namespace {

// Appended after the level name even without colour; strip_ansi_escapes removes it then, together
// with any escapes in the message.
constexpr std::string_view kReset = "\x1b[0m";

struct LevelInfo {
    std::string_view name;   // as written in the line
    std::string_view lower;  // as written in a filter
    std::string_view style;
};

// Both info_of and parse_level treat an entry's index as its Level value, so the entries must stay
// in the levels' order.
constexpr std::array<LevelInfo, 6> kLevels{{
    {"OFF", "off", ""},
    {"ERROR", "error", "\x1b[1m\x1b[31m"},
    {"WARN", "warn", "\x1b[33m"},
    {"INFO", "info", "\x1b[32m"},
    {"DEBUG", "debug", "\x1b[34m"},
    {"TRACE", "trace", "\x1b[36m"},
}};

const LevelInfo& info_of(Level level) {
    const auto i = static_cast<std::size_t>(level);
    // A level outside the table is shown as OFF.
    return i < kLevels.size() ? kLevels[i] : kLevels[0];
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// Case folding covers ASCII letters only, which is all the level names use.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

std::optional<std::string_view> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
}

struct Logger {
    Filter filter;
    bool colour;
};

// Never freed: the Ctrl-C watcher may still log while the process exits.
std::atomic<const Logger*> g_logger{nullptr};

}  // namespace

// Case-insensitive, so "Warn" and "WARN" both give the warning level; any other text gives
// nothing.
std::optional<Level> parse_level(std::string_view name) {
    for (std::size_t i = 0; i < kLevels.size(); ++i) {
        if (iequals(name, kLevels[i].lower)) return static_cast<Level>(i);
    }
    return std::nullopt;
}

// RE2 matches in time linear in the message and refuses what it cannot match
// so (back-references, huge repeat counts): a filter taken from the
// environment must never let a record's text decide how long logging takes.
struct Filter::Pattern {
    explicit Pattern(std::string_view text) : regex(re2::StringPiece(text.data(), text.size()), options()) {}
    static RE2::Options options() {
        RE2::Options o;
        o.set_log_errors(false);  // a refused pattern becomes our own warning
        return o;
    }
    RE2 regex;
};

Filter::Filter() = default;
Filter::~Filter() = default;
Filter::Filter(Filter&&) noexcept = default;
Filter& Filter::operator=(Filter&&) noexcept = default;

// With no directives the result is Off.
Level Filter::max_level() const {
    Level max = Level::Off;
    for (const auto& d : directives_) max = std::max(max, d.level);
    return max;
}

bool Filter::enabled(Level level, std::string_view target) const {
    // Sorted by prefix length, the scan from the back meets the longest prefix first, and the
    // first match decides. For example, with error for everything and "probekit::common=debug", a
    // debug record from "probekit::common::dns" passes but one from "probekit::hopscan" does not.
    for (auto it = directives_.rbegin(); it != directives_.rend(); ++it) {
        // The prefix test is plain starts_with, so "probekit::c" also matches "probekit::common".
        if (!it->prefix || target.starts_with(*it->prefix)) return level <= it->level;
    }
    return false;
}

bool Filter::matches(const Record& record) const {
    if (!enabled(record.level, record.target)) return false;
    if (!pattern_) return true;
    // PartialMatch accepts the pattern anywhere in the message, not only the whole text.
    return RE2::PartialMatch(re2::StringPiece(record.message.data(), record.message.size()), pattern_->regex);
}

ParsedFilter parse_filter(std::string_view spec) {
    ParsedFilter out;
    std::vector<Directive> directives;

    // Text before the first '/' is the directive list, and text after it is the message pattern.
    const auto slash = spec.find('/');
    const std::string_view list = spec.substr(0, slash);
    std::optional<std::string_view> pattern;
    bool spec_ok = true;
    if (slash != std::string_view::npos) {
        pattern = spec.substr(slash + 1);
        if (pattern->find('/') != std::string_view::npos) {
            out.warnings.push_back(fmt::format("invalid logging spec '{}' (too many '/'s)", spec));
            // A second '/' voids the whole spec: the directive loop never runs and the pattern is
            // dropped, so only the default error directive remains.
            spec_ok = false;
            pattern.reset();
        }
    }

    auto add = [&directives](std::optional<std::string_view> prefix, Level level) {
        Directive d{prefix ? std::optional<std::string>(*prefix) : std::nullopt, level};
        // A later directive for the same prefix replaces the earlier one.
        auto same = std::find_if(directives.begin(), directives.end(),
                                 [&](const Directive& e) { return e.prefix == d.prefix; });
        if (same != directives.end())
            *same = std::move(d);
        else
            directives.push_back(std::move(d));
    };

    std::string_view rest = list;
    while (spec_ok) {
        const auto comma = rest.find(',');
        const std::string_view piece = trim(rest.substr(0, comma));
        if (!piece.empty()) {
            const auto eq = piece.find('=');
            if (eq == std::string_view::npos) {
                // A bare word that names a level sets the level for every target; any other bare
                // word is a target prefix enabled up to trace.
                if (auto level = parse_level(piece))
                    add(std::nullopt, *level);
                else
                    add(piece, Level::Trace);
            } else if (piece.find('=', eq + 1) != std::string_view::npos) {
                out.warnings.push_back(fmt::format("invalid logging spec '{}'", piece));
            } else {
                const std::string_view prefix = piece.substr(0, eq);
                const std::string_view level_text = trim(piece.substr(eq + 1));
                // "prefix=" with nothing after the '=' enables the prefix up to trace.
                if (level_text.empty()) {
                    add(prefix, Level::Trace);
                } else if (auto level = parse_level(level_text)) {
                    add(prefix, *level);
                } else {
                    out.warnings.push_back(fmt::format("invalid logging spec '{}'", level_text));
                }
            }
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }

    if (pattern) {
        auto compiled = std::make_unique<Filter::Pattern>(*pattern);
        // A pattern RE2 refuses produces only a warning; the directives still apply, with no
        // message filter.
        if (compiled->regex.ok()) {
            out.filter.pattern_ = std::move(compiled);
            out.filter.pattern_text_ = std::string(*pattern);
        } else {
            out.warnings.push_back(fmt::format("invalid regex filter - {}", compiled->regex.error()));
        }
    }

    // When no valid directive is left, errors alone are logged.
    if (directives.empty()) directives.push_back(Directive{std::nullopt, Level::Error});
    // Lookup walks from the back, so the longest prefix is tried first.
    std::stable_sort(directives.begin(), directives.end(), [](const Directive& a, const Directive& b) {
        return (a.prefix ? a.prefix->size() : 0) < (b.prefix ? b.prefix->size() : 0);
    });
    out.filter.directives_ = std::move(directives);
    return out;
}

// Order of precedence: an explicit "always" or "never" style, then a non-empty NO_COLOR, then a
// CLICOLOR_FORCE other than "0", then TERM=dumb, and finally whether stderr is a terminal.
bool choose_colour(const ColourEnv& e) {
    if (e.style == "always") return true;
    if (e.style == "never") return false;
    if (e.no_color && !e.no_color->empty()) return false;
    if (e.clicolor_force && *e.clicolor_force != "0") return true;
    if (e.term == "dumb") return false;
    return e.stderr_is_terminal;
}

void log_line_format(std::string& out, const Record& record, bool colour, const std::tm& local) {
    char when[64];
    // strftime returns 0 when the text does not fit, and then no time is written; 64 bytes leave
    // ample room for this format.
    const std::size_t n = std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
    const LevelInfo& level = info_of(record.level);

    out += '[';
    out.append(when, n);
    out += ' ';
    if (colour) out += level.style;
    out += level.name;
    out += kReset;
    out += ' ';
    // A record without a source location reads "unknown:0".
    out += record.file.value_or("unknown");
    fmt::format_to(std::back_inserter(out), ":{}] ", record.line.value_or(0));
    out += record.message;
    out += '\n';
}

void log_line_format(std::string& out, const Record& record, bool colour) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // If the local time cannot be worked out, the all-zero tm is formatted instead of garbage.
    if (::localtime_r(&now, &local) == nullptr) local = std::tm{};
    log_line_format(out, record, colour, local);
}

// Works in place: w never passes r, so a write never overwrites a byte still to be read.
void strip_ansi_escapes(std::string& s) {
    constexpr unsigned char ESC = 0x1b, BEL = 0x07;
    const std::size_t n = s.size();
    std::size_t r = 0, w = 0;
    auto at = [&s](std::size_t i) { return static_cast<unsigned char>(s[i]); };

    while (r < n) {
        if (at(r) != ESC) {
            s[w++] = s[r++];
            continue;
        }
        // A lone ESC at the end of the text is dropped.
        if (++r == n) break;
        const unsigned char kind = at(r);
        if (kind == '[') {
            // CSI: parameter and intermediate bytes, then one final byte.
            for (++r; r < n; ++r) {
                const unsigned char c = at(r);
                if (c >= 0x40 && c <= 0x7e) {
                    ++r;
                    break;
                }
                // A byte outside the parameter and intermediate range ends the sequence without
                // being consumed, so it stays as text; in "\x1b[31\nX" the newline and X are kept.
                if (c < 0x20 || c > 0x3f) break;
            }
        } else if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
            // Control strings end at BEL or ST; a control byte such as the
            // line's own newline also ends them and is kept.
            for (++r; r < n; ++r) {
                const unsigned char c = at(r);
                if (c == BEL) {
                    ++r;
                    break;
                }
                if (c == ESC) {
                    // ESC followed by a backslash is the string terminator and is dropped; any
                    // other ESC is left for the outer loop to treat as a new escape.
                    if (r + 1 < n && s[r + 1] == '\\') r += 2;
                    break;
                }
                if (c < 0x20) break;
            }
        } else {
            // Other escapes: intermediate bytes, then one final byte. An ESC
            // followed by anything else is dropped on its own.
            while (r < n && at(r) >= 0x20 && at(r) <= 0x2f) ++r;
            if (r < n && at(r) >= 0x30 && at(r) <= 0x7e) ++r;
        }
    }
    s.resize(w);
}

void dispatch(const Record& record) {
    // The acquire load pairs with the installing compare-exchange, so the filter is fully built
    // before it is read.
    const Logger* logger = g_logger.load(std::memory_order_acquire);
    if (logger == nullptr || !logger->filter.matches(record)) return;

    // Each thread builds its line apart and writes it whole, so lines of
    // different threads never interleave.
    thread_local std::string line;
    line.clear();
    log_line_format(line, record, logger->colour);
    if (!logger->colour) strip_ansi_escapes(line);
    // Waits for room until Ctrl-C; lost silently on failure: diagnostics
    // must never disturb the program.
    streams::write_stderr(line);
}

void init_logger() {
    std::string_view spec = "off";
    // A missing or non-UTF-8 PROBEKIT_LOG falls back to "off".
    if (auto value = env("PROBEKIT_LOG"); value && platform::is_valid_utf8(*value)) spec = *value;

    ParsedFilter parsed = parse_filter(spec);
    for (const auto& warning : parsed.warnings)
        streams::write_stderr(fmt::format("warning: {}, ignoring it\n", warning));

    const ColourEnv colour_env{
        .style = env("PROBEKIT_LOG_STYLE"),
        .no_color = env("NO_COLOR"),
        .clicolor_force = env("CLICOLOR_FORCE"),
        .term = env("TERM"),
        .stderr_is_terminal = ::isatty(STDERR_FILENO) == 1,
    };
    // Line time stamps use localtime_r, which need not read TZ itself.
    ::tzset();

    // The highest level is read before the filter is moved into the Logger.
    const Level max = parsed.filter.max_level();
    const Logger* logger = new Logger{std::move(parsed.filter), choose_colour(colour_env)};
    const Logger* none = nullptr;
    // Only the first installation succeeds; a second call to init_logger is fatal.
    if (!g_logger.compare_exchange_strong(none, logger, std::memory_order_acq_rel)) {
        delete logger;
        platform::fatal("Error setting up the logger: a logger is already installed");
    }
    MAX_LEVEL.store(static_cast<int>(max), std::memory_order_relaxed);
}

}  // namespace probekit::common::logging

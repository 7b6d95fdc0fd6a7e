// Process-wide diagnostic logger: filter from PROBEKIT_LOG, colour from
// PROBEKIT_LOG_STYLE, one line per record on standard error.
#pragma once

#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace probekit::common::logging {

struct ParsedFilter;

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "off", "error", ... in any letter case.
std::optional<Level> parse_level(std::string_view name);

struct Record {
    Level level;
    std::string_view target;
    std::optional<std::string_view> file;  // relative to the repository root
    std::optional<unsigned> line;
    std::string_view message;
};

// Most verbose level any directive allows; Off until init_logger runs, so
// records issued before set-up are dropped by one comparison.
inline std::atomic<int> MAX_LEVEL{0};

inline bool enabled(Level level) {
    return static_cast<int>(level) <= MAX_LEVEL.load(std::memory_order_relaxed);
}

// Hands a record that passed the global level check to the installed logger.
void dispatch(const Record& record);

// Builds the logger from the environment and installs it; a second call ends
// the process with status 101.
void init_logger();

// One directive of the filter: targets starting with prefix (every target
// when absent) are shown up to level.
struct Directive {
    std::optional<std::string> prefix;
    Level level;
    bool operator==(const Directive&) const = default;
};

class Filter {
public:
    Filter();
    ~Filter();
    Filter(Filter&&) noexcept;
    Filter& operator=(Filter&&) noexcept;

    // Most verbose level that any directive allows.
    Level max_level() const;
    // Level and target test against the directive with the longest matching prefix.
    bool enabled(Level level, std::string_view target) const;
    // The full test: enabled() and, if a pattern is set, a match in the message.
    bool matches(const Record& record) const;

    // Ordered by prefix length, the longest last.
    const std::vector<Directive>& directives() const { return directives_; }
    const std::optional<std::string>& pattern() const { return pattern_text_; }

private:
    friend ParsedFilter parse_filter(std::string_view spec);
    struct Pattern;  // keeps the regex engine out of every file that logs

    std::vector<Directive> directives_;
    std::optional<std::string> pattern_text_;
    std::unique_ptr<Pattern> pattern_;
};

struct ParsedFilter {
    Filter filter;
    std::vector<std::string> warnings;  // each shown as "warning: {w}, ignoring it"
};

// Parses a filter value such as "warn,probekit::common::dns=debug/pattern".
// A value that yields no directive shows every target at error level.
ParsedFilter parse_filter(std::string_view spec);

// What the automatic colour choice looks at, read once at set-up.
struct ColourEnv {
    std::optional<std::string_view> style{};           // PROBEKIT_LOG_STYLE
    std::optional<std::string_view> no_color{};        // NO_COLOR
    std::optional<std::string_view> clicolor_force{};  // CLICOLOR_FORCE
    std::optional<std::string_view> term{};            // TERM
    bool stderr_is_terminal = false;
};

bool choose_colour(const ColourEnv& env);

// Appends one record as one line to out, stamped with the current local time.
// The level style is written only when colour is on; the reset after the level
// name always is, and the writer strips escapes when colour is off.
void log_line_format(std::string& out, const Record& record, bool colour);
// The same with a given broken-down local time.
void log_line_format(std::string& out, const Record& record, bool colour, const std::tm& local);

// Removes every ANSI escape sequence (CSI, OSC and other ESC sequences) in place.
void strip_ansi_escapes(std::string& line);

// List form of a sequence in debug records: "[1, 2, 3]", bytes in decimal.
template <class Range>
std::string list_form(const Range& items) {
    return fmt::format("[{}]", fmt::join(items, ", "));
}

}  // namespace probekit::common::logging

#define PK_LOG_AT(lvl, target, ...)                                                              \
    do {                                                                                         \
        if (::probekit::common::logging::enabled(lvl)) {                                         \
            const std::string pk_log_msg_ = ::fmt::format(__VA_ARGS__);                          \
            ::probekit::common::logging::dispatch(::probekit::common::logging::Record{           \
                lvl, target, std::string_view(__FILE__), static_cast<unsigned>(__LINE__), pk_log_msg_}); \
        }                                                                                        \
    } while (0)

// Each source file defines `constexpr std::string_view LOG_TARGET = "probekit::...";`.
#define LOG_ERROR(...) PK_LOG_AT(::probekit::common::logging::Level::Error, LOG_TARGET, __VA_ARGS__)
#define LOG_WARN(...) PK_LOG_AT(::probekit::common::logging::Level::Warn, LOG_TARGET, __VA_ARGS__)
#define LOG_INFO(...) PK_LOG_AT(::probekit::common::logging::Level::Info, LOG_TARGET, __VA_ARGS__)
#define LOG_DEBUG(...) PK_LOG_AT(::probekit::common::logging::Level::Debug, LOG_TARGET, __VA_ARGS__)
#define LOG_TRACE(...) PK_LOG_AT(::probekit::common::logging::Level::Trace, LOG_TARGET, __VA_ARGS__)

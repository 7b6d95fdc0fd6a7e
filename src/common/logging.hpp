// Process-wide diagnostic logger: filter from PROBEKIT_LOG, colour from
// PROBEKIT_LOG_STYLE, one line per record on standard error.
#pragma once

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace probekit::common::logging {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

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

// Writes one record as one line into out (colour sequences included when colour is on).
void log_line_format(std::string& out, const Record& record, bool colour);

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

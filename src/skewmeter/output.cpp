/*
 * Formats and writes pkskew's output. result_text builds the closing text from a summary and a
 * given local time, so it can be checked without the real clock. The print functions supply the
 * current time and flush each write.
 */
#include "skewmeter/output.hpp"

#include <array>

#include <fmt/format.h>

namespace probekit::skewmeter {

std::string format_local_time(const std::tm& local, std::string_view time_format) {
    // Any format other than "iso" falls back to the ctime pattern.
    const char* pattern = time_format == "iso" ? "%Y-%m-%dT%H:%M:%S%z" : "%a %b %e %H:%M:%S %Y";
    std::array<char, 128> buf{};
    // strftime returns 0 when the text would not fit in the buffer, which leaves an empty string.
    const std::size_t n = std::strftime(buf.data(), buf.size(), pattern, &local);
    return std::string(buf.data(), n);
}

std::string result_text(const SumResult& r, const std::tm& local) {
    // No round-trip samples means no answer arrived at all, which is reported as the host being
    // down.
    if (r.rtt_samples.empty()) return fmt::format("skewmeter: {} is down\n", r.host_text);
    const Summary s = summarize(r);
    return fmt::format("\nhost={} rtt={}({})ms/{}ms delta={}ms/{}ms {}\n", r.host_text, s.mean_rtt, s.deviation,
                       s.minimum, s.mean_delta1, s.mean_delta2, format_local_time(local, r.time_format));
}

void print_result(std::FILE* out, const SumResult& result) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    const std::string text = result_text(result, local);
    std::fwrite(text.data(), 1, text.size(), out);
    // Flushed at once so the line is written out even when the stream is buffered.
    std::fflush(out);
}

void print_progress(std::FILE* out) {
    std::fputs(".", out);
    std::fflush(out);
}

void print_notice(std::FILE* err, std::string_view notice) { fmt::print(err, "{}\n", notice); }

void print_option_note(std::FILE* err, const OptionNote& note) {
    switch (note.kind) {
        case OptionNote::Kind::TooShort:
            fmt::print(err, "Invalid timestamp option: too short\n");
            return;
        case OptionNote::Kind::UnknownFlag:
            fmt::print(err, "Unknown timestamp flag: 0x{:x}\n", note.flag);
            return;
    }
}

void print_resolve_failure(std::FILE* err, std::string_view destination, const platform::Error& error) {
    fmt::print(err, "pkskew: Failed to resolve target IP '{}': {}\n", destination, error.message());
}

void print_run_failure(std::FILE* err, const platform::Ipv4Addr& address, const platform::Error& error) {
    fmt::print(err, "pkskew: Failed to run skewmeter for {}: {}\n", address.to_string(), error.message());
}

}  // namespace probekit::skewmeter

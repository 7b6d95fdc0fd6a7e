// Shared by the command-line targets: an input is the arguments after the
// program name, each ended by a NUL byte (the last one by the end of the input).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cli.hpp"

namespace probekit::fuzz {

inline std::vector<std::string> command_line(std::string program, const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> args{std::move(program)};
    while (!rest.empty()) {
        const auto nul = rest.find('\0');
        args.emplace_back(rest.substr(0, nul));
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
    }
    return args;
}

// What a program prints instead of running is never empty; help and version go
// to standard output with status 0, everything else to standard error.
inline void check_outcome(const platform::cli::Outcome& outcome) {
    if (outcome.text.empty()) std::abort();
    if ((outcome.status == 0) != (outcome.stream == platform::cli::Stream::Stdout)) std::abort();
}

}  // namespace probekit::fuzz

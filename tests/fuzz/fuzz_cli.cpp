// The generic command-line parser over pkecho's option table with arbitrary
// arguments, then the conversion of what it accepts into the record and the
// record's debug form. Input: the arguments after the program name, each ended by
// a NUL byte (the last one by the end of the input).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ping/config.hpp"
#include "platform/cli.hpp"

namespace pt = probekit::ping;
namespace cli = probekit::platform::cli;

namespace {

// Help and version go to standard output with status 0, errors to standard error.
void check_outcome(const cli::Outcome& outcome) {
    if (outcome.text.empty()) std::abort();
    if ((outcome.status == 0) != (outcome.stream == cli::Stream::Stdout)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> args{"pkecho"};
    while (!rest.empty()) {
        const auto nul = rest.find('\0');
        args.emplace_back(rest.substr(0, nul));
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
    }

    // Built once: the table is fixed, and building it dominates a run.
    static const cli::Command command = pt::PingConfig::command();
    auto matches = cli::parse(command, args);
    if (!matches) {
        check_outcome(matches.error());
        return 0;
    }
    auto config = pt::PingConfig::from_arg_matches_mut(*matches);
    if (!config) {
        check_outcome(config.error());
        return 0;
    }
    (void)pt::debug_string(*config);
    return 0;
}

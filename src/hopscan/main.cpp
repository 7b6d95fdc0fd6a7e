#include "hopscan/main.hpp"

#include <cstdio>

#include "common/logging.hpp"
#include "common/signal.hpp"
#include "common/streams.hpp"
#include "hopscan/config.hpp"
#include "hopscan/run.hpp"

namespace probekit::hopscan {

namespace {
constexpr std::string_view LOG_TARGET = "probekit::hopscan";
}  // namespace

int main(int argc, char** argv) {
    common::streams::guard_standard_streams("pkhops");
    // Issued before the logger exists, so never shown.
    LOG_INFO("pkhops starting");
    // Hop lines must reach a pipe as each hop ends, not when the trace does.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    common::logging::init_logger();
    common::signal::initialize_signal_handler();
    const HopscanConfig config = HopscanConfig::from_args(argc, argv);
    LOG_DEBUG("Config: {}", debug_string(config));
    const auto r = run(config);
    if (!r) {
        LOG_ERROR("Error: {}", r.error().debug());
        return 1;
    }
    // Ctrl-C ends the trace early and the run with status 1.
    return *r == common::signal::RunEnd::Interrupted ? 1 : 0;
}

}  // namespace probekit::hopscan

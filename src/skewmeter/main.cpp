/*
 * Runs pkskew end to end. It parses the command line, resolves the destination to IPv4 addresses
 * and measures each address in turn, stopping at the first failure or interruption.
 */
#include "skewmeter/main.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include "common/dns.hpp"
#include "common/logging.hpp"
#include "common/signal.hpp"
#include "common/streams.hpp"
#include "skewmeter/config.hpp"
#include "skewmeter/output.hpp"
#include "skewmeter/run.hpp"

namespace probekit::skewmeter {

namespace {
constexpr std::string_view LOG_TARGET = "probekit::skewmeter";
}  // namespace

int main(int argc, char** argv) {
    common::streams::guard_standard_streams("pkskew");
    // Issued before the logger exists, so never shown.
    LOG_INFO("Starting skewmeter");
    common::logging::init_logger();
    common::signal::initialize_signal_handler();
    const SkewmeterConfig config = SkewmeterConfig::from_args(argc, argv);

    // A name that does not resolve ends the run with status 1 before any measurement.
    auto target = common::dns::resolve_ipv4_addr(config.destination);
    if (!target) {
        print_resolve_failure(stderr, config.destination, target.error());
        return 1;
    }
    const auto& [display_name, addresses] = *target;
    LOG_DEBUG("Target CNAME: {}", display_name);
    std::vector<std::string> texts;
    for (const auto& a : addresses) texts.push_back(a.to_string());
    LOG_DEBUG("Target IPs: {}", common::logging::list_form(texts));

    for (const auto& address : addresses) {
        // A signal received between measurements skips the remaining addresses.
        if (!common::signal::RUNNING().load()) break;
        const auto r = skewmeter_run(address, config);
        if (!r) {
            // Flushing stdout first writes out the pending progress dots before the error line on
            // stderr.
            std::fflush(stdout);
            print_run_failure(stderr, address, r.error());
            return 1;
        }
        LOG_INFO("skewmeter finished: {}", address.to_string());
        // An interrupted run still leads to status 0, like a finished one.
        if (*r == common::signal::RunEnd::Interrupted) break;
    }
    return 0;
}

}  // namespace probekit::skewmeter

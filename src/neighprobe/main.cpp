/*
 * Runs pkneigh from the command line to the exit status. It sets up the streams, logging and
 * signals, resolves the destination, then probes each resolved IPv4 address in turn through
 * probe_target. A set-up failure is printed and returned as the status rather than ending the
 * process. Otherwise the status is 0 only when every probed target succeeded.
 */
#include "neighprobe/main.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/dns.hpp"
#include "common/logging.hpp"
#include "common/signal.hpp"
#include "common/streams.hpp"
#include "neighprobe/choice.hpp"
#include "neighprobe/config.hpp"
#include "neighprobe/output.hpp"
#include "neighprobe/run.hpp"

namespace probekit::neighprobe {

namespace {

constexpr std::string_view LOG_TARGET = "probekit::neighprobe";

// Output written so far comes before the failure's lines.
int fail(const Failure& failure) {
    // Flushing stdout first keeps already printed lines ahead of the error text when both streams
    // share a terminal or file.
    std::fflush(stdout);
    print_failure(stderr, failure);
    std::fflush(stderr);
    return failure.status;
}

}  // namespace

int main(int argc, char** argv) {
    common::streams::guard_standard_streams("pkneigh");
    // Reply lines must reach a pipe as they happen, not when the run ends.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    common::logging::init_logger();
    LOG_INFO("neighprobe started");
    const NeighProbeConfig config = NeighProbeConfig::from_args(argc, argv);
    // Installed after parsing, so help, version and usage errors end the process before any
    // handler exists.
    common::signal::initialize_signal_handler();

    auto resolved = common::dns::resolve_ipv4_addr(config.destination);
    if (!resolved)
        return fail({platform::Error(fmt::format("Failed to resolve target '{}': {}", config.destination,
                                                 resolved.error().message())),
                     1});
    const auto& [name, targets] = *resolved;
    LOG_DEBUG("Target CNAME: {}", name);
    std::vector<std::string> texts;
    for (const auto& t : targets) texts.push_back(t.to_string());
    LOG_DEBUG("Target IPs: {}", common::logging::list_form(texts));

    bool all_succeeded = true;
    for (const auto& target : targets) {
        // A Ctrl-C during one target stops before the next target starts.
        if (!common::signal::RUNNING().load()) break;
        auto outcome = probe_target(config, target, stdout);
        // One failed set-up ends the whole run; the remaining targets are not probed.
        if (!outcome) return fail(outcome.error());
        all_succeeded = all_succeeded && run_succeeded(config, outcome->counts);
        LOG_INFO("neighprobe finished: {}", target.to_string());
        // An interrupted run also stops the target loop, even if the flag has since been cleared.
        if (outcome->end == common::signal::RunEnd::Interrupted) break;
    }
    std::fflush(stdout);
    // all_succeeded starts true, so a resolution with no addresses exits with 0.
    return all_succeeded ? 0 : 1;
}

}  // namespace probekit::neighprobe

/*
 * Runs pkbond from its arguments to its exit status. Once the standard streams and the logger are
 * set up, the parsed options may ask only for texts. Otherwise a netlink run time is created, an
 * interface handle is built on it, main_run does the work, and the run time is shut down after the
 * handle is gone. A failure is logged, printed to standard output and gives status 1.
 */
#include "tools/bondset/main.hpp"

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "common/logging.hpp"
#include "common/streams.hpp"
#include "platform/error.hpp"
#include "platform/netlink_client.hpp"
#include "tools/bondset/config.hpp"
#include "tools/bondset/network.hpp"
#include "tools/bondset/output.hpp"
#include "tools/bondset/run.hpp"

namespace probekit::tools::bondset {

namespace {

constexpr std::string_view LOG_TARGET = "probekit::tools::bondset::main";

}  // namespace

int main(int argc, char** argv) {
    common::streams::guard_standard_streams("pkbond");
    common::logging::init_logger();
    BondsetConfig config = parse_command(argc, argv);

    // With verbose the version text is printed and the run goes on; with version it is printed and
    // the process ends with 0, before usage or help are looked at.
    if (config.verbose || config.version) {
        print_version(stdout);
        if (config.version) {
            std::fflush(stdout);
            return 0;
        }
    }
    if (config.usage) {
        print_usage(stdout);
        std::fflush(stdout);
        return 0;
    }
    if (config.help) {
        print_usage(stdout);
        print_help(stdout);
        std::fflush(stdout);
        return 0;
    }
    std::fflush(stdout);

    LOG_INFO("create new runtime");
    auto runtime = platform::netlink::Runtime::create();
    if (!runtime)
        platform::fatal(fmt::format("pkbond: cannot create the asynchronous run time: {}", runtime.error().message()));

    Result<void> result;
    {
        LOG_INFO("create new network interface");
        auto iface = NetworkInterface::create(*runtime, config.verbose);
        if (!iface)
            result = platform::fail("Failed to initialize network interface: " + iface.error().message());
        else
            result = main_run(config, *iface);
        // The handle goes first: it closes the connection task's sockets.
    }
    runtime->shutdown();

    if (!result) {
        LOG_ERROR("{}", result.error().message());
        print_failure(stdout, result.error());
        return 1;
    }
    std::fflush(stdout);
    return 0;
}

}  // namespace probekit::tools::bondset

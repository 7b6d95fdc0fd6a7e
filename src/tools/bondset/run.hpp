// pkbond's command dispatch: the report, or the bonding command the record asks for.
#pragma once

#include <cstdio>

#include "platform/error.hpp"
#include "tools/bondset/config.hpp"
#include "tools/bondset/network.hpp"

namespace probekit::tools::bondset {

// Runs the command the record asks for; per-slave failures go to err, the
// usage text and reports to out.
platform::Result<void> main_run(const BondsetConfig& config, NetworkInterface& iface, std::FILE* out = stdout,
                                std::FILE* err = stderr);

}  // namespace probekit::tools::bondset

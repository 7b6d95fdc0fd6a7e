// pkbond's start-up and its command dispatch.
#pragma once

#include <cstdio>

#include "tools/bondset/config.hpp"
#include "tools/bondset/network.hpp"

namespace probekit::tools::bondset::main {

// Runs the command the record asks for; per-slave failures go to err, the
// usage text and reports to out.
network::BondResult<void> main_run(const config::BondsetConfig& config, network::NetworkInterface& iface,
                                   std::FILE* out = stdout, std::FILE* err = stderr);

// The whole program; the exit status.
int main(int argc, char** argv);

}  // namespace probekit::tools::bondset::main

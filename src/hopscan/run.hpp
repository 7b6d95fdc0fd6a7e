// A whole trace: the destination resolved and chosen, then the engine of its
// family.
#pragma once

#include <cstdio>

#include "hopscan/config.hpp"
#include "hopscan/destination.hpp"
#include "common/signal.hpp"
#include "platform/error.hpp"

namespace probekit::hopscan {

// The destination of config: a literal, or the lookup's choice; for IPv6 the
// interface of its zone, of the lookup's scope, or the first link-local one.
platform::Result<Destination> choose_destination(const HopscanConfig& config);

// Traces to the chosen destination; hop lines go to out.
platform::Result<common::signal::RunEnd> run(const HopscanConfig& config, std::FILE* out = stdout);

}  // namespace probekit::hopscan

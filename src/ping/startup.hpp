// pkecho's start-up: command line, target resolution, the engine of the
// target's family, and the message and exit status of a failure.
#pragma once

namespace probekit::ping::startup {

// The whole pkecho program; returns its exit status.
int main(int argc, char** argv);

}  // namespace probekit::ping::startup

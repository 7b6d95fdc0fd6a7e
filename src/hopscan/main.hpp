// pkhops from its entry point to its exit status.
#pragma once

namespace probekit::hopscan {

// The only place that ends the process: 0 after a finished trace, 1 after an
// error (logged) or Ctrl-C.
int main(int argc, char** argv);

}  // namespace probekit::hopscan

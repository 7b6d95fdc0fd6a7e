/*
 * Entry point handing argc and argv to the hopscan tool's main.
 */
#include "hopscan/main.hpp"

int main(int argc, char** argv) { return probekit::hopscan::main(argc, argv); }

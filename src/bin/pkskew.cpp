/*
 * Entry point handing argc and argv to the skewmeter tool's main.
 */
#include "skewmeter/main.hpp"

int main(int argc, char** argv) { return probekit::skewmeter::main(argc, argv); }

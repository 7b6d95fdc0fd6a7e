/*
 * Entry point handing argc and argv to the neighprobe tool's main.
 */
#include "neighprobe/main.hpp"

int main(int argc, char** argv) { return probekit::neighprobe::main(argc, argv); }

/*
 * Entry point handing argc and argv to the ping tool's main.
 */
#include "ping/main.hpp"

int main(int argc, char** argv) { return probekit::ping::main(argc, argv); }

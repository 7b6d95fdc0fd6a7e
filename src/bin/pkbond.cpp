/*
 * Entry point handing argc and argv to the bondset tool's main.
 */
#include "tools/bondset/main.hpp"

int main(int argc, char** argv) { return probekit::tools::bondset::main(argc, argv); }

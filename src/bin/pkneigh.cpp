#include "neighprobe/neighprobe.hpp"

int main(int argc, char** argv) { probekit::neighprobe::main(argc, argv); }

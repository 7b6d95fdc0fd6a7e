#include "ping/main.hpp"

int main(int argc, char** argv) { return probekit::ping::startup::main(argc, argv); }

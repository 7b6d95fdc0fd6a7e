#include "ping/ping_impl.hpp"

int main(int argc, char** argv) { return probekit::ping::ping_impl::main(argc, argv); }

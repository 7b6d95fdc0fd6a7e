#include "ping/ping_impl.hpp"

namespace probekit::ping::ping_impl {

int main(int, char**) { return 0; }

}  // namespace probekit::ping::ping_impl

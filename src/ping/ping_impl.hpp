#pragma once

namespace probekit::ping::ping_impl {

// The whole pkecho program; returns its exit status.
int main(int argc, char** argv);

}  // namespace probekit::ping::ping_impl

// pkecho's start-up: command line, target resolution, the engine of the
// target's family, and the message and exit status of a failure.
#pragma once

#include "platform/ipaddr.hpp"

namespace probekit::ping {

// The IPv4 address an IPv4-mapped IPv6 address (::ffff:a.b.c.d) stands for;
// any other address unchanged.
platform::IpAddr unmapped(const platform::IpAddr& address);

// The whole pkecho program; returns its exit status.
int main(int argc, char** argv);

}  // namespace probekit::ping

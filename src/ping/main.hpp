// pkecho's start-up: command line, target resolution, the engine of the
// target's family, and the message and exit status of a failure.
#pragma once

#include <string>

#include "platform/error.hpp"
#include "platform/ipaddr.hpp"

namespace probekit::ping {

// The address a node-information run (-N) queries: host must be an IPv6
// literal of an IPv6 host. An IPv4 literal, a host name or an IPv4-mapped
// address fail with "{host}: Address family for hostname not supported".
platform::Result<platform::Ipv6Addr> nodeinfo_target(const std::string& host);

// The whole pkecho program; returns its exit status.
int main(int argc, char** argv);

}  // namespace probekit::ping

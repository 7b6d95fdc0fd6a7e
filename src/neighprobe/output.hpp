// Everything pkneigh writes for its reader.
#pragma once

#include <cstdio>
#include <string>

#include "neighprobe/choice.hpp"
#include "neighprobe/probe.hpp"

namespace probekit::neighprobe {

void print_banner(std::FILE* out, Ipv4Addr target, Ipv4Addr sender, const std::string& ifname);
void print_reply(std::FILE* out, Ipv4Addr from, const HardwareAddr& hw, double ms);
void print_late_reply(std::FILE* out, Ipv4Addr from, const HardwareAddr& hw);
void print_summary(std::FILE* out, const ProbeCounts& counts);
// "pkneigh: " and the failure's message, one or more lines.
void print_failure(std::FILE* out, const Failure& failure);

}  // namespace probekit::neighprobe

// Everything pkbond writes for its reader apart from progress lines: its own
// usage, help and version texts and the interface reports.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/ipaddr.hpp"
#include "platform/netlink.hpp"

namespace probekit::tools::bondset {

extern const std::string_view VERSION_TEXT;  // the version line and four credit lines
extern const std::string_view USAGE_TEXT;
extern const std::string_view HELP_TEXT;

void print_version(std::FILE* out);
void print_usage(std::FILE* out);  // with the extra newline that follows it everywhere
void print_help(std::FILE* out);   // with the extra newline that follows it

// "Master interface 'M', Slave interface 'S': Error: Add failed: ..." (step
// "Add" or "Detach"), flushed at once.
void print_slave_failure(std::FILE* out, std::string_view master, std::string_view slave, std::string_view step,
                         const platform::Error& error);
// The line that ends a failed run, flushed at once.
void print_failure(std::FILE* out, const platform::Error& error);

// Up to five report lines of one link with its IPv4 address.
void display_interface_with_ip(std::FILE* out, const platform::netlink::LinkView& link, platform::Ipv4Addr address);
// The report lines as text.
std::string interface_report(const platform::netlink::LinkView& link, platform::Ipv4Addr address);

}  // namespace probekit::tools::bondset

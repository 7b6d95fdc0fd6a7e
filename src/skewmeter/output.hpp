// What pkskew prints: a dot per request, the closing line of each address,
// and the failures that end the run. The measurement decides; these print.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/ipaddr.hpp"
#include "skewmeter/answer.hpp"
#include "skewmeter/summary.hpp"

namespace probekit::skewmeter {

// The local time as the summary line ends: ctime form, or ISO 8601 with the
// offset for "iso".
std::string format_local_time(const std::tm& local, std::string_view time_format);

// The run's closing output: "skewmeter: {host} is down\n" without samples,
// otherwise a newline that ends the dot line and the summary line.
std::string result_text(const SumResult& result, const std::tm& local);

// result_text at the local time now.
void print_result(std::FILE* out, const SumResult& result);
// One request sent: "." at once, without a line end.
void print_progress(std::FILE* out);

// A line the receiving channel owes the user: "{notice}\n".
void print_notice(std::FILE* err, std::string_view notice);
// An option of an answer that could not be read: "Invalid timestamp option:
// too short\n" or "Unknown timestamp flag: 0x{flag}\n".
void print_option_note(std::FILE* err, const OptionNote& note);

// "pkskew: Failed to resolve target IP '{destination}': {message}\n".
void print_resolve_failure(std::FILE* err, std::string_view destination, const platform::Error& error);
// "pkskew: Failed to run skewmeter for {address}: {message}\n".
void print_run_failure(std::FILE* err, const platform::Ipv4Addr& address, const platform::Error& error);

}  // namespace probekit::skewmeter

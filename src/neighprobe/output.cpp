/*
 * Formats the banner, reply lines, summary and failure line with fmt and writes them to the stream
 * it is given. Nothing here decides whether to print: the run code skips the banner and summary in
 * quiet mode.
 */
#include "neighprobe/output.hpp"

#include <fmt/format.h>

#include "platform/utf8.hpp"

namespace probekit::neighprobe {

void print_banner(std::FILE* out, Ipv4Addr target, Ipv4Addr sender, const std::string& ifname) {
    // The interface may be the kernel's choice, and its name may hold control characters.
    fmt::print(out, "NEIGHPROBE {} from {} {}\n", target.to_string(), sender.to_string(),
               platform::escape_controls(ifname));
}

void print_reply(std::FILE* out, Ipv4Addr from, const HardwareAddr& hw, double ms) {
    fmt::print(out, "Unicast reply from {} [{}]  {:.3f}ms\n", from.to_string(), platform::mac_text(hw, true), ms);
}

// A reply taken after Ctrl-C is printed without a round-trip time.
void print_late_reply(std::FILE* out, Ipv4Addr from, const HardwareAddr& hw) {
    fmt::print(out, "Unicast reply from {} [{}]  (late)\n", from.to_string(), platform::mac_text(hw, true));
}

// The received count includes late replies, so it can equal the sent count even when the last
// reply came after Ctrl-C.
void print_summary(std::FILE* out, const ProbeCounts& counts) {
    fmt::print(out, "Sent {} probes ({} broadcast(s)) \nReceived {} response(s)\n", counts.sent, counts.broadcasts,
               counts.received);
}

void print_failure(std::FILE* out, const Failure& failure) {
    fmt::print(out, "pkneigh: {}\n", failure.error.message());
}

}  // namespace probekit::neighprobe

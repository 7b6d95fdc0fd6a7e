// One measurement of one address: fifty attempts over a raw IPv4 channel and
// the summary line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/ipaddr.hpp"
#include "platform/netif.hpp"
#include "skewmeter/config.hpp"
#include "skewmeter/packets.hpp"

namespace probekit::skewmeter {

inline constexpr int ATTEMPTS = 50;

struct SumResult {
    std::optional<std::int64_t> min_rtt;
    std::string host_text;
    std::vector<std::int64_t> delta1_samples;
    std::vector<std::int64_t> delta2_samples;
    std::vector<std::int64_t> rtt_samples;
    std::string time_format;

    void record(const Sample& s);
};

// The figures of the summary line; only for a result with samples.
struct Summary {
    std::int64_t mean_rtt = 0;
    std::int64_t deviation = 0;
    std::int64_t minimum = 0;
    std::int64_t mean_delta1 = 0;
    std::int64_t mean_delta2 = 0;
    bool operator==(const Summary&) const = default;
};
Summary summarize(const SumResult& result);

// The local time as the summary line ends: ctime form, or ISO 8601 with the
// offset for "iso".
std::string format_local_time(const std::tm& local, std::string_view time_format);

// The run's closing output: "skewmeter: {host} is down\n" without samples,
// otherwise a newline that ends the dot line and the summary line.
std::string result_text(const SumResult& result, const std::tm& local);

// The fallback when routing names no source for the target: the first
// address of the first interface that is up and running, not loopback, and
// has an IPv4 address.
std::optional<platform::Ipv4Addr> choose_source(const std::vector<platform::NetInterface>& interfaces);

// Whether a received datagram answers the current request to target: the
// reply kind of the mode (timestamp reply, or echo reply with ip_timestamp)
// from the target, with our identifier and the attempt's sequence number.
// Nothing else may be taken for the target's clock, or end an attempt.
bool is_answer(Bytes datagram, const platform::Ipv4Addr& source, const platform::Ipv4Addr& target,
               std::uint16_t identifier, std::uint16_t sequence, bool ip_timestamp);

// Measures one address; progress dots and the result line go to out.
platform::Result<void> skewmeter_run(const platform::Ipv4Addr& target, const SkewmeterConfig& config,
                                     std::FILE* out = stdout);

}  // namespace probekit::skewmeter

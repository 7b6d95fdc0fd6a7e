#include "ping/run_state.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

#include <fmt/format.h>

#include "common/dns.hpp"
#include "common/logging.hpp"
#include "common/signal.hpp"
#include "platform/duration.hpp"

namespace probekit::ping {

namespace {

// The stop test's records keep the module path under which users filter them.
constexpr std::string_view LOG_TARGET = "probekit::ping::ping_common";

}  // namespace

std::optional<double> PingStats::account_reply(std::uint16_t seq, Clock::time_point now) {
    auto it = sent_times.find(seq);
    if (it == sent_times.end()) return std::nullopt;
    double ms = platform::to_millis(now - it->second);
    sent_times.erase(it);
    add_round_trip(ms);
    return ms;
}

void PingStats::add_round_trip(double ms) {
    sum += ms;
    sum_squares += ms * ms;
    min = std::min(min, ms);
    max = std::max(max, ms);
    ++received;
}

void PingRunState::setInterfaceInfo(std::string ip, std::string name) {
    local_ip = std::move(ip);
    interface_name = std::move(name);
}

std::string PingRunState::get_hostname_cached(const PingConfig& config, const std::string& address) {
    // Reverse lookups may block for the resolver's whole time-out, hence the
    // memo; its cap keeps a long run against many routers bounded.
    constexpr std::size_t MEMO_CAP = 1000;
    if (config.numeric_only) return address;
    if (auto it = dns_cache.find(address); it != dns_cache.end()) return it->second;
    std::string name = common::dns::reverse_dns_lookup(address).value_or(address);
    if (dns_cache.size() < MEMO_CAP) dns_cache.emplace(address, name);
    return name;
}

bool timeout_or_count_exit(const PingConfig& config, const PingStats& stats, Clock::time_point now) {
    if (config.count && stats.transmitted >= *config.count) {
        LOG_INFO("Ping count reached, stopping...");
    } else if (config.deadline != std::chrono::nanoseconds::zero()) {
        // Start-up stamps the record; a record that skipped it counts from the run's start.
        const auto start = config.starttime ? *config.starttime : stats.start.value_or(now);
        if (now - start < config.deadline) return false;
        LOG_INFO("Deadline reached, stopping...");
    } else {
        return false;
    }
    common::signal::RUNNING().store(false, std::memory_order_seq_cst);
    return true;
}

}  // namespace probekit::ping

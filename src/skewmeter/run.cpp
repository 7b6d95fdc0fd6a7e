#include "skewmeter/run.hpp"

#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <numeric>

#include <fmt/format.h>

#include "common/logging.hpp"
#include "common/signal.hpp"
#include "platform/packet.hpp"
#include "platform/raw_ipv4.hpp"
#include "platform/route_source.hpp"

namespace probekit::skewmeter {

namespace {

constexpr std::string_view LOG_TARGET = "probekit::skewmeter";

using common::logging::list_form;
using platform::Error;
using platform::Ipv4Addr;

constexpr std::size_t RECEIVE_BUFFER = 4096;
constexpr auto WAIT = std::chrono::seconds(1);

std::int64_t sum(const std::vector<std::int64_t>& v) { return std::accumulate(v.begin(), v.end(), std::int64_t{0}); }

std::int64_t to_i64_truncated(double v) {
    // 0/0 for a single sample: not a number counts as 0.
    if (std::isnan(v)) return 0;
    return static_cast<std::int64_t>(v);
}

}  // namespace

void SumResult::record(const Sample& s) {
    delta1_samples.push_back(s.delta1);
    delta2_samples.push_back(s.delta2);
    rtt_samples.push_back(s.rtt);
    if (!min_rtt || *min_rtt > s.rtt) min_rtt = s.rtt;
}

Summary summarize(const SumResult& r) {
    const auto n = static_cast<std::int64_t>(r.rtt_samples.size());
    Summary s;
    if (n == 0) return s;
    // Integer division truncates toward zero.
    s.mean_rtt = sum(r.rtt_samples) / n;
    double squares = 0.0;
    for (std::int64_t rtt : r.rtt_samples) {
        const double d = static_cast<double>(rtt - s.mean_rtt);
        squares += d * d;
    }
    s.deviation = to_i64_truncated(std::sqrt(squares / static_cast<double>(n - 1)));
    s.minimum = r.min_rtt.value_or(0);
    s.mean_delta1 = sum(r.delta1_samples) / n;
    s.mean_delta2 = sum(r.delta2_samples) / n;
    return s;
}

std::string format_local_time(const std::tm& local, std::string_view time_format) {
    const char* pattern = time_format == "iso" ? "%Y-%m-%dT%H:%M:%S%z" : "%a %b %e %H:%M:%S %Y";
    std::array<char, 128> buf{};
    const std::size_t n = std::strftime(buf.data(), buf.size(), pattern, &local);
    return std::string(buf.data(), n);
}

std::string result_text(const SumResult& r, const std::tm& local) {
    if (r.rtt_samples.empty()) return fmt::format("skewmeter: {} is down\n", r.host_text);
    const Summary s = summarize(r);
    return fmt::format("\nhost={} rtt={}({})ms/{}ms delta={}ms/{}ms {}\n", r.host_text, s.mean_rtt, s.deviation,
                       s.minimum, s.mean_delta1, s.mean_delta2, format_local_time(local, r.time_format));
}

std::optional<Ipv4Addr> choose_source(const std::vector<platform::NetInterface>& interfaces) {
    for (const auto& itf : interfaces) {
        if ((itf.flags & IFF_LOOPBACK) != 0 || (itf.flags & IFF_RUNNING) == 0) continue;
        for (const auto& net : itf.networks)
            if (net.address.is_v4()) return net.address.v4();
    }
    return std::nullopt;
}

bool is_answer(Bytes datagram, const Ipv4Addr& source, const Ipv4Addr& target, std::uint16_t identifier,
               std::uint16_t sequence, bool ip_timestamp) {
    if (source != target || datagram.size() < platform::Ipv4Header::MIN_LENGTH) return false;
    if (platform::Ipv4Header{datagram}.protocol() != IPPROTO_ICMP) return false;
    auto message = platform::IcmpMessage::parse(icmp_part(datagram));
    if (!message || !message->has_echo_fields()) return false;
    const std::uint8_t expected = ip_timestamp ? platform::icmp::ECHO_REPLY : platform::icmp::TIMESTAMP_REPLY;
    return message->type() == expected && message->identifier() == identifier && message->sequence() == sequence;
}

platform::Result<void> skewmeter_run(const Ipv4Addr& target, const SkewmeterConfig& config, std::FILE* out) {
    auto channel = platform::RawIpv4Channel::open(IPPROTO_ICMP);
    if (!channel) {
        if (channel.error().permission_denied())
            return platform::fail(
                "Permission denied: skewmeter requires root privileges to send raw ICMP packets. Try running with "
                "sudo.");
        return platform::fail("Failed to create ICMP socket: " + channel.error().message());
    }

    SumResult result;
    result.host_text = target.to_string();
    result.time_format = config.time_format;

    // The address routing gives the target is the one its answers come back
    // to; on a host with several interfaces the first one's may be unreachable.
    Ipv4Addr source = Ipv4Addr{{127, 0, 0, 1}};
    if (auto routed = platform::route_source(target)) {
        source = *routed;
        LOG_INFO("use route source ip: {}", source.to_string());
    } else {
        auto interfaces = platform::interfaces();
        if (!interfaces)
            return platform::fail_context(std::move(interfaces.error()), "Failed to list network interfaces");
        if (auto chosen = choose_source(*interfaces)) {
            source = *chosen;
            LOG_INFO("use default ip: {}", source.to_string());
        }
    }

    const auto identifier = static_cast<std::uint16_t>(::getpid() & 0xffff);
    std::array<std::uint8_t, RECEIVE_BUFFER> buf{};
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        if (!common::signal::RUNNING().load()) break;
        const auto sequence = static_cast<std::uint16_t>(attempt);
        std::vector<std::uint8_t> request;
        if (config.ip_timestamp) {
            request = build_ip_timestamp_packet(source, target, identifier, sequence, config.three_timestamps);
        } else {
            request = build_icmp_timestamp_packet(source, target, identifier, sequence);
            LOG_INFO("Sending ICMP Timestamp request to {}, packet: {}", target.to_string(), list_form(request));
        }
        if (auto sent = channel->send_to(request, target); !sent) return platform::fail(std::move(sent.error()));
        LOG_INFO("Waiting for ICMP Timestamp reply...");
        std::fputs(".", out);
        std::fflush(out);

        // Only the answer to this request ends the wait; anything else that
        // arrives is dropped and the wait goes on to its fixed end.
        const auto wait_end = std::chrono::steady_clock::now() + WAIT;
        for (;;) {
            const auto left = wait_end - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) {
                LOG_INFO("not received icmp packet");
                break;
            }
            auto receipt = channel->receive_within(buf, left);
            if (receipt.notice) fmt::print(stderr, "{}\n", *receipt.notice);
            auto& received = receipt.datagram;
            if (!received) return platform::fail(std::move(received.error()));
            if (!*received) {
                LOG_INFO("not received icmp packet");
                break;
            }
            const Bytes datagram(buf.data(), (*received)->length);
            if (!is_answer(datagram, (*received)->source, target, identifier, sequence, config.ip_timestamp))
                continue;
            // A malformed answer still answers this request: the attempt ends
            // without a sample and the run goes on.
            auto samples = decode_reply_packet(datagram, (*received)->source, config.ip_timestamp);
            if (!samples) {
                LOG_WARN("Malformed answer from {}: {}", target.to_string(), samples.error().message());
                break;
            }
            for (const auto& s : *samples) result.record(s);
            break;
        }
    }

    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    const std::string text = result_text(result, local);
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
    return {};
}

}  // namespace probekit::skewmeter

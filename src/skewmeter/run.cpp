#include "skewmeter/run.hpp"

#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <vector>

#include "common/logging.hpp"
#include "common/signal.hpp"
#include "platform/raw_ipv4.hpp"
#include "platform/route_source.hpp"
#include "skewmeter/answer.hpp"
#include "skewmeter/output.hpp"
#include "skewmeter/probe.hpp"
#include "skewmeter/source.hpp"
#include "skewmeter/summary.hpp"

namespace probekit::skewmeter {

namespace {

constexpr std::string_view LOG_TARGET = "probekit::skewmeter";

using common::logging::list_form;
using platform::Ipv4Addr;

constexpr std::size_t RECEIVE_BUFFER = 4096;
constexpr auto WAIT = std::chrono::seconds(1);

}  // namespace

platform::Result<RunEnd> skewmeter_run(const Ipv4Addr& target, const SkewmeterConfig& config, std::FILE* out) {
    if (!common::signal::RUNNING().load()) return RunEnd::Interrupted;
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
        print_progress(out);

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
            if (receipt.notice) print_notice(stderr, *receipt.notice);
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

    print_result(out, result);
    return RunEnd::Finished;
}

}  // namespace probekit::skewmeter

/*
 * Runs one timestamp measurement against a single IPv4 address. It opens a raw ICMP channel and
 * picks a source address. It then makes a set number of attempts, each sending one request and
 * waiting up to one second for its answer. Samples from each accepted answer, from the reply
 * itself or from the timestamp options it carries, are folded into one SumResult, printed when the
 * attempts end or a stop is seen. All time reads go through the ProbeChannel, so measure can be
 * driven by a channel whose clocks are held constant. A send or receive error ends the run at
 * once, without the result line.
 */
#include "skewmeter/run.hpp"

#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <vector>

#include "common/logging.hpp"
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

platform::Result<void> send_request(ProbeChannel& channel, const Addressing& addressing, std::uint16_t sequence,
                                    const SkewmeterConfig& config) {
    // The builders stamp with the channel's own time of day. The lambda holds channel by reference
    // and is used only within this call.
    const MsClock time_of_day = [&channel] { return channel.time_of_day(); };
    const Ipv4Addr& target = addressing.target;
    std::vector<std::uint8_t> request;
    if (config.ip_timestamp) {
        request = build_ip_timestamp_packet(addressing.source, target, addressing.identifier, sequence,
                                            config.three_timestamps, time_of_day);
    } else {
        request = build_icmp_timestamp_packet(addressing.source, target, addressing.identifier, sequence, time_of_day);
        LOG_INFO("Sending ICMP Timestamp request to {}, packet: {}", target.to_string(), list_form(request));
    }
    // A send failure is passed up unchanged, and measure then stops all attempts.
    if (auto sent = channel.send(request, target); !sent) return platform::fail(std::move(sent.error()));
    return {};
}

// Records the answer's samples; the notes on its options go to err as they
// come, between the records of one option and the next.
void take_answer(const ReceivedDatagram& answer, bool ip_timestamp, const MsClock& time_of_day, SumResult& result,
                 std::FILE* err) {
    // How the answer is decoded depends on which request form was sent, so this flag must match
    // what send_request built.
    auto decoding = decode_reply_packet(answer, ip_timestamp, time_of_day);
    if (!decoding) {
        // A malformed answer still answers this request: the attempt ends
        // without a sample and the run goes on.
        LOG_WARN("Malformed answer from {}: {}", answer.source.to_string(), decoding.error().message());
        return;
    }
    // The reply's own sample, if any, is recorded before the samples from its options, which
    // follow in option order.
    if (decoding->reply) result.record(*decoding->reply);
    for (const Bytes option : decoding->options) {
        const OptionReading reading = decode_timestamp_option(option, time_of_day);
        if (reading.note) print_option_note(err, *reading.note);
        if (reading.sample) result.record(*reading.sample);
    }
}

// Only the answer to this request ends the wait; anything else that arrives
// is dropped and the wait goes on to its fixed end.
platform::Result<void> await_answer(ProbeChannel& channel, const Awaited& awaited, SumResult& result,
                                    std::span<std::uint8_t> buf, std::FILE* err) {
    const MsClock time_of_day = [&channel] { return channel.time_of_day(); };
    // The deadline is set once, and each pass gives receive only what is left. A stream of
    // unrelated packets therefore cannot stretch the wait past one second.
    const auto wait_end = channel.now() + WAIT;
    for (;;) {
        const auto left = wait_end - channel.now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            LOG_INFO("not received icmp packet");
            return {};
        }
        auto receipt = channel.receive(buf, left);
        // The notice is printed before the result is checked, so it reaches err even when the
        // receive failed.
        if (receipt.notice) print_notice(err, *receipt.notice);
        auto& received = receipt.datagram;
        // A receive error aborts the measurement, while an empty result means the time ran out
        // with nothing received.
        if (!received) return platform::fail(std::move(received.error()));
        if (!*received) {
            LOG_INFO("not received icmp packet");
            return {};
        }
        // Only the bytes actually received are parsed. buf is shared by every attempt and may hold
        // older data past that length.
        const auto datagram = read_datagram(Bytes(buf.data(), (*received)->length), (*received)->source);
        switch (judge(datagram, awaited)) {
            case Verdict::Foreign:
                continue;
            case Verdict::Damaged:
                LOG_DEBUG("Dropped ICMP packet from {}: bad checksum", datagram.source.to_string());
                continue;
            case Verdict::Answer:
                take_answer(datagram, awaited.ip_timestamp, time_of_day, result, err);
                return {};
        }
    }
}

// The address routing gives the target is the one its answers come back to;
// on a host with several interfaces the first one's may be unreachable.
platform::Result<Ipv4Addr> choose_request_source(const Ipv4Addr& target) {
    if (auto routed = platform::route_source(target)) {
        LOG_INFO("use route source ip: {}", routed->to_string());
        return *routed;
    }
    auto interfaces = platform::interfaces();
    if (!interfaces) return platform::fail_context(std::move(interfaces.error()), "Failed to list network interfaces");
    if (auto chosen = choose_source(*interfaces)) {
        LOG_INFO("use default ip: {}", chosen->to_string());
        return *chosen;
    }
    return Ipv4Addr{{127, 0, 0, 1}};
}

}  // namespace

platform::Result<RunEnd> measure(ProbeChannel& channel, const Addressing& addressing, const SkewmeterConfig& config,
                                 std::FILE* out, std::FILE* err) {
    SumResult result;
    result.host_text = addressing.target.to_string();
    result.time_format = config.time_format;
    // One receive buffer is reused by every attempt.
    std::array<std::uint8_t, RECEIVE_BUFFER> buf{};
    RunEnd end = RunEnd::Finished;
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        // The stop flag is checked only between attempts, so an attempt already under way runs
        // until its answer arrives or its second ends.
        if (!common::signal::RUNNING().load()) {
            end = RunEnd::Interrupted;
            break;
        }
        // Sequence numbers run from 0 to ATTEMPTS − 1, one per attempt, and the same value goes
        // into Awaited.
        const auto sequence = static_cast<std::uint16_t>(attempt);
        if (auto sent = send_request(channel, addressing, sequence, config); !sent)
            return platform::fail(std::move(sent.error()));
        LOG_INFO("Waiting for ICMP Timestamp reply...");
        print_progress(out);
        const Awaited awaited{.target = addressing.target,
                              .identifier = addressing.identifier,
                              .sequence = sequence,
                              .ip_timestamp = config.ip_timestamp};
        // A missing answer is not an error: await_answer returns success and the loop moves on to
        // the next attempt.
        if (auto waited = await_answer(channel, awaited, result, buf, err); !waited)
            return platform::fail(std::move(waited.error()));
    }
    print_result(out, result);
    return end;
}

platform::Result<RunEnd> skewmeter_run(const Ipv4Addr& target, const SkewmeterConfig& config, std::FILE* out) {
    auto raw = platform::RawIpv4Channel::open(IPPROTO_ICMP);
    if (!raw) {
        // Lack of privilege gets its own message; other open failures carry the channel's error
        // message.
        if (raw.error().permission_denied())
            return platform::fail(
                "Permission denied: skewmeter requires root privileges to send raw ICMP packets. Try running with "
                "sudo.");
        return platform::fail("Failed to create ICMP socket: " + raw.error().message());
    }
    KernelChannel channel(std::move(*raw));
    auto source = choose_request_source(target);
    if (!source) return platform::fail(std::move(source.error()));
    const Addressing addressing{
        .target = target, .source = *source, .identifier = static_cast<std::uint16_t>(::getpid() & 0xffff)};
    // Channel notices and option notes go to stderr.
    return measure(channel, addressing, config, out, stderr);
}

}  // namespace probekit::skewmeter

#include "neighprobe/run.hpp"

#include <cerrno>
#include <string>
#include <thread>

#include "common/logging.hpp"
#include "common/signal.hpp"
#include "neighprobe/answer.hpp"
#include "neighprobe/output.hpp"
#include "neighprobe/probe.hpp"
#include "platform/arp.hpp"
#include "platform/link_channel.hpp"

namespace probekit::neighprobe {

namespace {

constexpr std::string_view LOG_TARGET = "probekit::neighprobe";

using platform::HardwareAddr;
using platform::LinkChannel;
using platform::NetInterface;

bool running() { return common::signal::RUNNING().load(); }

// SIGINT is the only signal with a handler, so a wait cut short means Ctrl-C,
// and the watcher thread is about to clear the flag. Give it that moment, so
// that the next cycle sees the flag cleared instead of sending one more probe.
void let_watcher_catch_up() {
    constexpr auto step = std::chrono::milliseconds(1);
    for (int i = 0; i < 50 && running(); ++i) std::this_thread::sleep_for(step);
}

// What set-up hands to the probe loop.
struct Run {
    LinkChannel& channel;
    HardwareAddr own_hw;
    ProbeAddresses addresses;
    Clock::time_point start;
    Clock::time_point last_reply;
};

// After Ctrl-C: replies that arrive within the late window still count.
void collect_late_replies(const NeighProbeConfig& config, LinkChannel& channel, const ReplyMatch& match,
                          ReplyTally& tally, ProbeCounts& counts, std::FILE* out) {
    const auto deadline = Clock::now() + LATE_WINDOW;
    while (Clock::now() < deadline) {
        auto frame = channel.receive_until(deadline);
        if (!frame || !*frame) return;
        auto hw = parse_arp_reply(**frame, match);
        if (!hw || !take_reply(tally, *hw, counts.sent)) continue;
        if (!config.quiet) print_late_reply(out, match.from, *hw);
        ++counts.received;
    }
}

RunOutcome probe_loop(const NeighProbeConfig& config, Run run, std::FILE* out) {
    RunOutcome outcome;
    ProbeCounts counts;
    ReplyTally tally;
    std::optional<HardwareAddr> learned;
    const Ipv4Addr reply_from = run.addresses.target;
    const ReplyMatch match{reply_from, run.own_hw, run.addresses.sender};
    const std::uint32_t interval = config.interval.value_or(1);
    for (;;) {
        if (!running()) {
            collect_late_replies(config, run.channel, match, tally, counts, out);
            outcome.interrupted = true;
            break;
        }
        if (config.count && counts.sent >= *config.count) break;
        if (config.timeout && deadline_passed(Clock::now() - run.start, *config.timeout)) {
            LOG_INFO("Timeout reached");
            break;
        }
        const HardwareAddr destination = choose_destination(learned, run.last_reply, Clock::now());
        const auto frame =
            build_probe_frame(config, run.own_hw, destination, run.addresses.sender, run.addresses.target);
        // A lost probe is simply not answered.
        (void)run.channel.send(frame, Clock::now() + std::chrono::seconds(interval));
        if (destination == platform::BROADCAST_MAC) ++counts.broadcasts;
        LOG_DEBUG("send buffer: {}", common::logging::list_form(frame));
        const auto sent_at = Clock::now();
        ++counts.sent;
        const auto phase_end = sent_at + std::chrono::seconds(interval);

        bool quit = false;
        while (running()) {
            auto received = run.channel.receive_until(phase_end);
            if (!received) {
                LOG_ERROR("Failed to receive packet: {}", received.error().message());
                if (received.error().os_error() == EINTR) let_watcher_catch_up();
                break;
            }
            if (!*received) break;
            const auto now = Clock::now();
            auto hw = parse_arp_reply(**received, match);
            if (hw && take_reply(tally, *hw, counts.sent)) {
                const double ms = round_trip_ms(now - sent_at);
                if (!config.quiet) {
                    LOG_DEBUG("Received reply from {} [{}]: {:.3f}ms", reply_from.to_string(), platform::mac_text(*hw),
                              ms);
                    print_reply(out, reply_from, *hw, ms);
                }
                ++counts.received;
                if (config.quit_on_first_reply) {
                    LOG_INFO("Quit on first reply");
                    quit = true;
                    break;
                }
                if (!config.broadcast_only) {
                    learned = *hw;
                    run.last_reply = Clock::now();
                }
            }
            if (Clock::now() >= phase_end) break;
        }
        if (quit) break;
    }
    if (!config.quiet) print_summary(out, counts);
    outcome.succeeded = run_succeeded(config, counts);
    return outcome;
}

}  // namespace

std::optional<NetInterface> select_interface_from(std::vector<NetInterface> list, const NeighProbeConfig& config,
                                                  Ipv4Addr target) {
    auto found = find_interface(list, config.device, target);
    if (!found) return std::nullopt;
    NetInterface chosen = std::move(list[found->index]);
    switch (found->how) {
        case Pick::SameNetwork:
            LOG_DEBUG("Found interface {} for target {} (same network)", chosen.name, target.to_string());
            break;
        case Pick::Preferred: LOG_DEBUG("Selected preferred interface: {}", chosen.name); break;
        case Pick::FirstSuitable: LOG_DEBUG("Selected first suitable interface: {}", chosen.name); break;
        case Pick::Named: break;
    }
    return chosen;
}

std::expected<NetInterface, Failure> select_interface(const NeighProbeConfig& config, Ipv4Addr target) {
    // A list that cannot be read is treated like one without a fitting entry.
    auto list = platform::interfaces();
    auto chosen = select_interface_from(list ? std::move(*list) : std::vector<NetInterface>{}, config, target);
    if (!chosen) return std::unexpected(no_interface(config.device, target));
    return std::move(*chosen);
}

std::expected<RunOutcome, Failure> probe_target(const NeighProbeConfig& config, Ipv4Addr target, std::FILE* out) {
    auto iface = select_interface(config, target);
    if (!iface) return std::unexpected(std::move(iface.error()));
    auto base = choose_base(config, *iface);
    if (!base) return std::unexpected(std::move(base.error()));
    if (base->warning) std::fputs(base->warning->c_str(), out);
    auto own = check_answer_mode(config, *iface, target, base->base);
    if (!own) return std::unexpected(std::move(own.error()));
    if (auto missing = check_hardware_address(*iface)) return std::unexpected(std::move(*missing));

    auto channel = LinkChannel::open(iface->index);
    if (!channel) return std::unexpected(channel_failure(channel.error()));
    const auto last_reply = Clock::now();

    auto addresses = choose_probe_addresses(config, *iface, target, *own);
    if (!addresses) return std::unexpected(std::move(addresses.error()));

    const auto start = Clock::now();
    if (!config.quiet) print_banner(out, addresses->target, addresses->sender, iface->name);
    return probe_loop(config, Run{*channel, *iface->mac, *addresses, start, last_reply}, out);
}

}  // namespace probekit::neighprobe

/*
 * Carries a whole pkneigh run over a LinkChannel, using the real clock. select_interface and
 * probe_target pick the interface and addresses, ending the process on any set-up failure.
 * probe_loop then sends one probe per interval and reads frames until the interval ends, counting
 * replies that parse_arp_reply accepts and take_reply admits. After Ctrl-C clears the shared
 * RUNNING flag, it gathers late replies for LATE_WINDOW and prints the summary. main resolves the
 * destination, calls probe_target for each address and exits with 0 only if every run succeeded.
 */
#include "neighprobe/neighprobe.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/dns.hpp"
#include "common/logging.hpp"
#include "common/signal.hpp"
#include "common/streams.hpp"
#include "neighprobe/choice.hpp"
#include "neighprobe/probe.hpp"
#include "platform/arp.hpp"
#include "platform/link_channel.hpp"

namespace probekit::neighprobe {

namespace {

constexpr std::string_view LOG_TARGET = "probekit::neighprobe";

using platform::HardwareAddr;
using platform::LinkChannel;
using platform::NetInterface;

// Callers rely on [[noreturn]]: select_interface ends without a return statement after its last
// call here.
[[noreturn]] void fail_setup(const SetupFailure& failure) {
    std::fflush(stdout);
    std::fputs(failure.text.c_str(), stderr);
    std::fflush(stderr);
    std::exit(failure.status);
}

// Reads the flag that Ctrl-C handling clears.
bool running() { return common::signal::RUNNING().load(); }

// SIGINT is the only signal with a handler, so a wait cut short means Ctrl-C,
// and the watcher thread is about to clear the flag. Give it that moment, so
// that the next cycle sees the flag cleared instead of sending one more probe.
void let_watcher_catch_up() {
    constexpr auto step = std::chrono::milliseconds(1);
    // At most 50 sleeps of 1 ms each, ending early once the flag is cleared.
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
                          ReplyTally& tally, ProbeCounts& counts) {
    // The deadline is fixed once, and each wait ends at it, so collection lasts at most
    // LATE_WINDOW however many frames arrive.
    const auto deadline = Clock::now() + LATE_WINDOW;
    while (Clock::now() < deadline) {
        auto frame = channel.receive_until(deadline);
        // A receive error or the deadline ends collection; frames that are not answers only skip
        // to the next read.
        if (!frame || !*frame) return;
        auto hw = parse_arp_reply(**frame, match);
        // Tested against the number of probes sent, so a late duplicate beyond one reply per probe
        // per replier is dropped.
        if (!hw || !take_reply(tally, *hw, counts.sent)) continue;
        if (!config.quiet) print_late_reply(stdout, match.from, *hw);
        ++counts.received;
    }
}

// counts and tally are local, so each target's summary and success start from zero.
bool probe_loop(const NeighProbeConfig& config, Run run) {
    ProbeCounts counts;
    ReplyTally tally;
    std::optional<HardwareAddr> learned;
    const Ipv4Addr reply_from = run.addresses.target;
    // Replies must come from P and name this host's MAC and S; under -D, S is the default address,
    // so only replies addressed to it count.
    const ReplyMatch match{reply_from, run.own_hw, run.addresses.sender};
    // Default 1 second. With 0, phase_end equals sent_at, so each receive phase ends at its first
    // wait.
    const std::uint32_t interval = config.interval.value_or(1);
    for (;;) {
        if (!running()) {
            collect_late_replies(config, run.channel, match, tally, counts);
            break;
        }
        // Checked before sending: -c 3 sends exactly three probes, and -c 0 sends none.
        if (config.count && counts.sent >= *config.count) break;
        // -w is checked only before each probe and measured from start; a receive phase already
        // under way runs to its end, so a run can last up to one interval past -w.
        if (config.timeout && deadline_passed(Clock::now() - run.start, *config.timeout)) {
            LOG_INFO("Timeout reached");
            break;
        }
        const HardwareAddr destination = choose_destination(learned, run.last_reply, Clock::now());
        const auto frame =
            build_probe_frame(config, run.own_hw, destination, run.addresses.sender, run.addresses.target);
        // A lost probe is simply not answered.
        (void)run.channel.send(frame, Clock::now() + std::chrono::seconds(interval));
        // Broadcasts are counted by the destination actually used.
        if (destination == platform::BROADCAST_MAC) ++counts.broadcasts;
        LOG_DEBUG("send buffer: {}", common::logging::list_form(frame));
        // Taken after the send and its debug log, so round trips are measured from here.
        const auto sent_at = Clock::now();
        ++counts.sent;
        const auto phase_end = sent_at + std::chrono::seconds(interval);

        bool quit = false;
        while (running()) {
            // Each wait ends by phase_end, so a quiet link ends the phase on time.
            auto received = run.channel.receive_until(phase_end);
            if (!received) {
                LOG_ERROR("Failed to receive packet: {}", received.error().message());
                if (received.error().os_error() == EINTR) let_watcher_catch_up();
                // Any receive error ends this cycle's phase early; after EINTR the watcher first
                // gets its moment to clear the flag.
                break;
            }
            // Nothing arrived before phase_end: the cycle is over.
            if (!*received) break;
            // Stamped right after the frame is returned and before parsing, so parsing and logging
            // stay out of the round trip.
            const auto now = Clock::now();
            auto hw = parse_arp_reply(**received, match);
            if (hw && take_reply(tally, *hw, counts.sent)) {
                const double ms = round_trip_ms(now - sent_at);
                if (!config.quiet) {
                    LOG_DEBUG("Received reply from {} [{}]: {:.3f}ms", reply_from.to_string(),
                              platform::mac_text(*hw), ms);
                    print_reply(stdout, reply_from, *hw, ms);
                }
                ++counts.received;
                // The reply is counted before quitting, so the summary includes it.
                if (config.quit_on_first_reply) {
                    LOG_INFO("Quit on first reply");
                    quit = true;
                    break;
                }
                // Under -b learned is never set, so choose_destination always receives an empty
                // learned address.
                if (!config.broadcast_only) {
                    learned = *hw;
                    run.last_reply = Clock::now();
                }
            }
            // A steady stream of frames that are not answers could keep each wait from timing out;
            // this check ends the phase on time anyway.
            if (Clock::now() >= phase_end) break;
        }
        if (quit) break;
    }
    // Under -q the summary is skipped, but success is still computed from counts.
    if (!config.quiet) print_summary(stdout, counts);
    return run_succeeded(config, counts);
}

}  // namespace

std::optional<HardwareAddr> parse_arp_reply(std::span<const std::uint8_t> frame, const ReplyMatch& match) {
    // Frames that ArpView cannot parse as ARP are dropped without a log line.
    auto arp = platform::ArpView::parse(frame);
    if (!arp) return std::nullopt;
    // Other hardware or protocol types keep their addresses elsewhere.
    if (!arp->is_ipv4_over_ethernet()) {
        LOG_DEBUG("Received ARP packet that is not IPv4 over Ethernet: hardware type {}, protocol {:#06x}",
                  arp->hardware_type(), arp->protocol_type());
        return std::nullopt;
    }
    // Requests never count here, even when P sends them.
    if (arp->operation() != platform::ARP_OP_REPLY) {
        LOG_DEBUG("Received non-ARP reply packet with operation: {}", arp->operation());
        return std::nullopt;
    }
    // The ARP sender IP must be P; replies about other addresses are dropped.
    if (arp->sender_ip() != match.from) {
        LOG_DEBUG("Received ARP reply for different target IP: {}", arp->sender_ip().to_string());
        return std::nullopt;
    }
    // The channel is promiscuous: it also sees the target's replies to other
    // hosts, to other addresses of this one and its gratuitous broadcasts.
    // Some stacks broadcast their answer, so the Ethernet destination may be
    // broadcast; the ARP target fields must still name this prober.
    const HardwareAddr destination = arp->ethernet_destination();
    // All of these must hold. A reply unicast to another neighbour's MAC fails on the Ethernet
    // destination, and a broadcast reply naming another host fails on the target fields.
    if (arp->target_hw() != match.own || arp->target_ip() != match.to ||
        (destination != match.own && destination != platform::BROADCAST_MAC)) {
        LOG_DEBUG("Received ARP reply addressed to another host: {} [{}]", arp->target_ip().to_string(),
                  platform::mac_text(arp->target_hw()));
        return std::nullopt;
    }
    return arp->sender_hw();
}

// The list is taken by value, so the chosen entry can be moved out before the rest is discarded.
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
        // A named pick logs nothing; the name came from -I.
        case Pick::Named: break;
    }
    return chosen;
}

// Never returns without an interface: every failing path ends the process through fail_setup with
// status 1.
NetInterface select_interface(const NeighProbeConfig& config, Ipv4Addr target) {
    // A list that cannot be read is treated like one without a fitting entry.
    auto list = platform::interfaces();
    auto chosen = select_interface_from(list ? std::move(*list) : std::vector<NetInterface>{}, config, target);
    if (chosen) return std::move(*chosen);
    // Same text as no_interface, with the program name prefixed here.
    if (config.device) fail_setup({fmt::format("pkneigh: Interface {} not found\n", *config.device), 1});
    fail_setup({fmt::format("pkneigh: No suitable network interface found for target {}\n"
                            "Try specifying an interface with -I option\n",
                            target.to_string()),
                1});
}

// The order matters: the base warning reaches stdout before the answer-mode check can end the
// process. Both hardware-address and address checks finish before the banner is printed.
bool probe_target(const NeighProbeConfig& config, Ipv4Addr target) {
    const NetInterface iface = select_interface(config, target);
    auto base = choose_base(config, iface);
    if (!base) fail_setup(base.error());
    if (base->warning) std::fputs(base->warning->c_str(), stdout);
    auto own = check_answer_mode(config, iface, target, base->base);
    if (!own) fail_setup(own.error());
    // Checked before the channel is opened, so a missing MAC never opens a channel.
    if (auto missing = check_hardware_address(iface)) fail_setup(*missing);

    auto channel = LinkChannel::open(iface.index);
    if (!channel) fail_setup(channel_failure(channel.error()));
    // Before any reply arrives, the channel's opening time serves as last_reply for
    // choose_destination.
    const auto last_reply = Clock::now();

    auto addresses = choose_probe_addresses(config, iface, target, *own);
    if (!addresses) fail_setup(addresses.error());

    // -w is counted from here, after the channel is open and all checks have passed.
    const auto start = Clock::now();
    if (!config.quiet) print_banner(stdout, addresses->target, addresses->sender, iface.name);
    // The MAC is known to be present because check_hardware_address ended the process otherwise.
    return probe_loop(config, Run{*channel, *iface.mac, *addresses, start, last_reply});
}

void main(int argc, char** argv) {
    common::streams::guard_standard_streams("pkneigh");
    // Reply lines must reach a pipe as they happen, not when the run ends.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    common::logging::init_logger();
    LOG_INFO("neighprobe started");
    NeighProbeConfig config = NeighProbeConfig::from_args(argc, argv);
    // A const view of the parsed record; nothing after parsing changes it.
    const NeighProbeConfig& settled = config;
    common::signal::initialize_signal_handler();

    auto resolved = common::dns::resolve_ipv4_addr(settled.destination);
    if (!resolved) {
        std::fflush(stdout);
        // Resolution failure ends the process with status 1 and prints nothing else.
        fmt::print(stderr, "pkneigh: Failed to resolve target '{}': {}\n", settled.destination,
                   resolved.error().message());
        std::exit(1);
    }
    const auto& [name, targets] = *resolved;
    LOG_DEBUG("Target CNAME: {}", name);
    std::vector<std::string> texts;
    for (const auto& t : targets) texts.push_back(t.to_string());
    LOG_DEBUG("Target IPs: {}", common::logging::list_form(texts));

    bool all_succeeded = true;
    for (const auto& target : targets) {
        // Once Ctrl-C clears the flag, no later target is probed.
        if (!running()) break;
        const bool ok = probe_target(settled, target);
        all_succeeded = all_succeeded && ok;
        LOG_INFO("neighprobe finished: {}", target.to_string());
    }
    std::fflush(stdout);
    // Exits the process directly instead of returning a status.
    std::exit(all_succeeded ? 0 : 1);
}

}  // namespace probekit::neighprobe

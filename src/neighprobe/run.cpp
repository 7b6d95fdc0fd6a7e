/*
 * Runs one probe target. It picks the interface, puts it through the set-up checks in order and
 * opens a packet channel on it. It then hands the probe loop a LinkProbeChannel, which forwards
 * sends and receives to that socket, reads the steady clock and sleeps for real. Each set-up step
 * returns its Failure at once instead of going on, so the loop starts only after every check has
 * passed.
 */
#include "neighprobe/run.hpp"

#include <string>
#include <thread>

#include "common/logging.hpp"
#include "neighprobe/loop.hpp"
#include "neighprobe/output.hpp"
#include "platform/link_channel.hpp"

namespace probekit::neighprobe {

namespace {

constexpr std::string_view LOG_TARGET = "probekit::neighprobe";

using platform::LinkChannel;
using platform::NetInterface;

// The run's packet socket and the steady clock.
class LinkProbeChannel final : public ProbeChannel {
public:
    // Takes ownership of the opened socket, which lives exactly as long as this object.
    explicit LinkProbeChannel(LinkChannel channel) : channel_(std::move(channel)) {}

    Clock::time_point now() override { return Clock::now(); }
    platform::Result<std::size_t> send(std::span<const std::uint8_t> frame, Clock::time_point deadline) override {
        return channel_.send(frame, deadline);
    }
    platform::Result<std::optional<std::span<const std::uint8_t>>> receive_until(Clock::time_point deadline) override {
        return channel_.receive_until(deadline);
    }
    // Blocks the calling thread for the whole span.
    void pause(Clock::duration span) override { std::this_thread::sleep_for(span); }

private:
    LinkChannel channel_;
};

}  // namespace

std::optional<NetInterface> select_interface_from(std::vector<NetInterface> list, const NeighProbeConfig& config,
                                                  Ipv4Addr target) {
    auto found = find_interface(list, config.device, target);
    if (!found) return std::nullopt;
    // The list is taken by value, so the chosen entry is moved out of this copy; found->index
    // refers to a position in it.
    NetInterface chosen = std::move(list[found->index]);
    switch (found->how) {
        case Pick::SameNetwork:
            LOG_DEBUG("Found interface {} for target {} (same network)", chosen.name, target.to_string());
            break;
        case Pick::Preferred: LOG_DEBUG("Selected preferred interface: {}", chosen.name); break;
        case Pick::FirstSuitable: LOG_DEBUG("Selected first suitable interface: {}", chosen.name); break;
        // An interface the user named gets no debug record.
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

std::expected<TargetRun, Failure> probe_target(const NeighProbeConfig& config, Ipv4Addr target, std::FILE* out) {
    auto iface = select_interface(config, target);
    if (!iface) return std::unexpected(std::move(iface.error()));
    auto base = choose_base(config, *iface);
    if (!base) return std::unexpected(std::move(base.error()));
    // The warning text is written as it is, with no newline added here.
    if (base->warning) std::fputs(base->warning->c_str(), out);
    auto own = check_answer_mode(config, *iface, target, base->base);
    if (!own) return std::unexpected(std::move(own.error()));
    // check_hardware_address yields a Failure only when the interface fails the check, and nothing
    // when it passes.
    if (auto missing = check_hardware_address(*iface)) return std::unexpected(std::move(*missing));

    auto opened = LinkChannel::open(iface->index);
    if (!opened) return std::unexpected(channel_failure(opened.error()));
    LinkProbeChannel channel(std::move(*opened));
    // The last-reply time starts when the channel opens, before the probe addresses are chosen.
    const auto last_reply = Clock::now();

    auto addresses = choose_probe_addresses(config, *iface, target, *own);
    if (!addresses) return std::unexpected(std::move(addresses.error()));

    const auto start = Clock::now();
    if (!config.quiet) print_banner(out, addresses->target, addresses->sender, iface->name);
    TargetRun run;
    // The loop fills run.counts in place, so the summary below shows what was counted even when
    // the run ended early.
    run.end = probe_loop(config, channel, LoopStart{*iface->mac, *addresses, start, last_reply}, run.counts, out);
    if (!config.quiet) print_summary(out, run.counts);
    return run;
}

}  // namespace probekit::neighprobe

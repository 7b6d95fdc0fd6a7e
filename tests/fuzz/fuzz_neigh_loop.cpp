// pkneigh's probe loop over arbitrary frames, failures and Ctrl-C in any
// order, on a scripted channel with a clock of its own (nothing sleeps).
// Input: [mode flags][count][interval][timeout], then events of
// [kind][delay] and a body: a raw frame ([length hi][length lo][bytes]), an
// ARP frame put together from likely fields ([6 selector bytes]), a failed
// wait ([errno selector]) or Ctrl-C. The delay byte d puts the event d*d ms
// after the one before it.
// Checked: the run ends; no more probes than -c, none after the -w deadline;
// every probe is 42 bytes with the mode's operation and addresses and goes
// to the broadcast address or to an answerer's; one line per counted answer,
// each naming the probed address and a hardware address that answered by the
// mode's rule, none more often than there were probes; "(late)" only after
// Ctrl-C; with -f at most one answer before the run ends on its own; RUNNING
// is set again after each run.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../unit/neighprobe/scripted_channel.hpp"
#include "neighprobe/answer.hpp"
#include "neighprobe/config.hpp"
#include "neighprobe/loop.hpp"
#include "platform/arp.hpp"

namespace np = probekit::neighprobe;
namespace pf = probekit::platform;
using neigh_test::Event;
using neigh_test::ScriptedChannel;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

struct Reader {
    std::span<const std::uint8_t> rest;
    bool empty() const { return rest.empty(); }
    std::uint8_t byte() {
        if (rest.empty()) return 0;
        const std::uint8_t b = rest[0];
        rest = rest.subspan(1);
        return b;
    }
    std::vector<std::uint8_t> take(std::size_t n) {
        n = std::min(n, rest.size());
        std::vector<std::uint8_t> out(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n));
        rest = rest.subspan(n);
        return out;
    }
};

const pf::HardwareAddr kOwn = {0x52, 0x54, 0x00, 0x12, 0x34, 0xab};
const pf::HardwareAddr kZero{};
const pf::HardwareAddr kHosts[] = {{0x02, 0, 0, 0, 0, 0x07}, {0x02, 0, 0, 0, 0, 0x08}, kOwn, pf::BROADCAST_MAC, kZero};
const pf::Ipv4Addr kOwnIp{{192, 0, 2, 1}};
const pf::Ipv4Addr kTarget{{192, 0, 2, 7}};
const pf::Ipv4Addr kAddresses[] = {kTarget, kOwnIp, pf::Ipv4Addr{}, pf::Ipv4Addr{{192, 0, 2, 9}}};

template <class T, std::size_t N>
const T& pick(const T (&from)[N], std::uint8_t selector) {
    return from[selector % N];
}

np::NeighProbeConfig read_config(Reader& in) {
    np::NeighProbeConfig c;
    const std::uint8_t flags = in.byte();
    c.duplicate_address_detection = flags & 1;
    c.unsolicited_arp = flags & 2;
    c.arp_answer = flags & 4;
    c.broadcast_only = flags & 8;
    c.quit_on_first_reply = flags & 16;
    c.quiet = flags & 32;
    const std::uint8_t count = in.byte() % 16;
    const std::uint8_t interval = in.byte() % 8;
    const std::uint8_t timeout = in.byte() % 11;
    if (flags & 64) c.timeout = timeout;
    c.interval = interval;
    // Without a count only a deadline that time can reach ends the run.
    if (!(flags & 128) || !c.timeout || interval == 0) c.count = count;
    np::apply_mode_adjustments(c);
    return c;
}

std::vector<std::uint8_t> arp_frame(Reader& in) {
    const auto s = in.take(6);
    auto at = [&](std::size_t i) -> std::uint8_t { return i < s.size() ? s[i] : 0; };
    const pf::HardwareAddr& sha = pick(kHosts, at(0));
    const auto frame = pf::build_arp_frame({pick(kHosts, at(1)), sha,
                                            static_cast<std::uint16_t>(at(2) < 200 ? at(2) % 2 + 1 : at(2)), sha,
                                            pick(kAddresses, at(3)), pick(kHosts, at(4)), pick(kAddresses, at(5))});
    std::vector<std::uint8_t> bytes(frame.begin(), frame.end());
    // Now and then another hardware type, protocol or length.
    if (at(5) >= 240) bytes[14 + at(5) % 6] ^= 0x40;
    return bytes;
}

// More events than this add nothing that fewer cannot reach in a run of at
// most fifteen probes; the rest of the input is left unread.
constexpr std::size_t MAX_EVENTS = 64;

std::deque<Event> read_script(Reader& in) {
    std::deque<Event> script;
    np::Clock::duration at{};
    while (!in.empty() && script.size() < MAX_EVENTS) {
        const std::uint8_t kind = in.byte();
        const std::uint8_t d = in.byte();
        at += std::chrono::milliseconds(d * d);
        Event e{Event::Frame, at, {}, 0};
        switch (kind % 4) {
            case 0: {
                const std::size_t high = in.byte();
                e.bytes = in.take(high << 8 | in.byte());
                break;
            }
            case 1: e.bytes = arp_frame(in); break;
            case 2: e = {Event::Failure, at, {}, in.byte() % 2 ? EINTR : ENETDOWN}; break;
            default: e = {Event::CtrlC, at, {}, 0}; break;
        }
        script.push_back(std::move(e));
    }
    return script;
}

std::string run_loop(const np::NeighProbeConfig& config, ScriptedChannel& channel, np::ProbeAddresses addresses,
                     np::ProbeCounts& counts, probekit::common::signal::RunEnd& end) {
    // One stream for every run: opening one per input costs more than the run.
    static char buffer[1 << 18];
    static std::FILE* out = fmemopen(buffer, sizeof buffer, "w");
    check(out != nullptr);
    std::rewind(out);
    const np::LoopStart start{kOwn, addresses, ScriptedChannel::origin(), ScriptedChannel::origin()};
    {
        const neigh_test::RunningFlag flag;
        end = np::probe_loop(config, channel, start, counts, out);
    }
    check(std::fflush(out) == 0);
    const long length = std::ftell(out);
    check(length >= 0 && static_cast<std::size_t>(length) < sizeof buffer);
    return std::string(buffer, static_cast<std::size_t>(length));
}

// Hardware addresses some scripted frame makes an answer of under the mode's rule.
std::set<pf::HardwareAddr> answerers(const std::deque<Event>& script, const np::ReplyMatch& match,
                                     np::AnswerRule rule) {
    std::set<pf::HardwareAddr> found;
    for (const auto& e : script)
        if (e.kind == Event::Frame)
            if (auto hw = np::parse_answer(e.bytes, match, rule)) found.insert(*hw);
    return found;
}

void check_probes(const np::NeighProbeConfig& config, const ScriptedChannel& channel, np::ProbeAddresses addresses,
                  const std::set<pf::HardwareAddr>& known, std::uint32_t broadcasts) {
    std::uint32_t seen_broadcasts = 0;
    for (const auto& probe : channel.sent) {
        check(probe.bytes.size() == pf::ARP_FRAME_LEN);
        const auto arp = pf::ArpView::parse(probe.bytes);
        check(arp && arp->is_ipv4_over_ethernet());
        check(arp->operation() == (config.arp_answer ? pf::ARP_OP_REPLY : pf::ARP_OP_REQUEST));
        check(arp->sender_hw() == kOwn && arp->sender_ip() == addresses.sender && arp->target_ip() == addresses.target);
        check(arp->ethernet_destination() == arp->target_hw());
        const bool broadcast = arp->target_hw() == pf::BROADCAST_MAC;
        check(broadcast || (!config.broadcast_only && known.contains(arp->target_hw())));
        seen_broadcasts += broadcast ? 1 : 0;
        if (config.timeout)
            check(std::chrono::duration_cast<std::chrono::seconds>(probe.at).count() <= *config.timeout);
    }
    check(seen_broadcasts == broadcasts);
}

std::string mac_upper(const pf::HardwareAddr& hw) { return pf::mac_text(hw, true); }

void check_lines(const np::NeighProbeConfig& config, const std::string& text, const np::ProbeCounts& counts,
                 pf::Ipv4Addr from, const std::set<pf::HardwareAddr>& known, bool interrupted) {
    const std::string head = "Unicast reply from " + from.to_string() + " [";
    std::map<std::string, std::uint32_t> per_replier;
    std::set<std::string> known_text;
    for (const auto& hw : known) known_text.insert(mac_upper(hw));
    std::uint32_t lines = 0, late = 0;
    std::string_view rest(text);
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        check(nl != std::string_view::npos);
        const auto line = rest.substr(0, nl);
        rest.remove_prefix(nl + 1);
        check(line.starts_with(head) && line.size() > head.size() + 17);
        const std::string mac(line.substr(head.size(), 17));
        check(known_text.contains(mac) && line.substr(head.size() + 17, 3) == "]  ");
        ++lines;
        late += line.ends_with("(late)") ? 1 : 0;
        check(++per_replier[mac] <= counts.sent);
    }
    check(lines == (config.quiet ? 0 : counts.received));
    check(late == 0 || interrupted);
    if (config.quit_on_first_reply && !config.quiet) check(counts.received - late <= 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in{{data, size}};
    const auto config = read_config(in);
    auto script = read_script(in);
    // The modes' addresses: an unsolicited mode announces the own address,
    // detection sends from 0.0.0.0.
    const np::ProbeAddresses addresses =
        config.unsolicited_arp ? np::ProbeAddresses{kOwnIp, kOwnIp}
                               : np::ProbeAddresses{config.duplicate_address_detection ? pf::Ipv4Addr{} : kOwnIp, kTarget};
    const np::ReplyMatch match{addresses.target, kOwn, addresses.sender};
    const auto known = answerers(script, match, np::answer_rule(config));

    ScriptedChannel channel(std::move(script), true);
    np::ProbeCounts counts;
    auto end = probekit::common::signal::RunEnd::Finished;
    const std::string text = run_loop(config, channel, addresses, counts, end);

    check(probekit::common::signal::RUNNING().load());
    check(counts.broadcasts <= counts.sent);
    if (config.count) check(counts.sent <= *config.count);
    check(channel.sent.size() == counts.sent);
    check_probes(config, channel, addresses, known, counts.broadcasts);
    check_lines(config, text, counts, addresses.target, known, end == probekit::common::signal::RunEnd::Interrupted);
    return 0;
}

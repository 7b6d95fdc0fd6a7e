// The node-information reply loop fed arbitrary datagrams, read failures,
// send failures and Ctrl-C in any order and at any time, on a scripted clock.
// Input: three bytes of options (count and query word, -W, -i), then events.
// The run always ends; it fails only on a datagram too short for an ICMPv6
// header (and then prints the title alone); otherwise the statistics block
// closes it, with no more received than transmitted, no more transmitted than
// -c, and one reply line per counted reply.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "byte_reader.hpp"
#include "../unit/ping/nodeinfo_script.hpp"
#include "ping/nodeinfo.hpp"

namespace {

using probekit::fuzz::last_statistics;
using probekit::fuzz::Reader;
using namespace std::chrono_literals;
using probekit::test_support::NodeinfoEvent;
namespace pf = probekit::platform;

constexpr std::string_view WORDS[] = {"name", "ipv6-global", "ipv4", "subject-name=x"};

// One event: kind and timing byte, then a datagram's sender, nonce choice,
// length (two bytes, at most past the receive buffer) and bytes.
NodeinfoEvent next_event(Reader& in) {
    const std::uint8_t head = in.byte();
    const std::uint8_t timing = in.byte();
    NodeinfoEvent event;
    // Up to about 1.3 s: across -W and the pause.
    event.after = std::chrono::microseconds(20 * timing * timing);
    switch (head & 7) {
        case 5: event.kind = NodeinfoEvent::Failure; return event;
        case 6: event.kind = NodeinfoEvent::SendFailure; return event;
        case 7: event.kind = NodeinfoEvent::CtrlC; return event;
        default: break;
    }
    const unsigned nonce_choice = (head >> 3) & 3;
    if (nonce_choice != 3) event.nonce_of = nonce_choice;
    if ((head & 0x20) == 0) event.source = pf::Ipv6Addr{{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}};
    const unsigned high = in.byte();
    const unsigned low = in.byte();
    const auto bytes = in.take((high << 8 | low) % 1600);
    event.bytes.assign(bytes.begin(), bytes.end());
    return event;
}

std::size_t count_lines_starting(const std::string& text, std::string_view head) {
    std::size_t n = 0;
    for (std::size_t at = 0; at < text.size();) {
        if (text.compare(at, head.size(), head) == 0) ++n;
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return n;
}

void check(const std::string& output, const pf::Result<void>& result, std::uint32_t count, std::size_t sends) {
    const std::string title = "PING fd00::2(fd00::2) 56 data bytes\n";
    if (!output.starts_with(title)) std::abort();
    if (!result) {
        if (result.error().message() != "Invalid ICMPv6 packet" || output.find("\n--- ") != std::string::npos)
            std::abort();
        return;
    }
    const auto stats_block = last_statistics(output, "fd00::2");
    if (!stats_block) std::abort();
    const std::size_t block = stats_block->at;
    const unsigned transmitted = stats_block->transmitted, received = stats_block->received;
    if (received > transmitted || transmitted > count || transmitted > sends || sends > count) std::abort();
    if (count_lines_starting(output.substr(0, block), "Reply from ") != received) std::abort();
    if (!output.ends_with("\n\n")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in{data, size};
    const std::uint8_t options = in.byte();
    probekit::ping::PingConfig config;
    config.count = 1u + (options & 7u);
    config.nodeinfo_opt = WORDS[(options >> 3) & 3];
    config.timeout = std::chrono::milliseconds(4 * in.byte());  // 0: the smallest limit
    config.interval = std::chrono::milliseconds(4 * in.byte());  // 0: one second
    probekit::test_support::ScriptedNodeinfoChannel channel([&in]() -> std::optional<NodeinfoEvent> {
        if (in.done()) return std::nullopt;
        return next_event(in);
    });
    pf::Result<void> result;
    char* buffer = nullptr;
    std::size_t length = 0;
    std::FILE* out = open_memstream(&buffer, &length);
    if (out == nullptr) std::abort();
    {
        const probekit::test_support::RunningGuard guard;
        result = probekit::ping::run_nodeinfo(channel, pf::Ipv6Addr{{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}},
                                              config, out);
    }
    std::fclose(out);
    const std::string output(buffer, length);
    std::free(buffer);
    for (const auto& query : channel.sent)
        if (query.size() != 24 || query[0] != 139) std::abort();
    check(output, result, *config.count, channel.sent.size());
    return 0;
}

// The echo engine of both families: title, flood, preload and normal loops,
// the drain and the statistics block. What differs between IPv4 and IPv6 is
// named in EchoPolicy; the socket I/O comes through an EchoChannel.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/logging.hpp"
#include "ping/answer.hpp"
#include "ping/config.hpp"
#include "ping/request.hpp"
#include "ping/run_state.hpp"
#include "platform/error.hpp"
#include "platform/ipaddr.hpp"

namespace probekit::ping {


// One echo reply with the run's identifier, whichever family it came from.
struct EchoReply {
    std::size_t size = 0;
    platform::IpAddr source;
    std::uint16_t sequence = 0;
    // The reply's TTL; over IPv6 the configured hop limit, as raw ICMPv6
    // sockets deliver no header to read it from.
    std::uint8_t ttl = 0;
    std::optional<std::vector<std::uint8_t>> ip_options;  // IPv4 header options, when there were any
    Clock::time_point received_at{};                      // right after the read returned
};

// The family's socket I/O for one run.
class EchoChannel {
public:
    virtual ~EchoChannel() = default;
    // Sends one built request to the target; an empty packet (a payload that
    // no datagram can carry) fails as the kernel would.
    virtual platform::Result<std::size_t> send(std::vector<std::uint8_t> packet) = 0;
    // Reads until a reply with the run's identifier, an ICMP error about one of
    // our requests, a failure, or deadline (a time-out failure).
    virtual Received<EchoReply> receive(Clock::time_point deadline) = 0;
    // The -T read, which also looks at the reply's IP options. Only the IPv4
    // engine reaches it.
    virtual Received<EchoReply> receive_with_options(Clock::time_point deadline) = 0;
    // Sets the record-route option again before a send (IPv4 with -R).
    virtual platform::Result<void> reset_record_route() = 0;
    // The monotonic instant of a send, a wait's start, a stop test and the
    // statistics block.
    virtual Clock::time_point now() = 0;
    // Every pause of the loop; one that Ctrl-C cuts short may end early.
    virtual void pause(std::chrono::nanoseconds length) = 0;
};

// The clock and the pauses of a channel over a kernel socket.
class RealClockEchoChannel : public EchoChannel {
public:
    Clock::time_point now() override { return Clock::now(); }
    // Sleeps in short slices, so that Ctrl-C ends the pause at once.
    void pause(std::chrono::nanoseconds length) override;
};

// A log record of the engine whose text differs by family: its level and
// format; the call site names the arguments it passes.
struct Record {
    common::logging::Level level = common::logging::Level::Debug;
    std::string_view text;
};

// Pause after a normal cycle with -A.
enum class AdaptivePause {
    Fixed,     // always 100 ms
    Smoothed,  // 100 ms until the first counted reply, then 1.5 times the smoothed round trip, at least 10 ms
};

// A counted reply in the preload phase.
enum class PreloadReply {
    ProgressMarks,  // ".", the bell with -a, a backspace and the route block
    ReplyLine,      // the reply line, ended with -c; then the bell with -a
};

// How the preload phase notices that -c is reached, once it has read the
// answers to its whole burst.
enum class PreloadCount {
    StopTest,    // the stop test after the phase's pause alone
    CountCheck,  // also transmitted against -c right after the reads, with a debug record
};

// Debug form of the sent-time table in the preload record.
enum class SentTableForm {
    Instants,   // {seq: instant ns, ...}
    Sequences,  // [seq, ...]
};

// Late replies collected after the normal loop.
struct Drain {
    std::chrono::nanoseconds wait;    // of each receive
    std::chrono::nanoseconds length;  // of the whole drain
};

// Every difference between the IPv4 and the IPv6 echo loops. The rest lies
// with the callers: the socket set-up (SocketPolicy), when the
// statistics start (IPv4 before set-up, IPv6 after it), and in the channels
// what a receive reads (IPv6 prints a "From" line for each ICMPv6 error and
// shows the configured hop limit as TTL; only IPv4 has the -T read).
struct EchoPolicy {
    std::string_view log_target;  // module path of the family's records
    std::string_view icmp_name;   // "ICMP" or "ICMPv6" in the records of the normal loop

    // Requests.
    std::vector<std::uint8_t> (*build_packet)(const IcmpEchoRequest&, const PingConfig&);
    bool resets_record_route = false;  // -R: the option again before every send
    bool logs_packet_head = false;     // normal loop: a debug record of the first 16 bytes
    bool connects_after_title = false; // -C here, not in socket set-up

    // Receive waits, counted from the send; none: -W.
    std::optional<std::chrono::nanoseconds> flood_wait;
    std::optional<std::chrono::nanoseconds> normal_wait;

    // ICMP errors: the normal loop always counts them, the drain never.
    bool flood_counts_errors = false;
    bool preload_counts_errors = false;
    Record flood_failure;  // an uncounted flood receive failure, "{}" = the failure

    // Preload.
    SentTableForm sent_table_form = SentTableForm::Instants;
    PreloadReply preload_reply = PreloadReply::ProgressMarks;
    std::string_view preload_reply_record;  // debug; {0} sequence, {1} size, {2} source, {3} ttl
    PreloadCount preload_count = PreloadCount::StopTest;

    // Normal loop.
    std::optional<std::string_view> normal_reply_record;  // debug before accounting; {0} sequence, {1} size, {2} source
    bool bell_before_line = false;
    AdaptivePause adaptive_pause = AdaptivePause::Fixed;

    std::optional<Drain> drain;

    // The line an ICMP error about one of our requests prints, in every phase
    // that reads it; none: no line.
    std::string (*error_line)(const IcmpErrorReport&) = nullptr;
};

// What ends a wait.
struct Awaited {
    enum Kind {
        Own,       // the answer (reply or ICMP error) to the request `sequence`
        Any,       // any answer to a request still awaiting one (the preload burst)
        Deadline,  // nothing: the whole wait is read (the drain)
    };
    Kind kind = Own;
    std::uint16_t sequence = 0;
};

// What an answer with the run's identifier means to a wait.
enum class Verdict {
    Drop,  // its request was never sent or is already answered: as if it never came
    Take,  // counts; the wait goes on
    End,   // counts and ends the wait
};

// awaiting: whether the answered request is still in the sent-time table.
Verdict judge(std::uint16_t sequence, bool awaiting, Awaited awaited);

// When a wait of length wait that starts at from gives up: no later than the
// -w deadline (counted from start-up), when one is set.
Clock::time_point wait_deadline(Clock::time_point from, std::chrono::nanoseconds wait, const PingConfig& config);

// Smoothed round trip after a counted reply of rtt ms (the first one sets it).
double smoothed_rtt(std::optional<double> previous, double rtt);
// The -A pause of the Smoothed kind, never above the larger of 1 s and the
// receive wait (-W): one very late reply does not stall the run.
std::chrono::milliseconds adaptive_pause(std::optional<double> smoothed,
                                         std::chrono::nanoseconds receive_wait = std::chrono::seconds(1));

// Runs the echo mode to its end: pattern and title, flood or preload and
// normal loop, drain, statistics block. With connects_after_title a failed
// connect is returned after the title, before anything is sent.
platform::Result<void> run_echo(const EchoPolicy& policy, EchoChannel& channel, platform::Socket& socket,
                                const platform::IpAddr& target, const PingConfig& config, PingRunState& run,
                                PingStats& stats, std::FILE* out);

}  // namespace probekit::ping

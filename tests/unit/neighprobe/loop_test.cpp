#include <gtest/gtest.h>

#include <cerrno>

#include "neighprobe/loop.hpp"
#include "neighprobe/probe.hpp"
#include "platform/arp.hpp"

#include "fixture.hpp"
#include "scripted_channel.hpp"

using namespace probekit::neighprobe;
using namespace neigh_test;
using namespace std::chrono_literals;
using probekit::common::signal::RunEnd;
using probekit::platform::BROADCAST_MAC;
using probekit::test_support::capture;

namespace {

const Ipv4Addr kP = ip("192.0.2.7");
const Ipv4Addr kS = ip("192.0.2.1");
const Ipv4Addr kNone = ip("0.0.0.0");
const HardwareAddr kSecond = {0x02, 0x00, 0x00, 0x00, 0x00, 0x08};
const HardwareAddr kZeroHw{};

std::vector<std::uint8_t> arp(const HardwareAddr& dst, std::uint16_t op, const HardwareAddr& sha, Ipv4Addr spa,
                              const HardwareAddr& tha, Ipv4Addr tpa) {
    // The Ethernet source is always set to `sha`. The frame is copied into a vector so that tests
    // can shorten or alter it.
    const auto frame = probekit::platform::build_arp_frame({dst, sha, op, sha, spa, tha, tpa});
    return {frame.begin(), frame.end()};
}

// The target's answer to this prober's probe from S.
std::vector<std::uint8_t> answer(const HardwareAddr& from = kPeer, Ipv4Addr to = kS) {
    // This is a reply to `kOwn` claiming `kP`. The default `to` of `kS` matches the sender that
    // `run_loop` uses outside `-D`.
    return arp(kOwn, 2, from, kP, kOwn, to);
}

std::vector<std::uint8_t> cut(std::vector<std::uint8_t> frame, std::size_t length) {
    // Tests use this only to shorten a frame and so model truncated input.
    frame.resize(length);
    return frame;
}

std::vector<std::uint8_t> changed(std::vector<std::uint8_t> frame, std::size_t at, std::uint8_t value) {
    // `at` must be below the frame's size, because the index is not checked.
    frame[at] = value;
    return frame;
}

// Times are offsets from the channel's origin. A frame carries bytes, a failure carries an errno
// value, and Ctrl-C carries neither.
Event frame_at(Clock::duration at, std::vector<std::uint8_t> bytes) { return {Event::Frame, at, std::move(bytes), 0}; }
Event failure_at(Clock::duration at, int error) { return {Event::Failure, at, {}, error}; }
Event ctrl_c_at(Clock::duration at) { return {Event::CtrlC, at, {}, 0}; }

// A reply line ends with two spaces and then either a time in milliseconds or "(late)".
std::string line(const char* hw, const char* time) {
    return std::string("Unicast reply from 192.0.2.7 [") + hw + "]  " + time + "\n";
}
const char* const kPeerText = "02:00:00:00:00:07";
const char* const kSecondText = "02:00:00:00:00:08";

struct LoopRun {
    RunEnd end = RunEnd::Finished;
    ProbeCounts counts;
    std::string output;
    std::vector<SentFrame> sent;
    Clock::duration elapsed{};
};

LoopRun run_loop(const std::vector<std::string>& args, std::deque<Event> script) {
    const RunningFlag flag;
    const auto config = parsed(args);
    // Under `-D` the prober claims no address, so the sender is 0.0.0.0.
    const ProbeAddresses addresses{config.duplicate_address_detection ? kNone : kS, kP};
    ScriptedChannel channel(std::move(script));
    // Both time points of the start are the channel's origin, so elapsed times and send times are
    // measured from it.
    const LoopStart start{kOwn, addresses, ScriptedChannel::origin(), ScriptedChannel::origin()};
    LoopRun run;
    // `capture` gives the loop a stream and returns everything written to it.
    run.output = capture([&](std::FILE* out) { run.end = probe_loop(config, channel, start, run.counts, out); });
    run.sent = channel.sent;
    run.elapsed = channel.elapsed();
    return run;
}

std::vector<Clock::duration> send_times(const LoopRun& run) {
    std::vector<Clock::duration> times;
    for (const auto& s : run.sent) times.push_back(s.at);
    return times;
}

using Times = std::vector<Clock::duration>;

// A run of the loop and all that shows of it.
struct CycleCase {
    const char* label;
    std::vector<std::string> args;
    std::deque<Event> script;
    std::string output;
    ProbeCounts counts;
    RunEnd end;
    Times sends;
    Clock::duration elapsed;
};

void expect_cycles(const std::vector<CycleCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto run = run_loop(c.args, c.script);
        EXPECT_EQ(run.output, c.output);
        EXPECT_EQ(run.counts, c.counts);
        EXPECT_EQ(run.end, c.end);
        EXPECT_EQ(send_times(run), c.sends);
        EXPECT_EQ(run.elapsed, c.elapsed);
        // After every case, even an interrupted one, the shared running flag must be set again, so
        // that a Ctrl-C case cannot end the cases after it early.
        EXPECT_TRUE(probekit::common::signal::RUNNING().load());
    }
}

}  // namespace

// `ProbeCounts` is written as {sent, received, broadcasts}. With `-c 3`, answered every cycle, the
// result is {3, 3, 1}: only the first probe is broadcast, and the later ones go to the learned
// address.
TEST(NeighLoop, Cycles) {
    using D = Times;
    // Worked example, late answer: the answer at 1200 ms comes after the second probe at 1 s, so
    // it prints 200 ms and counts toward that cycle. With `-w 2`, the deadline passes at 3 s, so
    // probes leave at 0, 1 and 2 s. With `-i 0`, every send and frame sits at 0 s and each cycle
    // takes exactly one frame.
    expect_cycles({
        {"answered", {"-c", "3", "x"},
         {frame_at(10ms, answer()), frame_at(1010ms, answer()), frame_at(2010ms, answer())},
         line(kPeerText, "10.000ms") + line(kPeerText, "10.000ms") + line(kPeerText, "10.000ms"), {3, 3, 1},
         RunEnd::Finished, D{0s, 1s, 2s}, 3s},
        {"silent link: every cycle lasts its interval", {"-c", "2", "x"}, {}, "", {2, 0, 2}, RunEnd::Finished,
         D{0s, 1s}, 2s},
        {"late answer counts in the next cycle", {"-c", "2", "x"}, {frame_at(1200ms, answer())},
         line(kPeerText, "200.000ms"), {2, 1, 2}, RunEnd::Finished, D{0s, 1s}, 2s},
        {"duplicate answer", {"-c", "1", "x"}, {frame_at(10ms, answer()), frame_at(20ms, answer())},
         line(kPeerText, "10.000ms"), {1, 1, 1}, RunEnd::Finished, D{0s}, 1s},
        {"foreign frames pass, the answer after them counts", {"-c", "1", "x"},
         {frame_at(1ms, arp(kOwn, 1, kPeer, kP, kOwn, kS)),                   // a request from the target
          frame_at(2ms, arp(kOwn, 2, kSecond, ip("192.0.2.8"), kOwn, kS)),     // a reply from another address
          frame_at(3ms, arp(kSecond, 2, kPeer, kP, kSecond, ip("192.0.2.9"))),  // to another host
          frame_at(4ms, arp(BROADCAST_MAC, 2, kPeer, kP, BROADCAST_MAC, kP)),  // gratuitous
          frame_at(5ms, cat({kOwnBytes, kPeerBytes, {0x08, 0x00}, std::vector<std::uint8_t>(28, 0x45)})),
          frame_at(50ms, answer())},
         line(kPeerText, "50.000ms"), {1, 1, 1}, RunEnd::Finished, D{0s}, 1s},
        {"damaged frames pass, the phase goes on", {"-c", "1", "x"},
         {frame_at(1ms, {}), frame_at(2ms, {0x52, 0x54}), frame_at(3ms, cut(answer(), 13)),
          frame_at(4ms, cut(answer(), 41)), frame_at(5ms, changed(answer(), 15, 6)),
          frame_at(6ms, changed(answer(), 19, 16)),
          frame_at(7ms, std::vector<std::uint8_t>(4096, 0xff))},
         "", {1, 0, 1}, RunEnd::Finished, D{0s}, 1s},
        {"-f stops at the first answer", {"-f", "-c", "3", "x"}, {frame_at(1300ms, answer())},
         line(kPeerText, "300.000ms"), {2, 1, 2}, RunEnd::Finished, D{0s, 1s}, 1300ms},
        {"-q counts without lines", {"-q", "-c", "2", "x"}, {frame_at(10ms, answer()), frame_at(1010ms, answer())}, "",
         {2, 2, 1}, RunEnd::Finished, D{0s, 1s}, 2s},
        {"-w 2: probes at 0, 1 and 2 s", {"-w", "2", "x"}, {}, "", {3, 0, 3}, RunEnd::Finished, D{0s, 1s, 2s}, 3s},
        {"-i 0 reads one waiting frame per cycle", {"-i", "0", "-c", "3", "x"},
         {frame_at(0s, answer()), frame_at(0s, answer()), frame_at(0s, answer())},
         line(kPeerText, "0.000ms") + line(kPeerText, "0.000ms") + line(kPeerText, "0.000ms"), {3, 3, 1},
         RunEnd::Finished, D{0s, 0s, 0s}, 0s},
    });
}

TEST(NeighLoop, FailuresAndCtrlC) {
    using D = Times;
    // Worked examples: a receive interrupted at 300 ms with no Ctrl-C sends the next probe at 350
    // ms, and the run ends at 1350 ms. Ctrl-C at 500 ms during a wait stops the run at 650 ms, 100
    // ms after the answer at 550 ms. Within that window the repeat from `kPeer` at 580 ms is not
    // printed, `kSecond` at 600 ms is printed as late, and the frame at 700 ms falls outside. On a
    // silent link, Ctrl-C at 0 s ends at 1100 ms.
    expect_cycles({
        // A failed receive waits out the cycle as a wait that ran out would,
        // however often it fails.
        {"a failed receive still lasts the interval", {"-c", "2", "x"}, {failure_at(300ms, ENETDOWN)}, "",
         {2, 0, 2}, RunEnd::Finished, D{0s, 1s}, 2s},
        {"a lasting failure keeps the probes an interval apart", {"-c", "3", "x"},
         {failure_at(0s, ENETDOWN), failure_at(1s, ENETDOWN), failure_at(2s, ENETDOWN)},
         "", {3, 0, 3}, RunEnd::Finished, D{0s, 1s, 2s}, 3s},
        {"an answer after the failed cycle counts", {"-c", "2", "x"},
         {failure_at(300ms, ENETDOWN), frame_at(1010ms, answer())}, line(kPeerText, "10.000ms"), {2, 1, 2},
         RunEnd::Finished, D{0s, 1s}, 2s},
        // Ctrl-C ends the pause after a failure within a step of it.
        {"Ctrl-C while a failed cycle waits", {"-c", "5", "-i", "10", "x"},
         {failure_at(300ms, ENETDOWN), ctrl_c_at(450ms)}, "", {1, 0, 1}, RunEnd::Interrupted, D{0s}, 600ms},
        // The watcher clears the flag while the wait goes on: the wait ends
        // as usual, then the late window takes answers for 100 ms more.
        {"Ctrl-C during a wait", {"-c", "5", "x"},
         {ctrl_c_at(500ms), frame_at(550ms, answer()), frame_at(580ms, answer()), frame_at(600ms, answer(kSecond)),
          frame_at(700ms, answer(kSecond))},
         line(kPeerText, "550.000ms") + line(kSecondText, "(late)"), {1, 2, 1}, RunEnd::Interrupted, D{0s}, 650ms},
        // The signal cuts the wait short on the loop's thread; the watcher
        // clears the flag 10 ms later, before one more probe could leave.
        {"Ctrl-C interrupts a wait", {"-c", "5", "x"},
         {failure_at(500ms, EINTR), ctrl_c_at(510ms), frame_at(550ms, answer())}, line(kPeerText, "(late)"),
         {1, 1, 1}, RunEnd::Interrupted, D{0s}, 610ms},
        {"Ctrl-C on a silent link: the wait ends first", {"-c", "5", "x"}, {ctrl_c_at(0s)}, "", {1, 0, 1},
         RunEnd::Interrupted, D{0s}, 1100ms},
        // An interrupted wait whose flag never clears: after the grace the
        // next probe leaves.
        {"an interrupted wait without Ctrl-C", {"-c", "2", "x"}, {failure_at(300ms, EINTR)}, "", {2, 0, 2},
         RunEnd::Finished, D{0s, 350ms}, 1350ms},
    });
}

// Probes leave at 0, 30, 60 and 90 s, and the answer is learned at 10 ms. The probes at 30 and 60
// s fall within 60 s of it and go unicast to `kPeer`. At 90 s, 89.99 s have passed, so the probe
// is broadcast again. That gives two broadcasts.
TEST(NeighLoop, ProbesGoToTheLearnedAddressWhileItIsFresh) {
    struct Case {
        const char* label;
        std::vector<std::string> args;
        std::vector<HardwareAddr> destinations;
        std::uint32_t broadcasts;
    };
    // One answer, 10 ms after the first probe; probes every 30 s.
    const std::vector<Case> cases = {
        {"learned for 60 s", {"-i", "30", "-c", "4", "x"}, {BROADCAST_MAC, kPeer, kPeer, BROADCAST_MAC}, 2},
        {"-b never learns", {"-b", "-i", "30", "-c", "4", "x"},
         {BROADCAST_MAC, BROADCAST_MAC, BROADCAST_MAC, BROADCAST_MAC}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto run = run_loop(c.args, {frame_at(10ms, answer())});
        ASSERT_EQ(run.sent.size(), c.destinations.size());
        for (std::size_t i = 0; i < run.sent.size(); ++i) {
            const auto& bytes = run.sent[i].bytes;
            // A probe frame is 42 bytes. Bytes 0–5 are the Ethernet destination and bytes 32–37
            // the target hardware field, and both must equal the chosen destination.
            ASSERT_EQ(bytes.size(), 42u);
            const HardwareAddr dst{bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5]};
            const HardwareAddr tha{bytes[32], bytes[33], bytes[34], bytes[35], bytes[36], bytes[37]};
            EXPECT_EQ(dst, c.destinations[i]) << "probe " << i;
            EXPECT_EQ(tha, c.destinations[i]) << "probe " << i;
        }
        EXPECT_EQ(run.counts.broadcasts, c.broadcasts);
    }
}

// Detection takes whatever the owner of the address sends, and it alone.
TEST(NeighLoop, DetectionEndsAtTheOwnersFirstFrame) {
    // Every case runs with `-D` and one probe. The run ends at the first frame from the address's
    // owner, so the elapsed time equals that frame's time, or the full 1 s cycle when nothing
    // counts. `success` is whether `run_succeeded` reports the address as free.
    struct Case {
        const char* label;
        std::deque<Event> script;
        std::string output;
        ProbeCounts counts;
        Clock::duration elapsed;
        bool success;
    };
    const auto defence = arp(BROADCAST_MAC, 2, kSecond, kP, BROADCAST_MAC, kP);
    const auto announcement = arp(BROADCAST_MAC, 1, kSecond, kP, kZeroHw, kP);
    const auto other_probe = arp(BROADCAST_MAC, 1, kPeer, kNone, BROADCAST_MAC, kP);
    const auto own_reflection = arp(BROADCAST_MAC, 2, kOwn, kP, BROADCAST_MAC, kP);
    const std::vector<Case> cases = {
        {"free",
         {frame_at(10ms, other_probe), frame_at(20ms, own_reflection),
          frame_at(30ms, arp(kOwn, 2, kPeer, ip("192.0.2.8"), kOwn, kNone)),
          frame_at(40ms, changed(defence, 15, 6))},
         "", {1, 0, 1}, 1s, true},
        {"the kernel's answer", {frame_at(5ms, answer(kPeer, kNone))}, line(kPeerText, "5.000ms"), {1, 1, 1}, 5ms,
         false},
        {"a broadcast defence", {frame_at(10ms, other_probe), frame_at(200ms, defence), frame_at(210ms, defence)},
         line(kSecondText, "200.000ms"), {1, 1, 1}, 200ms, false},
        {"an announcement", {frame_at(20ms, own_reflection), frame_at(300ms, announcement)},
         line(kSecondText, "300.000ms"), {1, 1, 1}, 300ms, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto run = run_loop({"-D", "x"}, c.script);
        EXPECT_EQ(run.output, c.output);
        EXPECT_EQ(run.counts, c.counts);
        EXPECT_EQ(run.end, RunEnd::Finished);
        EXPECT_EQ(run.elapsed, c.elapsed);
        // Under `-D`, any received frame from the owner makes the run fail.
        EXPECT_EQ(run_succeeded(parsed({"-D", "x"}), run.counts), c.success);
    }
}

// The owner announcing itself again and again during the late window is one
// owner: it never counts for more probes than were sent.
TEST(NeighLoop, DetectionCountsEachOwnerOncePerProbe) {
    // An interrupted wait and a Ctrl-C, both at 100 ms, open a 100 ms late window. Five
    // announcements from `kSecond` arrive at 110 to 150 ms, yet give one line and a received count
    // of 1, equal to the single probe sent.
    std::deque<Event> script = {failure_at(100ms, EINTR), ctrl_c_at(100ms)};
    for (int i = 0; i < 5; ++i)
        script.push_back(frame_at(110ms + i * 10ms, arp(BROADCAST_MAC, 1, kSecond, kP, kZeroHw, kP)));
    const auto run = run_loop({"-D", "x"}, script);
    EXPECT_EQ(run.output, line(kSecondText, "(late)"));
    EXPECT_EQ(run.counts, (ProbeCounts{1, 1, 1}));
    EXPECT_EQ(run.end, RunEnd::Interrupted);
}

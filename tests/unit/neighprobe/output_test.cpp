/*
 * Tests the four printers of the neighbour prober byte for byte. Hardware addresses are printed in
 * upper-case hex separated by colons. `to_millis` values are shown with three decimals: 1500 µs
 * gives 1.500 ms, and 2 s plus 3456789 ns rounds to 2003.457 ms.
 */
#include <gtest/gtest.h>

#include "neighprobe/output.hpp"
#include "platform/duration.hpp"

#include "fixture.hpp"

using namespace probekit::neighprobe;
using namespace neigh_test;
using probekit::test_support::capture;
using namespace std::chrono_literals;

TEST(NeighOutput, Lines) {
    EXPECT_EQ(capture([](std::FILE* f) { print_banner(f, ip("192.168.1.20"), ip("0.0.0.0"), "enp3s0"); }),
              "NEIGHPROBE 192.168.1.20 from 0.0.0.0 enp3s0\n");
    // Control characters in the device name are printed as backslash-x escapes rather than written
    // raw.
    EXPECT_EQ(capture([](std::FILE* f) { print_banner(f, ip("192.168.1.20"), ip("0.0.0.0"), "e\x1b]0;t\x07"); }),
              "NEIGHPROBE 192.168.1.20 from 0.0.0.0 e\\x1b]0;t\\x07\n");
    using probekit::platform::to_millis;
    EXPECT_EQ(capture([](std::FILE* f) { print_reply(f, ip("192.0.2.7"), kOwn, to_millis(1500us)); }),
              "Unicast reply from 192.0.2.7 [52:54:00:12:34:AB]  1.500ms\n");
    EXPECT_EQ(capture([](std::FILE* f) { print_reply(f, ip("192.0.2.7"), kOwn, to_millis(2s + 3456789ns)); }),
              "Unicast reply from 192.0.2.7 [52:54:00:12:34:AB]  2003.457ms\n");
    EXPECT_EQ(capture([](std::FILE* f) { print_late_reply(f, ip("192.0.2.7"), kOwn); }),
              "Unicast reply from 192.0.2.7 [52:54:00:12:34:AB]  (late)\n");
    // `ProbeCounts` is {sent, received, broadcasts}. A space follows "broadcast(s))" before the
    // newline.
    EXPECT_EQ(capture([](std::FILE* f) { print_summary(f, ProbeCounts{3, 4, 1}); }),
              "Sent 3 probes (1 broadcast(s)) \nReceived 4 response(s)\n");
}

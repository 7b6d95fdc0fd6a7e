/*
 * Checks the hop listing's text: how a hop's host is written from its address, zone and a reverse
 * lookup, and the exact columns of each line form. Each print call writes to a captured stream
 * whose whole text is compared, so padding, widths and rounding are fixed byte for byte.
 */
#include "hopscan/output.hpp"

#include <gtest/gtest.h>

#include <string>

#include "test_support.hpp"

using namespace probekit::hopscan;
using probekit::platform::IpAddr;
using probekit::test_support::capture;

namespace {

// Dereferences the parse result without checking, so it takes only literals that parse.
IpAddr ip(const char* text) { return *IpAddr::parse(text); }

// Resolves only the names in its table; everything else has no name.
ReverseLookup names(std::vector<std::pair<std::string, std::string>> table) {
    return [table](const std::string& text) -> probekit::platform::Result<std::string> {
        for (const auto& [addr, name] : table)
            if (addr == text) return name;
        return text;
    };
}

// Sixty characters, more than the 53-column host field, to show that a long name is neither cut
// nor padded.
const std::string kLong(60, 'n');

}  // namespace

TEST(HopOutput, HostText) {
    struct Case {
        bool both, no_dns;
        const char* address;
        const char* zone;
        std::string text;
    };
    // The fe80::2 entry resolving with zone a0 shows that the lookup is asked for the bare
    // address, and that the name then replaces the zoned text.
    const auto lookup = names({{"192.0.2.1", "r1.test"}, {"fe80::2", "ll.test"}, {"192.0.2.9", kLong}});
    // With both set, the name comes first and the bare address follows in parentheses; no_dns puts
    // the address where the name goes. The zone follows % for fe80:: here but not for fd00:1::1,
    // an empty zone adds nothing, and a control byte in the zone is escaped.
    const Case cases[] = {
        {false, false, "192.0.2.1", "", "r1.test"},
        {false, true, "192.0.2.1", "", "192.0.2.1"},
        {true, false, "192.0.2.1", "", "r1.test (192.0.2.1)"},
        {true, true, "192.0.2.1", "", "192.0.2.1 (192.0.2.1)"},
        {false, false, "192.0.2.7", "", "192.0.2.7"},
        {false, false, "fe80::1", "a0", "fe80::1%a0"},
        {false, true, "fe80::2", "a0", "fe80::2%a0"},
        {false, false, "fe80::2", "a0", "ll.test"},
        {true, true, "fe80::1", "a0", "fe80::1%a0 (fe80::1)"},
        {false, false, "fe80::1", "", "fe80::1"},      // no interface to name
        {false, false, "fe80::1", "a\x1b[2J", "fe80::1%a\\x1b[2J"},
        {false, false, "fd00:1::1", "a0", "fd00:1::1"},
        {false, false, "192.0.2.9", "", kLong},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hop_host_text(c.both, c.no_dns, ip(c.address), c.zone, lookup), c.text) << c.address;
}

TEST(HopOutput, FailedLookupKeepsAddress) {
    const ReverseLookup failing = [](const std::string&) -> probekit::platform::Result<std::string> {
        return probekit::platform::fail("lookup failed");
    };
    // A failed lookup reads like a miss: the zoned address stands as the name.
    EXPECT_EQ(hop_host_text(true, false, ip("fe80::5"), "b0", failing), "fe80::5%b0 (fe80::5)");
}

TEST(HopOutput, LineForms) {
    const std::string pad53 = std::string(53 - 9, ' ');
    struct Case {
        std::function<void(std::FILE*)> print;
        std::string text;
    };
    // Round trips take a separating space, eight columns and three decimals: 1.2344 prints as
    // 1.234 after four spaces, and 12345.6789 overflows to 12345.679. Here local_ending with 90
    // and 1500 gives pmtu 1500, 13 gives !A, 101 gives !N, 113 gives !H and 111 gives nothing.
    const std::vector<Case> cases = {
        {[](std::FILE* o) { print_hop_prefix(o, 1, "192.0.2.1"); print_round_trip(o, 1.2344); },
         " 1:  192.0.2.1" + pad53 + "    1.234ms\n"},
        {[](std::FILE* o) { print_hop_prefix(o, 100, "192.0.2.1"); print_reached(o, 12345.6789); },
         "100:  192.0.2.1" + pad53 + " 12345.679ms reached\n"},
        {[](std::FILE* o) { print_hop_prefix(o, 12, kLong); print_unreachable(o, 0.0); },
         "12:  " + kLong + "    0.000ms !H\n"},
        {[](std::FILE* o) { print_open_round_trip(o, 3.5); print_asymmetry(o, 6); std::fputs("\n", o); },
         "   3.500ms asymm  6\n"},
        {[](std::FILE* o) { print_asymmetry(o, 127); }, " asymm 127"},
        {[](std::FILE* o) { print_no_reply(o, 3); }, " 3:  no reply\n"},
        {[](std::FILE* o) { print_no_reply(o, 255); }, "255:  no reply\n"},
        {[](std::FILE* o) { print_too_many_hops(o); }, "     Too many hops: pmtu 1500\n"},
        {[](std::FILE* o) { print_interrupt(o); }, "\n"},
        {[](std::FILE* o) { print_local_error(o, 1, 0.0421, local_ending(90, 1500)); },
         " 1?: [LOCALHOST]                         0.042ms pmtu 1500\n"},
        {[](std::FILE* o) { print_local_error(o, 2, 1.0, local_ending(13, 0)); },
         " 2?: [LOCALHOST]                         1.000ms !A\n"},
        {[](std::FILE* o) { print_local_error(o, 2, 1.0, local_ending(101, 0)); },
         " 2?: [LOCALHOST]                         1.000ms !N\n"},
        {[](std::FILE* o) { print_local_error(o, 2, 1.0, local_ending(113, 0)); },
         " 2?: [LOCALHOST]                         1.000ms !H\n"},
        {[](std::FILE* o) { print_local_error(o, 2, 1.0, local_ending(111, 7)); },
         " 2?: [LOCALHOST]                         1.000ms \n"},
        {[](std::FILE* o) { print_local_unreachable(o, 4, 2.25); },
         " 4:  localhost.localdomain" + std::string(53 - 21, ' ') + "    2.250ms !H\n"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(capture(cases[i].print), cases[i].text) << i;
}

TEST(HopOutput, ResumeLine) {
    struct Case {
        std::optional<std::int32_t> length;
        std::uint8_t to, back;
        std::string text;
    };
    // No length prints 1500, -1 prints as the unsigned 32-bit 4294967295, and hops and back each
    // appear only when nonzero.
    const Case cases[] = {
        {std::nullopt, 0, 0, "     Resume: pmtu 1500\n"},
        {std::nullopt, 7, 7, "     Resume: pmtu 1500 hops 7 back 7\n"},
        {1400, 3, 0, "     Resume: pmtu 1400 hops 3\n"},
        {1400, 0, 2, "     Resume: pmtu 1400 back 2\n"},
        {-1, 1, 1, "     Resume: pmtu 4294967295 hops 1 back 1\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(capture([&](std::FILE* o) { print_resume(o, c.length, c.to, c.back); }), c.text);
}

TEST(HopOutput, PrefixUsesTheHopAndNoDns) {
    // The 19-character host text leaves 34 spaces, and the line stops at the separating space with
    // no round trip.
    EXPECT_EQ(capture([&](std::FILE* o) { print_probe_result_safe(o, true, true, 5, ip("10.0.0.1")); }),
              " 5:  10.0.0.1 (10.0.0.1)" + std::string(53 - 19, ' ') + " ");
}

/*
 * Tests the time-of-day conversion and the bytes of the two requests skewmeter sends: an ICMP
 * timestamp request, and an echo request carrying an IP timestamp option. The builders take a
 * clock callback, here at_one_am, so the originate time in each packet is fixed at 3,600,000 ms
 * and can be compared byte for byte. Checksums are checked by summing each part back to zero
 * rather than against fixed values.
 */
#include "skewmeter/probe.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/checksum.hpp"

using namespace probekit::skewmeter;
using probekit::platform::internet_checksum;
using probekit::platform::Ipv4Addr;
using ByteVec = std::vector<std::uint8_t>;

namespace {

const Ipv4Addr SRC{{10, 0, 1, 2}};
const Ipv4Addr DST{{10, 0, 2, 2}};

// Milliseconds since midnight at 01:00:00, that is 60 * 60 * 1000.
std::uint32_t at_one_am() {
    return 3'600'000;
}

}  // namespace

TEST(MsOfDay, WrapsAtMidnightAndTruncates) {
    using std::chrono::nanoseconds;
    using std::chrono::system_clock;
    // Each case gives nanoseconds since the epoch and the expected millisecond of the day. Values
    // wrap every 86,400,000 ms and are truncated, so 20,000 whole days plus 1.5 ms give 1, and −5
    // ns gives 0.
    const struct {
        std::int64_t ns;
        std::uint32_t ms;
    } cases[] = {
        {0, 0},
        {999'999, 0},
        {3'600'000'999'999, 3'600'000},
        {86'399'999'000'000, 86'399'999},
        {86'400'000'000'000, 0},
        {20'000LL * 86'400'000'000'000 + 1'500'000, 1},
        {-5, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ms_of_day(std::chrono::duration_cast<system_clock::duration>(nanoseconds(c.ns))), c.ms) << c.ns;
    // For the real clock only the range can be checked.
    EXPECT_LT(ms_since_midnight(), 86'400'000u);
}

TEST(Requests, IcmpTimestampRequestBytes) {
    // Identifier 0x1234 and sequence 7 land at ICMP bytes 4 to 7. The checksum bytes are copied
    // from pkt itself and verified by the sum below.
    const ByteVec pkt = build_icmp_timestamp_packet(SRC, DST, 0x1234, 7, at_one_am);
    // clang-format off
    const ByteVec expected = {
        0x45, 0, 0, 40, 0, 0, 0, 0, 64, 1, 0, 0, 10, 0, 1, 2, 10, 0, 2, 2,  // checksum left to the kernel
        13, 0, pkt[22], pkt[23], 0x12, 0x34, 0, 7, 0x00, 0x36, 0xEE, 0x80,   // originate 3,600,000
        0, 0, 0, 0, 0, 0, 0, 0,
    };
    // clang-format on
    EXPECT_EQ(pkt, expected);
    EXPECT_EQ(internet_checksum(Bytes(pkt).subspan(20)), 0);  // sums to 0xffff with the field
}

TEST(Requests, IpTimestampRequestBytesBothSizes) {
    for (bool three : {false, true}) {
        SCOPED_TRACE(three);
        // three=false asks for a 36-byte option and three=true for a 28-byte one. The IP header is
        // 56 bytes either way, and the ICMP part is 8 head bytes plus 12 or 4 zero bytes, so both
        // packets come to length + 40.
        const ByteVec pkt = build_ip_timestamp_packet(SRC, DST, 0x1234, 7, three, at_one_am);
        const std::uint8_t length = three ? 28 : 36;
        ASSERT_EQ(pkt.size(), length + 40u);
        const ByteVec header = {0x4E, 0, 0, static_cast<std::uint8_t>(length + 40), 0, 0, 0, 0, 64, 1};
        EXPECT_EQ(ByteVec(pkt.begin(), pkt.begin() + 10), header);
        // Unlike the ICMP timestamp request, this header's checksum is filled in, so its first 56
        // bytes sum to zero.
        EXPECT_EQ(internet_checksum(Bytes(pkt).first(56)), 0);
        // clang-format off
        ByteVec option = {0x44, length, 13, 0x03,
                          10, 0, 1, 2, 0x00, 0x36, 0xEE, 0x80,
                          10, 0, 2, 2, 0, 0, 0, 0,
                          10, 0, 1, 2, 0, 0, 0, 0};
        // clang-format on
        option.resize(36, 0);  // entry 4 or end-of-list bytes: zero either way
        // Pointer 13 means the first entry is already used: it holds the source and the originate
        // time. The later entries name the destination and then the source again, with zero times.
        EXPECT_EQ(ByteVec(pkt.begin() + 20, pkt.begin() + 56), option);
        EXPECT_EQ(ByteVec(pkt.begin() + 12, pkt.begin() + 20), (ByteVec{10, 0, 1, 2, 10, 0, 2, 2}));
        const ByteVec icmp_head = {8, 0, pkt[58], pkt[59], 0x12, 0x34, 0, 7};
        EXPECT_EQ(ByteVec(pkt.begin() + 56, pkt.begin() + 64), icmp_head);
        // The echo request carries nothing after its 8-byte head except these zero bytes.
        EXPECT_EQ(ByteVec(pkt.begin() + 64, pkt.end()), ByteVec(three ? 4 : 12, 0));
        EXPECT_EQ(internet_checksum(Bytes(pkt).subspan(56)), 0);
    }
}

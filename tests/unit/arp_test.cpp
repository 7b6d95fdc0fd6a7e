/*
 * Builds an ARP reply frame from chosen fields and checks every byte against a hand-laid 42-byte
 * Ethernet frame. It then parses an exact-size copy back, requires every field to round-trip, and
 * requires a frame one byte short to be rejected.
 */
#include "platform/arp.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace probekit::platform;

TEST(ArpFrame, BuildThenReadBack) {
    ArpFrameFields f;
    f.destination = {1, 2, 3, 4, 5, 6};
    f.source = {7, 8, 9, 10, 11, 12};
    f.operation = ARP_OP_REPLY;
    f.sender_hw = {13, 14, 15, 16, 17, 18};
    f.sender_ip = Ipv4Addr{{192, 0, 2, 1}};
    f.target_hw = {19, 20, 21, 22, 23, 24};
    f.target_ip = Ipv4Addr{{198, 51, 100, 2}};
    const ArpFrame frame = build_arp_frame(f);
    // Fourteen header bytes (destination, source, EtherType 0x0806), then the 28-byte ARP body:
    // hardware type 1, protocol 0x0800, lengths 6 and 4, operation 2, then the sender and target
    // pairs.
    const std::vector<std::uint8_t> expected = {1,  2,  3,  4,  5,  6,  7,  8,  9,   10,  11, 12, 0x08, 0x06,
                                                0,  1,  8,  0,  6,  4,  0,  2,  13,  14,  15, 16, 17,   18,
                                                192, 0, 2,  1,  19, 20, 21, 22, 23,  24,  198, 51, 100,  2};
    EXPECT_EQ(std::vector<std::uint8_t>(frame.begin(), frame.end()), expected);

    // Exact-size heap copy: the sanitizer catches a read past the frame.
    auto copy = std::make_unique<std::uint8_t[]>(frame.size());
    std::copy(frame.begin(), frame.end(), copy.get());
    auto view = ArpView::parse({copy.get(), frame.size()});
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->operation(), ARP_OP_REPLY);
    EXPECT_EQ(view->sender_hw(), f.sender_hw);
    EXPECT_EQ(view->sender_ip(), f.sender_ip);
    EXPECT_EQ(view->target_hw(), f.target_hw);
    EXPECT_EQ(view->target_ip(), f.target_ip);
    EXPECT_FALSE(ArpView::parse({copy.get(), frame.size() - 1}).has_value());
}

/*
 * Builds Ethernet ARP frames from field structs and reads them back through ArpView. The tests
 * check the exact wire bytes, the refusal of a frame one byte short, and which header fields
 * decide is_ipv4_over_ethernet. Each parse works on the bytes held in an Exact wrapper made from
 * the built frame.
 */
#include "platform/arp.hpp"

#include <gtest/gtest.h>

#include <span>
#include <vector>

#include "test_support.hpp"

using namespace probekit::platform;
using probekit::test_support::Exact;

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
    // The 42 expected bytes are the 14-byte Ethernet header (destination, source, EtherType
    // 0x0806) followed by the 28-byte ARP body. That body holds hardware type 1, protocol type
    // 0x0800, lengths 6 and 4, operation 2 and then the four addresses, with multi-byte fields
    // big-endian.
    const std::vector<std::uint8_t> expected = {1,  2,  3,  4,  5,  6,  7,  8,  9,   10,  11, 12, 0x08, 0x06,
                                                0,  1,  8,  0,  6,  4,  0,  2,  13,  14,  15, 16, 17,   18,
                                                192, 0, 2,  1,  19, 20, 21, 22, 23,  24,  198, 51, 100,  2};
    EXPECT_EQ(std::vector<std::uint8_t>(frame.begin(), frame.end()), expected);

    const Exact copy(frame);
    auto view = ArpView::parse(copy.span());
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->operation(), ARP_OP_REPLY);
    EXPECT_EQ(view->sender_hw(), f.sender_hw);
    EXPECT_EQ(view->sender_ip(), f.sender_ip);
    EXPECT_EQ(view->target_hw(), f.target_hw);
    EXPECT_EQ(view->target_ip(), f.target_ip);
    // A copy one byte shorter than the full 42 must be refused, so the parser needs the whole
    // frame.
    const Exact short_copy(std::span<const std::uint8_t>(frame).first(frame.size() - 1));
    EXPECT_FALSE(ArpView::parse(short_copy.span()).has_value());
}

TEST(ArpView, IsIpv4OverEthernetOnlyWithAllFourFields) {
    const ArpFrame frame = build_arp_frame({});
    struct Case {
        const char* label;
        std::size_t at;
        std::uint8_t value;
        bool ipv4_over_ethernet;
    };
    // Offsets are into the full frame: 15 and 17 are the low bytes of the hardware and protocol
    // types, which start at 14 and 16, and 18 and 19 are the two lengths. An offset of 0 means the
    // frame is left as built, so the first case checks the default frame itself.
    const Case cases[] = {
        {"as built", 0, 0, true},
        {"hardware type 6", 15, 6, false},
        {"protocol type 0x0801", 17, 1, false},
        {"hardware length 8", 18, 8, false},
        {"protocol length 16", 19, 16, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ArpFrame changed = frame;
        if (c.at != 0) changed[c.at] = c.value;
        const Exact bytes(changed);
        auto view = ArpView::parse(bytes.span());
        ASSERT_TRUE(view.has_value());
        EXPECT_EQ(view->is_ipv4_over_ethernet(), c.ipv4_over_ethernet);
    }
    // The default fields already give the Ethernet hardware type and the IPv4 protocol type, so
    // only the destination is set here, to check that it lands in the Ethernet header.
    ArpFrameFields f;
    f.destination = {1, 2, 3, 4, 5, 6};
    const ArpFrame addressed = build_arp_frame(f);
    const Exact bytes(addressed);
    auto view = ArpView::parse(bytes.span());
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->ethernet_destination(), f.destination);
    EXPECT_EQ(view->hardware_type(), ARP_HARDWARE_ETHERNET);
    EXPECT_EQ(view->protocol_type(), ETHERTYPE_IPV4);
}

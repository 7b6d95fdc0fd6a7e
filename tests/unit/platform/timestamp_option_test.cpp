/*
 * Builds IPv4 timestamp option areas with timestamp_option and prespecified_timestamp_option and
 * checks their exact bytes, then reads areas back through Ipv4TimestampOption::parse. The parse
 * cases show that the view needs only the four header bytes. It takes its data from whatever
 * follows those bytes, not from the stated length.
 */
#include "platform/timestamp_option.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "test_support.hpp"

namespace {

using namespace probekit::platform;
using probekit::test_support::Exact;
using ByteVec = std::vector<std::uint8_t>;

TEST(TimestampOption, EmptyAreaForEachFlag) {
    struct Case {
        std::uint8_t flag, length;
    };
    // Flag 0 states the full length 40, while flags 1 and 3 state 36, yet each area is 40 bytes
    // long. The four bytes past a length of 36 stay zero, and data() still reports all 36 bytes
    // after the header.
    for (auto [flag, length] : {Case{0, 40}, Case{1, 36}, Case{3, 36}}) {
        ByteVec expected(40, 0);
        expected[0] = 0x44;
        expected[1] = length;
        expected[2] = 0x05;
        expected[3] = flag;
        const ByteVec area = timestamp_option(flag, length);
        EXPECT_EQ(area, expected) << int(flag);
        // What we build, our own view reads back.
        const Exact bytes(area);
        auto view = Ipv4TimestampOption::parse(bytes.span());
        ASSERT_TRUE(view.has_value());
        EXPECT_EQ(view->length(), length);
        EXPECT_EQ(view->pointer(), 5);
        EXPECT_EQ(view->flag(), flag);
        EXPECT_EQ(view->overflow(), 0);
        EXPECT_EQ(view->data().size(), 36u);
    }
}

TEST(TimestampOption, PrespecifiedEntriesAndPointer) {
    const std::array<TimestampEntry, 3> entries{{{Ipv4Addr{{192, 0, 2, 1}}, 0x01020304},
                                                 {Ipv4Addr{{198, 51, 100, 2}}, 0},
                                                 {Ipv4Addr{{192, 0, 2, 1}}, 0}}};
    struct Case {
        std::size_t count, filled;
        std::uint8_t pointer;
    };
    // The pointer is 5 plus 8 per filled entry, so one filled entry gives 13 and two give 21. With
    // one entry filled out of one, 13 points past the option's length of 12.
    for (auto [count, filled, pointer] : {Case{3, 0, 5}, Case{3, 1, 13}, Case{2, 2, 21}, Case{1, 1, 13}}) {
        SCOPED_TRACE(testing::Message() << count << " entries, " << filled << " filled");
        const ByteVec option = prespecified_timestamp_option(std::span(entries).first(count), filled);
        ByteVec expected = {0x44, static_cast<std::uint8_t>(4 + 8 * count), pointer, 0x03};
        const ByteVec rows[] = {{192, 0, 2, 1, 1, 2, 3, 4}, {198, 51, 100, 2, 0, 0, 0, 0}, {192, 0, 2, 1, 0, 0, 0, 0}};
        for (std::size_t i = 0; i < count; ++i) expected.insert(expected.end(), rows[i].begin(), rows[i].end());
        EXPECT_EQ(option, expected);
    }
}

TEST(TimestampOption, ViewNeedsTheFourHeaderBytesOnly) {
    struct Case {
        ByteVec bytes;
        bool parses;
        std::uint8_t overflow, flag;
        std::size_t data;
    };
    // The fourth byte splits into overflow in the high nibble and flag in the low nibble: 0x31
    // gives 3 and 1, and 0xf3 gives 15 and 3. Anything shorter than four bytes does not parse.
    const Case cases[] = {
        {{}, false, 0, 0, 0},
        {{0x44, 12, 5}, false, 0, 0, 0},
        {{0x44, 12, 5, 0x31}, true, 3, 1, 0},
        // The data runs to the end of what is there, whatever the length says.
        {{0x44, 4, 5, 0xf3, 9, 9}, true, 15, 3, 2},
    };
    for (const auto& c : cases) {
        const Exact bytes(c.bytes);
        auto view = Ipv4TimestampOption::parse(bytes.span());
        ASSERT_EQ(view.has_value(), c.parses) << c.bytes.size();
        if (!view) continue;
        EXPECT_EQ(view->overflow(), c.overflow);
        EXPECT_EQ(view->flag(), c.flag);
        EXPECT_EQ(view->data().size(), c.data);
    }
}

}  // namespace

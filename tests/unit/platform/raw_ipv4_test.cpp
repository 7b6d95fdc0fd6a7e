#include "platform/raw_ipv4.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <chrono>

#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using probekit::platform::RawIpv4Channel;

timeval receive_timeout(int fd) {
    timeval tv{};
    socklen_t length = sizeof tv;
    EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &length), 0);
    return tv;
}

// A wait leaves the socket's own time limit as it found it, and has nothing
// to say about it. Nothing is sent.
TEST(RawIpv4Channel, WaitPutsTheOwnLimitBack) {
    auto channel = RawIpv4Channel::open(IPPROTO_ICMP);
    if (!channel) {
        if (channel.error().permission_denied()) PROBEKIT_CANNOT_RUN("raw sockets need CAP_NET_RAW");
        FAIL() << channel.error().message();
    }
    const timeval own{7, 250000};
    ASSERT_EQ(::setsockopt(channel->fd(), SOL_SOCKET, SO_RCVTIMEO, &own, sizeof own), 0);
    // The kernel keeps the limit in its own ticks; compare with what it reads back.
    const timeval before = receive_timeout(channel->fd());
    ASSERT_EQ(before.tv_sec, own.tv_sec);
    std::array<std::uint8_t, 1500> buf{};

    // A short wait: whatever ICMP the host sees may arrive meanwhile, but a
    // wait always ends without a notice and with the own limit back.
    for (int i = 0; i < 3; ++i) {
        auto waited = channel->receive_within(buf, 1ms);
        ASSERT_TRUE(waited.datagram.has_value()) << waited.datagram.error().message();
        EXPECT_FALSE(waited.notice.has_value());
        const timeval back = receive_timeout(channel->fd());
        EXPECT_EQ(back.tv_sec, before.tv_sec);
        EXPECT_EQ(back.tv_usec, before.tv_usec);
    }
}

}  // namespace

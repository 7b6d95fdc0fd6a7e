// Baseline for the echo benchmark: the kernel round trip of a minimal raw-socket
// echo loop, paced like pkecho's normal loop so both see the same idle gaps.
//
//   raw_echo_loop 4|6 ADDRESS COUNT PAUSE_MS
//
// Prints one round trip in milliseconds per line; a lost reply prints "lost".
#include <arpa/inet.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// Internet checksum: big-endian 16-bit words are summed, an odd last byte counts as the high byte
// of a word, carries are folded back in, and the result is complemented. For example, a sum of
// 0x12345 folds to 0x2346 and returns 0xdcb9.
std::uint16_t checksum(const std::uint8_t* data, std::size_t len) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < len; i += 2) sum += (data[i] << 8) | data[i + 1];
    if (len % 2) sum += data[len - 1] << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

void put16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value & 0xff);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s 4|6 ADDRESS COUNT PAUSE_MS\n", argv[0]);
        return 2;
    }
    // Any first argument other than "6" selects IPv4.
    const bool v6 = std::strcmp(argv[1], "6") == 0;
    const int count = std::atoi(argv[3]);
    const auto pause = std::chrono::milliseconds(std::atoi(argv[4]));

    sockaddr_storage peer{};
    socklen_t peer_len;
    if (v6) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&peer);
        sin6->sin6_family = AF_INET6;
        if (inet_pton(AF_INET6, argv[2], &sin6->sin6_addr) != 1) return 2;
        peer_len = sizeof *sin6;
    } else {
        auto* sin = reinterpret_cast<sockaddr_in*>(&peer);
        sin->sin_family = AF_INET;
        if (inet_pton(AF_INET, argv[2], &sin->sin_addr) != 1) return 2;
        peer_len = sizeof *sin;
    }

    int fd = v6 ? socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6) : socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (fd < 0) {
        std::perror("socket");
        return 1;
    }
    // The one-second receive time-out makes recv fail when no packet comes, which ends the wait
    // below and prints "lost".
    timeval tv{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    // The process ID truncated to 16 bits tags the requests, so replies to other programs' pings
    // can be told apart.
    const std::uint16_t ident = static_cast<std::uint16_t>(getpid());
    std::uint8_t packet[64]{};
    std::uint8_t buf[1024];
    for (int seq = 1; seq <= count; ++seq) {
        packet[0] = v6 ? 128 : 8;
        // The checksum field is zeroed before the sum is taken, since the sum covers the field
        // itself. Byte 0 is the echo request type of the chosen family.
        packet[2] = packet[3] = 0;
        put16(packet + 4, ident);
        put16(packet + 6, static_cast<std::uint16_t>(seq));
        // Payload bytes 8 to 63 hold the values 16 to 71.
        for (int i = 8; i < 64; ++i) packet[i] = static_cast<std::uint8_t>(i + 8);
        // Only IPv4 is checksummed here; for a raw ICMPv6 socket the kernel fills in the checksum,
        // which covers a pseudo-header holding both addresses.
        if (!v6) {
            put16(packet + 2, checksum(packet, sizeof packet));
        }

        const auto sent = std::chrono::steady_clock::now();
        if (sendto(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&peer), peer_len) < 0) {
            std::perror("sendto");
            return 1;
        }
        bool got = false;
        for (;;) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            const auto now = std::chrono::steady_clock::now();
            if (n < 0) break;
            const std::uint8_t* icmp = buf;
            ssize_t len = n;
            // An IPv4 raw socket hands over the IP header as well, whose length is the low nibble
            // of its first byte in 32-bit words (0x45 gives 20). An IPv6 raw socket delivers the
            // ICMPv6 message alone.
            if (!v6) {
                std::size_t ihl = (buf[0] & 0x0f) * 4u;
                if (static_cast<std::size_t>(n) < ihl + 8) continue;
                icmp = buf + ihl;
                len = n - static_cast<ssize_t>(ihl);
            }
            if (len < 8 || icmp[0] != (v6 ? 129 : 0)) continue;
            // The raw socket receives every ICMP message for the host, so only an echo reply with
            // this process's identifier and the current sequence counts. seq & 0xffff matches the
            // truncation put16 applied.
            if (((icmp[4] << 8) | icmp[5]) != ident || ((icmp[6] << 8) | icmp[7]) != (seq & 0xffff)) continue;
            std::printf("%.6f\n", std::chrono::duration<double, std::milli>(now - sent).count());
            got = true;
            break;
        }
        if (!got) std::printf("lost\n");
        // The pause follows each reply or loss, so one cycle lasts the round trip plus the pause.
        std::this_thread::sleep_for(pause);
    }
    close(fd);
    return 0;
}

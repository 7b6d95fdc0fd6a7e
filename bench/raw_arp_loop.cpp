// Minimal ARP round-trip loop over a packet socket, the baseline of
// neigh_rtt.py: one request per cycle (broadcast first, then to the
// learned address), the time from the send to the reply in milliseconds on
// one line each, or "lost".
//
// Usage: raw_arp_loop IFNAME TARGET COUNT CYCLE_MS
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: raw_arp_loop IFNAME TARGET COUNT CYCLE_MS\n");
        return 2;
    }
    const char* ifname = argv[1];
    in_addr target{};
    if (inet_pton(AF_INET, argv[2], &target) != 1) return 2;
    const int count = std::atoi(argv[3]);
    // COUNT and CYCLE_MS go through atoi, so text that is not a number reads as 0. A count of 0 or
    // less sends nothing, and a cycle of 0 sends back to back.
    const auto cycle = std::chrono::milliseconds(std::atoi(argv[4]));

    int fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ARP));
    if (fd < 0) return perror("socket"), 1;
    ifreq ifr{};
    // Copying at most IFNAMSIZ-1 bytes into the zeroed ifreq keeps the name terminated even when
    // IFNAME is longer.
    std::strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFHWADDR, &ifr) < 0) return perror("SIOCGIFHWADDR"), 1;
    unsigned char own[6];
    std::memcpy(own, ifr.ifr_hwaddr.sa_data, 6);
    // The same ifreq is reused, and this call overwrites the union that held the hardware address,
    // which is why that address was copied into own first.
    if (ioctl(fd, SIOCGIFADDR, &ifr) < 0) return perror("SIOCGIFADDR"), 1;
    in_addr self = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr)->sin_addr;
    const int index = static_cast<int>(if_nametoindex(ifname));
    sockaddr_ll local{};
    local.sll_family = AF_PACKET;
    local.sll_protocol = htons(ETH_P_ARP);
    local.sll_ifindex = index;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) return perror("bind"), 1;

    unsigned char dest[6];
    // All-ones is the Ethernet broadcast address. It serves as the frame's destination and as the
    // request's target hardware field until a reply supplies the target's own address.
    std::memset(dest, 0xff, 6);
    using Clock = std::chrono::steady_clock;
    auto next = Clock::now();
    for (int i = 0; i < count; ++i) {
        unsigned char f[42];
        std::memcpy(f, dest, 6);
        std::memcpy(f + 6, own, 6);
        const unsigned char head[] = {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01};
        std::memcpy(f + 12, head, sizeof head);
        // The request's sender fields carry the interface's own hardware and IPv4 addresses;
        // offsets 32 and 38 take dest and the address asked for.
        std::memcpy(f + 22, own, 6);
        std::memcpy(f + 28, &self, 4);
        std::memcpy(f + 32, dest, 6);
        std::memcpy(f + 38, &target, 4);
        if (send(fd, f, sizeof f, 0) < 0) return perror("send"), 1;
        const auto sent = Clock::now();
        const auto end = sent + std::chrono::seconds(1);
        bool got = false;
        while (!got) {
            // The time left is truncated to whole milliseconds. Once it drops below zero, or poll
            // times out or fails, the cycle counts as lost.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left < 0) break;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
            unsigned char buf[4096];
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            const auto at = Clock::now();
            // Other ARP traffic on the link arrives here too. A frame counts only if bytes 20 and
            // 21 read 0 and 2 and the address at offset 28, the slot the request fills with the
            // local address, is the target.
            if (n >= 42 && buf[20] == 0 && buf[21] == 2 && std::memcmp(buf + 28, &target, 4) == 0) {
                std::printf("%.6f\n", std::chrono::duration<double, std::milli>(at - sent).count());
                // The reply's sender hardware address becomes dest, so every later request goes
                // unicast to it.
                std::memcpy(dest, buf + 22, 6);
                got = true;
            }
        }
        if (!got) std::printf("lost\n");
        std::fflush(stdout);
        // Cycles keep a fixed schedule from the first send: next advances by one cycle however
        // long the reply took, and sleep_until returns at once when the schedule has fallen
        // behind.
        next += cycle;
        std::this_thread::sleep_until(next);
    }
    close(fd);
    return 0;
}

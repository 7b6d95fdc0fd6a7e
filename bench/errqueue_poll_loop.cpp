// The reference for pkhops' silent reply wait: an IPv6 UDP socket's error
// queue read every millisecond for five seconds, as a plain loop does it.
// Prints the share of one core it used (scheduler time on a CPU / wall time).
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

int main() {
    const int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0) return 1;
    char data[1500], control[512], name[128];
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
        iovec iov{data, sizeof data};
        msghdr msg{};
        msg.msg_name = name;
        msg.msg_namelen = sizeof name;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::ifstream stat("/proc/self/schedstat");
    long long on_cpu_ns = 0;
    stat >> on_cpu_ns;
    std::printf("%.6f\n", static_cast<double>(on_cpu_ns) / 1e9 / wall);
    return 0;
}

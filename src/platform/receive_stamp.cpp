#include "platform/receive_stamp.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <thread>

namespace probekit::platform {

namespace {

using Bytes = std::span<const std::uint8_t>;

Result<void> enable_receive_stamp_option(Socket& socket) { return socket.set_int(SOL_SOCKET, SO_TIMESTAMPNS, 1); }

// Host-order fields of the kernel's own structures; the control data comes
// from this host's kernel, so its layout and byte order are native.
std::uint32_t native_u32(Bytes b, std::size_t off) {
    std::uint32_t v;
    std::memcpy(&v, b.data() + off, sizeof v);
    return v;
}
std::size_t native_word(Bytes b, std::size_t off) {
    std::size_t v;
    std::memcpy(&v, b.data() + off, sizeof v);
    return v;
}

constexpr std::size_t kHeaderLength = sizeof(cmsghdr);  // length, level, type
constexpr std::size_t kAlign = sizeof(std::size_t);
constexpr std::size_t align_up(std::size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

}  // namespace

std::vector<ControlMessage> control_messages(Bytes control) {
    std::vector<ControlMessage> out;
    std::size_t pos = 0;
    while (pos + kHeaderLength <= control.size()) {
        const std::size_t length = native_word(control, pos);
        if (length < kHeaderLength) break;
        if (length > control.size() - pos) break;  // cut short by the buffer
        const int level = static_cast<int>(native_u32(control, pos + sizeof(std::size_t)));
        const int type = static_cast<int>(native_u32(control, pos + sizeof(std::size_t) + 4));
        out.push_back({level, type, control.subspan(pos + kHeaderLength, length - kHeaderLength)});
        const std::size_t step = align_up(length);
        if (step > control.size() - pos) break;
        pos += step;
    }
    return out;
}

std::optional<std::chrono::nanoseconds> realtime_stamp(Bytes data) {
    if (data.size() < sizeof(timespec)) return std::nullopt;
    timespec ts;
    std::memcpy(&ts, data.data(), sizeof ts);
    // A stamp past what nanoseconds hold (year 2262) is no stamp.
    constexpr auto kMaxSeconds = std::chrono::nanoseconds::max().count() / 1000000000 - 1;
    if (ts.tv_sec < 0 || ts.tv_sec > kMaxSeconds || ts.tv_nsec < 0 || ts.tv_nsec >= 1000000000) return std::nullopt;
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

std::chrono::steady_clock::time_point steady_instant(std::chrono::nanoseconds stamp,
                                                     std::chrono::system_clock::time_point wall_now,
                                                     std::chrono::steady_clock::time_point steady_now) {
    const auto age = wall_now.time_since_epoch() - stamp;
    if (age <= std::chrono::nanoseconds::zero()) return steady_now;
    return steady_now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(age);
}

std::chrono::steady_clock::time_point steady_instant(std::chrono::nanoseconds stamp) {
    // The wall clock is read first: time lost between the two reads then makes
    // the instant later, never earlier than the datagram truly came.
    const auto wall_now = std::chrono::system_clock::now();
    const auto steady_now = std::chrono::steady_clock::now();
    return steady_instant(stamp, wall_now, steady_now);
}

Result<void> enable_receive_stamps(Socket& socket) {
    if (auto r = enable_receive_stamp_option(socket); !r) return r;
    // Replies to the first requests come within microseconds on a short
    // path; they must find stamping on.
    constexpr auto STAMPING_BUDGET = std::chrono::milliseconds(40);
    (void)await_arrival_stamps(STAMPING_BUDGET);
    return {};
}

bool stamped_on_arrival(std::chrono::steady_clock::time_point arrived,
                        std::chrono::steady_clock::time_point read_started) {
    return arrived < read_started;
}

bool await_arrival_stamps(std::chrono::nanoseconds budget) {
    using std::chrono::steady_clock;
    const auto give_up = steady_clock::now() + budget;
    auto socket = Socket::open(AF_INET, SOCK_DGRAM, 0);
    if (!socket) return false;
    const auto loopback = SocketAddr::from_ip(IpAddr(Ipv4Addr::from_u32(INADDR_LOOPBACK)), 0);
    // Connected to itself, the socket reads only its own datagrams. With lo
    // down the connect fails: there is no route to a local address.
    if (!socket->bind(loopback) || !enable_receive_stamp_option(*socket)) return false;
    auto self = local_endpoint(*socket);
    if (!self) return false;
    const auto to_self = SocketAddr::from_ip(self->ip, self->port);
    if (!socket->connect(to_self)) return false;
    // Between the send and the read, so that a stamp of the arrival lies
    // clearly before the read.
    constexpr auto GAP = std::chrono::milliseconds(1);
    const std::array<std::uint8_t, 1> byte{0};
    std::array<std::uint8_t, 8> buffer{};
    for (;;) {
        if (!socket->send_to(byte, to_self)) return false;
        std::this_thread::sleep_for(GAP);
        const auto read_started = steady_clock::now();
        const auto left = give_up - read_started;
        if (left <= steady_clock::duration::zero()) return false;
        // A datagram that never comes back ends the check with the budget.
        if (!socket->set_receive_timeout(std::max<std::chrono::nanoseconds>(left, std::chrono::microseconds(1))))
            return false;
        auto got = recv_stamped(*socket, buffer);
        if (!got) return false;
        if (got->arrived && stamped_on_arrival(*got->arrived, read_started)) return true;
    }
}

Result<StampedDatagram> recv_stamped(Socket& socket, std::span<std::uint8_t> buf, SocketAddr* from) {
    SocketAddr scratch;
    SocketAddr& src = from ? *from : scratch;
    // Aligned for cmsghdr; room for the stamp and whatever else the socket adds.
    alignas(cmsghdr) std::array<std::uint8_t, 256> control{};
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_name = &src.storage;
    msg.msg_namelen = sizeof src.storage;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    const ssize_t n = ::recvmsg(socket.fd(), &msg, 0);
    if (n < 0) return fail(Error::last_os_error());
    src.length = msg.msg_namelen;
    StampedDatagram out;
    out.size = static_cast<std::size_t>(n);
    const std::size_t control_length = std::min<std::size_t>(msg.msg_controllen, control.size());
    for (const auto& m : control_messages(Bytes(control.data(), control_length))) {
        if (m.level != SOL_SOCKET || m.type != SCM_TIMESTAMPNS) continue;
        if (auto stamp = realtime_stamp(m.data)) out.arrived = steady_instant(*stamp);
        break;
    }
    return out;
}

}  // namespace probekit::platform

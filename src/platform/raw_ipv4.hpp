// A layer-3 raw IPv4 channel: the program writes the whole IPv4 header of what
// it sends (IP_HDRINCL) and receives whole datagrams, header included.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/error.hpp"
#include "platform/ipaddr.hpp"
#include "platform/socket.hpp"

namespace probekit::platform {

class RawIpv4Channel {
public:
    // A raw socket for one IP protocol (IPPROTO_ICMP, ...) with IP_HDRINCL on.
    static Result<RawIpv4Channel> open(int protocol);

    int fd() const { return socket_.fd(); }
    Result<void> set_int(int level, int name, int value) { return socket_.set_int(level, name, value); }

    // Sends a datagram, header included, to destination (port 0); a send that a
    // signal interrupts is retried.
    Result<std::size_t> send_to(std::span<const std::uint8_t> datagram, const Ipv4Addr& destination);

    struct Datagram {
        std::size_t length;  // as received, at most the buffer's size
        Ipv4Addr source;
    };
    struct Receipt {
        // The next datagram, or nothing at the time-out.
        Result<std::optional<Datagram>> datagram;
        // Trouble with the time limit itself, as one line (without its newline)
        // that the user is owed beside whatever the outcome says.
        std::optional<std::string> notice;
    };
    // The next datagram within limit. A receive that a signal interrupts starts
    // again with the whole limit. The socket's previous receive time limit is
    // put back afterwards.
    Receipt receive_within(std::span<std::uint8_t> buf, std::chrono::nanoseconds limit);

private:
    explicit RawIpv4Channel(Socket s) : socket_(std::move(s)) {}
    Socket socket_;
};

}  // namespace probekit::platform

/*
 * Connects the measurement to the kernel: each KernelChannel call forwards to the raw IPv4 channel
 * it owns, waits are timed on the steady clock, and timestamps come from ms_since_midnight.
 */
#include "skewmeter/channel.hpp"

#include "skewmeter/probe.hpp"

namespace probekit::skewmeter {

platform::Result<std::size_t> KernelChannel::send(std::span<const std::uint8_t> datagram,
                                                  const platform::Ipv4Addr& target) {
    return raw_.send_to(datagram, target);
}

platform::RawIpv4Channel::Receipt KernelChannel::receive(std::span<std::uint8_t> buf,
                                                         std::chrono::nanoseconds limit) {
    return raw_.receive_within(buf, limit);
}

std::chrono::steady_clock::time_point KernelChannel::now() { return std::chrono::steady_clock::now(); }

std::uint32_t KernelChannel::time_of_day() { return ms_since_midnight(); }

}  // namespace probekit::skewmeter

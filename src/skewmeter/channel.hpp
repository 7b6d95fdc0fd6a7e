// pkskew's way to the network and to the clocks while it measures: the
// kernel's raw IPv4 channel in a run, a script in the tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

#include "platform/error.hpp"
#include "platform/ipaddr.hpp"
#include "platform/raw_ipv4.hpp"

namespace probekit::skewmeter {

class ProbeChannel {
public:
    virtual ~ProbeChannel() = default;
    // Sends a whole IPv4 datagram, header included, to target.
    virtual platform::Result<std::size_t> send(std::span<const std::uint8_t> datagram,
                                               const platform::Ipv4Addr& target) = 0;
    // The next datagram within limit, written into buf, or nothing at the
    // time-out; with a line the user is owed about the time limit itself.
    virtual platform::RawIpv4Channel::Receipt receive(std::span<std::uint8_t> buf,
                                                      std::chrono::nanoseconds limit) = 0;
    // The clock the waits are measured on.
    virtual std::chrono::steady_clock::time_point now() = 0;
    // Milliseconds since midnight UTC, the clock the timestamps are read on.
    virtual std::uint32_t time_of_day() = 0;
};

// The kernel behind the channel.
class KernelChannel final : public ProbeChannel {
public:
    explicit KernelChannel(platform::RawIpv4Channel raw) : raw_(std::move(raw)) {}

    platform::Result<std::size_t> send(std::span<const std::uint8_t> datagram,
                                       const platform::Ipv4Addr& target) override;
    platform::RawIpv4Channel::Receipt receive(std::span<std::uint8_t> buf, std::chrono::nanoseconds limit) override;
    std::chrono::steady_clock::time_point now() override;
    std::uint32_t time_of_day() override;

private:
    platform::RawIpv4Channel raw_;
};

}  // namespace probekit::skewmeter

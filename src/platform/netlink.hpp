// Route-netlink messages: walks over received bytes (pure, they see outside
// input) and the requests the tools send. Netlink fields are in host byte order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace probekit::platform::netlink {

inline constexpr std::size_t HEADER_LEN = 16;      // struct nlmsghdr
inline constexpr std::size_t ATTR_HEADER_LEN = 4;  // struct nlattr
inline constexpr std::size_t LINK_HEADER_LEN = 16;  // struct ifinfomsg
inline constexpr std::size_t ADDR_HEADER_LEN = 8;   // struct ifaddrmsg

// Failures of netlink requests. The message is the detailed form that reports
// of failed commands show, for example
// Kernel { errno: 19, text: "No such device (os error 19)" }; the kernel's
// error answer and a failed system call keep their errno as os_error().
Error kernel_error(int err);
// The request ended without the answer that was needed.
Error no_answer_error();
// No six-byte hardware address attribute.
Error no_hardware_address_error();
// The client itself: an undecodable or unexpected answer, a socket failure
// (err: its errno, 0 for none).
Error client_error(std::string_view what, int err = 0);

// One message of a datagram; payload is what follows the 16-byte header, up to
// the length the header states.
struct MessageView {
    std::uint16_t type = 0;
    std::uint16_t flags = 0;
    std::uint32_t seq = 0;
    std::uint32_t pid = 0;
    std::span<const std::uint8_t> payload;
};

// The messages of one datagram in order. Nothing when a header is cut short or
// states a length below its own size or beyond the bytes left: the datagram
// cannot be trusted past that point. Padding after the last message may be absent.
std::optional<std::vector<MessageView>> split_messages(std::span<const std::uint8_t> datagram);

struct AttrView {
    std::uint16_t type = 0;  // without the nested and byte-order bits
    std::span<const std::uint8_t> value;
};

// The attributes of a message body in order; nothing on a cut-short or lying length.
std::optional<std::vector<AttrView>> split_attributes(std::span<const std::uint8_t> bytes);
// The first attribute of the type, walking until a malformed attribute stops the walk.
std::optional<AttrView> first_attribute(std::span<const std::uint8_t> bytes, std::uint16_t type);

// The error code of an NLMSG_ERROR or NLMSG_DONE payload: 0 or a negative errno
// (-4095..0). Nothing when the payload is too short to hold it or the code is
// outside that range (an NLMSG_DONE of old kernels carries none, and reads as
// 0 through done_code).
std::optional<std::int32_t> error_code(std::span<const std::uint8_t> payload);
std::optional<std::int32_t> done_code(std::span<const std::uint8_t> payload);

// An RTM_NEWLINK body: the ifinfomsg header, then the attributes.
struct LinkView {
    std::uint8_t family = 0;
    std::uint16_t type = 0;   // ARPHRD_*
    std::uint32_t index = 0;
    std::uint32_t flags = 0;  // IFF_*
    std::uint32_t change = 0;
    std::span<const std::uint8_t> attributes;

    static std::optional<LinkView> parse(std::span<const std::uint8_t> payload);

    // First IFLA_IFNAME, up to its terminating NUL.
    std::optional<std::string> name() const;
    // Value of the first IFLA_ADDRESS, whatever its length.
    std::optional<std::span<const std::uint8_t>> address() const;
    // The first IFLA_ADDRESS that is exactly six bytes long.
    std::optional<std::span<const std::uint8_t>> six_byte_address() const;
    // First IFLA_MTU; nothing if absent or shorter than four bytes.
    std::optional<std::uint32_t> mtu() const;
};

// An RTM_NEWADDR body: the ifaddrmsg header, then the attributes.
struct AddrView {
    std::uint8_t family = 0;
    std::uint8_t prefix_len = 0;
    std::uint8_t flags = 0;
    std::uint8_t scope = 0;
    std::uint32_t index = 0;
    std::span<const std::uint8_t> attributes;
    std::span<const std::uint8_t> payload;  // the whole body, header included

    static std::optional<AddrView> parse(std::span<const std::uint8_t> payload);

    // Value of the first IFA_ADDRESS, whatever its length.
    std::optional<std::span<const std::uint8_t>> address() const;
    // The first IFA_ADDRESS that holds an IPv4 address (four bytes).
    std::optional<std::array<std::uint8_t, 4>> first_ipv4_address() const;
};

// Requests. Each is a whole netlink message with sequence number 0 and port 0;
// the client stamps both when it sends.
struct Request {
    std::vector<std::uint8_t> bytes;
    bool dump() const;
    bool wants_ack() const;
};

// The fields of a link set request other than the index.
struct LinkChange {
    std::uint32_t flags = 0;
    std::uint32_t change = 0;
    std::optional<std::vector<std::uint8_t>> address;  // IFLA_ADDRESS
    std::optional<std::uint32_t> mtu;                   // IFLA_MTU
};

// RTM_GETLINK with IFLA_IFNAME, not a dump.
Request link_get_by_name(std::string_view name);
// RTM_GETLINK dump of every link.
Request link_dump();
// RTM_SETLINK with REQUEST, ACK, EXCL and CREATE.
Request link_set(std::uint32_t index, const LinkChange& change);
// RTM_GETADDR dump, family unspecified, with the index in the header for the
// kernel's strict filtering.
Request addr_dump(std::uint32_t index);
// RTM_DELADDR with REQUEST and ACK carrying a received address message unchanged.
Request addr_delete(std::span<const std::uint8_t> addr_payload);
// RTM_NEWADDR with REQUEST, ACK, EXCL and CREATE: AF_INET, IFA_ADDRESS and
// IFA_LOCAL set to the address, IFA_BROADCAST to it with every host bit set.
Request addr_add_ipv4(std::uint32_t index, std::uint8_t prefix_len, std::array<std::uint8_t, 4> address);

// The broadcast address of an IPv4 network: every host bit set.
std::array<std::uint8_t, 4> ipv4_broadcast(std::array<std::uint8_t, 4> address, std::uint8_t prefix_len);

// Overwrites the sequence number and port of a built request.
void stamp(std::span<std::uint8_t> request, std::uint32_t seq, std::uint32_t pid);

}  // namespace probekit::platform::netlink

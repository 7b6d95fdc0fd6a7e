/*
 * Decodes route-netlink datagrams and builds the requests that are sent. split_messages cuts a
 * datagram into MessageViews by the length in each header, and walk_attributes does the same for
 * attributes; split_attributes, first_attribute and the LinkView and AddrView accessors all go
 * through it, so each stops at the first malformed length. Requests are built with libmnl in a
 * Builder's zero-filled buffer, trimmed to nlmsg_len, and keep sequence and port 0 until stamp
 * writes them. The error constructors produce the detailed messages that the client attaches to
 * failed batches.
 */
#include "platform/netlink.hpp"

#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cstring>

#include <fmt/format.h>

#include "platform/debug_form.hpp"
#include "platform/error.hpp"

namespace probekit::platform::netlink {

namespace {

// Netlink is host byte order; memcpy keeps unaligned outside bytes safe.
template <class T>
T native(std::span<const std::uint8_t> b, std::size_t off) {
    T v;
    std::memcpy(&v, b.data() + off, sizeof v);
    return v;
}

// Rounds up to a multiple of four, the netlink alignment: 13 becomes 16, 16 stays 16.
constexpr std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// Room for the largest request built here: headers, a name and a few small attributes.
constexpr std::size_t kRequestRoom = 512;

// nlh points into buf, which is sized once at construction so that every header and attribute
// libmnl appends lands inside it; buf is never resized before finish.
struct Builder {
    std::vector<std::uint8_t> buf;
    nlmsghdr* nlh;

    // extra is the variable-length part of the request, e.g. link_get_by_name passes name.size() +
    // 1, so "eth0" gives 512 + 8 = 520 bytes.
    Builder(std::uint16_t type, std::uint16_t flags, std::size_t extra = 0)
        : buf(kRequestRoom + align4(extra)), nlh(mnl_nlmsg_put_header(buf.data())) {
        nlh->nlmsg_type = type;
        nlh->nlmsg_flags = flags;
    }
    template <class Header>
    Header* header() {
        // libmnl zeroes the family header, places it after nlmsghdr and adds its aligned size to
        // nlmsg_len.
        return static_cast<Header*>(mnl_nlmsg_put_extra_header(nlh, sizeof(Header)));
    }
    Request finish() {
        // nlmsg_len has grown with every header and attribute put, so the trimmed buffer is
        // exactly one message.
        buf.resize(nlh->nlmsg_len);
        return Request{std::move(buf)};
    }
};

}  // namespace

// err is a positive errno; sort_answers passes the negated kernel code, e.g. -19 arrives as 19.
Error kernel_error(int err) {
    return Error::from_errno(err).context(
        fmt::format("Kernel {{ errno: {}, text: {} }}", err, debug_form::debug_text(os_error_text(err))));
}

Error no_answer_error() { return Error("NoAnswer"); }

Error no_hardware_address_error() { return Error("NoHardwareAddress"); }

// err 0 means no system call failed, so the error carries no errno.
Error client_error(std::string_view what, int err) {
    if (err == 0) return Error(fmt::format("Client {{ detail: {} }}", debug_form::debug_text(what)));
    return Error::from_errno(err).context(fmt::format("Client {{ detail: {}, os_error: {} }}",
                                                      debug_form::debug_text(what),
                                                      debug_form::debug_text(os_error_text(err))));
}

// Example: 36 bytes whose first header states 18 give a 2-byte payload and a step of align4(18) =
// 20; the next header states 16, gives an empty payload and ends the walk.
std::optional<std::vector<MessageView>> split_messages(std::span<const std::uint8_t> datagram) {
    std::vector<MessageView> out;
    while (!datagram.empty()) {
        if (datagram.size() < HEADER_LEN) return std::nullopt;
        auto len = native<std::uint32_t>(datagram, 0);
        // A length of at least 16 also makes each step advance, so the loop always ends.
        if (len < HEADER_LEN || len > datagram.size()) return std::nullopt;
        out.push_back(MessageView{native<std::uint16_t>(datagram, 4), native<std::uint16_t>(datagram, 6),
                                  native<std::uint32_t>(datagram, 8), native<std::uint32_t>(datagram, 12),
                                  datagram.subspan(HEADER_LEN, len - HEADER_LEN)});
        // The last message may lack its padding: a length of 18 with 18 bytes left advances 18,
        // not 20.
        datagram = datagram.subspan(std::min<std::size_t>(align4(len), datagram.size()));
    }
    return out;
}

namespace {

// Calls f(attr) for each well-formed attribute until f returns false; false
// when a malformed attribute ended the walk.
template <class F>
bool walk_attributes(std::span<const std::uint8_t> bytes, F&& f) {
    while (!bytes.empty()) {
        if (bytes.size() < ATTR_HEADER_LEN) return false;
        auto len = native<std::uint16_t>(bytes, 0);
        // As in split_messages, a length of at least 4 guarantees that each step advances.
        if (len < ATTR_HEADER_LEN || len > bytes.size()) return false;
        // NLA_TYPE_MASK strips the nested and byte-order flag bits, so a nested IFLA_* still
        // matches its plain type.
        AttrView a{static_cast<std::uint16_t>(native<std::uint16_t>(bytes, 2) & NLA_TYPE_MASK),
                   bytes.subspan(ATTR_HEADER_LEN, len - ATTR_HEADER_LEN)};
        // A stop asked for by f is not malformed input, hence true.
        if (!f(a)) return true;
        bytes = bytes.subspan(std::min<std::size_t>(align4(len), bytes.size()));
    }
    return true;
}

}  // namespace

std::optional<std::vector<AttrView>> split_attributes(std::span<const std::uint8_t> bytes) {
    std::vector<AttrView> out;
    // One malformed attribute discards everything collected so far.
    if (!walk_attributes(bytes, [&](const AttrView& a) {
            out.push_back(a);
            return true;
        }))
        return std::nullopt;
    return out;
}

std::optional<AttrView> first_attribute(std::span<const std::uint8_t> bytes, std::uint16_t type) {
    std::optional<AttrView> found;
    // The walk's result is ignored: attributes before a malformed one are still found, those after
    // it never are.
    walk_attributes(bytes, [&](const AttrView& a) {
        if (a.type != type) return true;
        found = a;
        return false;
    });
    return found;
}

namespace {
// The kernel's errno values end at 4095; a code past them is no errno and
// could not even be negated when it is INT32_MIN.
constexpr std::int32_t kLowestCode = -4095;
}  // namespace

std::optional<std::int32_t> error_code(std::span<const std::uint8_t> payload) {
    if (payload.size() < 4) return std::nullopt;
    // Zero is an acknowledgement; -19 is returned as is and later becomes kernel_error(19).
    auto code = native<std::int32_t>(payload, 0);
    if (code > 0 || code < kLowestCode) return std::nullopt;
    return code;
}

std::optional<std::int32_t> done_code(std::span<const std::uint8_t> payload) {
    // A payload too short to hold a code counts as success, unlike in error_code.
    if (payload.size() < 4) return 0;
    return error_code(payload);
}

std::optional<LinkView> LinkView::parse(std::span<const std::uint8_t> payload) {
    // Layout: family at byte 0, byte 1 skipped, type at 2, index at 4, flags at 8, change mask at
    // 12.
    if (payload.size() < LINK_HEADER_LEN) return std::nullopt;
    LinkView v;
    v.family = payload[0];
    v.type = native<std::uint16_t>(payload, 2);
    v.index = native<std::uint32_t>(payload, 4);
    v.flags = native<std::uint32_t>(payload, 8);
    v.change = native<std::uint32_t>(payload, 12);
    v.attributes = payload.subspan(LINK_HEADER_LEN);
    return v;
}

std::optional<std::string> LinkView::name() const {
    auto a = first_attribute(attributes, IFLA_IFNAME);
    if (!a) return std::nullopt;
    std::string_view text(reinterpret_cast<const char*>(a->value.data()), a->value.size());
    // Without a NUL the whole value is the name.
    return std::string(text.substr(0, text.find('\0')));
}

std::optional<std::span<const std::uint8_t>> LinkView::address() const {
    auto a = first_attribute(attributes, IFLA_ADDRESS);
    if (!a) return std::nullopt;
    return a->value;
}

// Unlike address(), skips an earlier IFLA_ADDRESS of another length.
std::optional<std::span<const std::uint8_t>> LinkView::six_byte_address() const {
    std::optional<std::span<const std::uint8_t>> found;
    walk_attributes(attributes, [&](const AttrView& a) {
        if (a.type != IFLA_ADDRESS || a.value.size() != 6) return true;
        found = a.value;
        return false;
    });
    return found;
}

std::optional<std::uint32_t> LinkView::mtu() const {
    auto a = first_attribute(attributes, IFLA_MTU);
    if (!a || a->value.size() < 4) return std::nullopt;
    return native<std::uint32_t>(a->value, 0);
}

std::optional<AddrView> AddrView::parse(std::span<const std::uint8_t> payload) {
    if (payload.size() < ADDR_HEADER_LEN) return std::nullopt;
    AddrView v;
    v.family = payload[0];
    // Header bytes 0 to 3 are family, prefix length, flags and scope; the index follows at 4.
    v.prefix_len = payload[1];
    v.flags = payload[2];
    v.scope = payload[3];
    v.index = native<std::uint32_t>(payload, 4);
    v.attributes = payload.subspan(ADDR_HEADER_LEN);
    // The whole body is kept so that addr_delete can send it back unchanged.
    v.payload = payload;
    return v;
}

std::optional<std::span<const std::uint8_t>> AddrView::address() const {
    auto a = first_attribute(attributes, IFA_ADDRESS);
    if (!a) return std::nullopt;
    return a->value;
}

std::optional<std::array<std::uint8_t, 4>> AddrView::first_ipv4_address() const {
    std::optional<std::array<std::uint8_t, 4>> found;
    walk_attributes(attributes, [&](const AttrView& a) {
        if (a.type != IFA_ADDRESS || a.value.size() != 4) return true;
        found = std::array<std::uint8_t, 4>{a.value[0], a.value[1], a.value[2], a.value[3]};
        return false;
    });
    return found;
}

bool Request::dump() const {
    // NLM_F_DUMP is two bits, and both must be set; flags sit at offset 6.
    return bytes.size() >= HEADER_LEN && (native<std::uint16_t>(bytes, 6) & NLM_F_DUMP) == NLM_F_DUMP;
}

bool Request::wants_ack() const {
    return bytes.size() >= HEADER_LEN && (native<std::uint16_t>(bytes, 6) & NLM_F_ACK) != 0;
}

Request link_get_by_name(std::string_view name) {
    Builder b(RTM_GETLINK, NLM_F_REQUEST, name.size() + 1);
    auto* ifi = b.header<ifinfomsg>();
    ifi->ifi_family = AF_UNSPEC;
    // The name goes to the kernel as given (an attribute holds at most 64 KiB).
    std::string text(name.substr(0, 0xffff - ATTR_HEADER_LEN - 1));
    mnl_attr_put_strz(b.nlh, IFLA_IFNAME, text.c_str());
    return b.finish();
}

Request link_dump() {
    Builder b(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP);
    b.header<ifinfomsg>()->ifi_family = AF_UNSPEC;
    return b.finish();
}

Request link_set(std::uint32_t index, const LinkChange& change) {
    Builder b(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK | NLM_F_EXCL | NLM_F_CREATE);
    auto* ifi = b.header<ifinfomsg>();
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_type = 0;
    ifi->ifi_index = static_cast<int>(index);
    ifi->ifi_flags = change.flags;
    ifi->ifi_change = change.change;
    // The address bytes go out as given, of any length.
    if (change.address) mnl_attr_put(b.nlh, IFLA_ADDRESS, change.address->size(), change.address->data());
    if (change.mtu) mnl_attr_put_u32(b.nlh, IFLA_MTU, *change.mtu);
    return b.finish();
}

Request addr_dump(std::uint32_t index) {
    Builder b(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP);
    auto* ifa = b.header<ifaddrmsg>();
    ifa->ifa_family = AF_UNSPEC;
    ifa->ifa_index = index;
    return b.finish();
}

Request addr_delete(std::span<const std::uint8_t> addr_payload) {
    // libmnl sets nlmsg_len to 16 + align4(n), which this buffer holds; e.g. a 40-byte payload
    // gives a 60-byte buffer trimmed to 56.
    std::vector<std::uint8_t> buf(align4(HEADER_LEN + addr_payload.size()) + 4);
    auto* nlh = mnl_nlmsg_put_header(buf.data());
    nlh->nlmsg_type = RTM_DELADDR;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    // The received header and attributes become the request body verbatim, naming the address to
    // delete.
    std::memcpy(mnl_nlmsg_put_extra_header(nlh, addr_payload.size()), addr_payload.data(), addr_payload.size());
    buf.resize(nlh->nlmsg_len);
    return Request{std::move(buf)};
}

std::array<std::uint8_t, 4> ipv4_broadcast(std::array<std::uint8_t, 4> address, std::uint8_t prefix_len) {
    std::uint32_t host = (std::uint32_t{address[0]} << 24) | (std::uint32_t{address[1]} << 16) |
                         (std::uint32_t{address[2]} << 8) | address[3];
    std::uint32_t host_bits = prefix_len >= 32 ? 0 : (0xffffffffu >> prefix_len);
    host |= host_bits;
    return {static_cast<std::uint8_t>(host >> 24), static_cast<std::uint8_t>(host >> 16),
            static_cast<std::uint8_t>(host >> 8), static_cast<std::uint8_t>(host)};
}

Request addr_add_ipv4(std::uint32_t index, std::uint8_t prefix_len, std::array<std::uint8_t, 4> address) {
    Builder b(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_EXCL | NLM_F_CREATE);
    auto* ifa = b.header<ifaddrmsg>();
    ifa->ifa_family = AF_INET;
    ifa->ifa_prefixlen = prefix_len;
    ifa->ifa_index = index;
    // IFA_ADDRESS and IFA_LOCAL carry the same address; only the broadcast is derived.
    auto broadcast = ipv4_broadcast(address, prefix_len);
    mnl_attr_put(b.nlh, IFA_ADDRESS, 4, address.data());
    mnl_attr_put(b.nlh, IFA_LOCAL, 4, address.data());
    mnl_attr_put(b.nlh, IFA_BROADCAST, 4, broadcast.data());
    return b.finish();
}

void stamp(std::span<std::uint8_t> request, std::uint32_t seq, std::uint32_t pid) {
    // A buffer shorter than a header is left untouched; otherwise seq and pid overwrite nlmsghdr's
    // fields at offsets 8 and 12 in host byte order.
    if (request.size() < HEADER_LEN) return;
    std::memcpy(request.data() + 8, &seq, 4);
    std::memcpy(request.data() + 12, &pid, 4);
}

}  // namespace probekit::platform::netlink

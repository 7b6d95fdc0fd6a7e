/*
 * Tests the netlink layer: splitting datagrams into messages and bodies into attributes, the link
 * and address views, and error and done codes. It also covers sorting one request's answers out of
 * a datagram, building requests, and the client's error forms. The helpers message, attr and cat
 * build wire bytes in host order with 4-byte alignment. They can state a false length, so cases
 * can check that the walks refuse malformed input. Exact places the bytes in exactly sized storage
 * before a walk reads them.
 */
#include <gtest/gtest.h>

#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "platform/netlink.hpp"
#include "platform/netlink_client.hpp"
#include "test_support.hpp"

namespace {

using probekit::test_support::Exact;

namespace nl = probekit::platform::netlink;
using Bytes = std::vector<std::uint8_t>;

// Appends the object representation of v, so every field lands in host byte order, as netlink
// uses.
template <class T>
void put(Bytes& b, T v) {
    std::uint8_t raw[sizeof v];
    std::memcpy(raw, &v, sizeof v);
    b.insert(b.end(), raw, raw + sizeof v);
}

// Header layout: a 32-bit length, 16-bit type, 16-bit flags, 32-bit sequence and 32-bit port id
// (written as 0), 16 bytes in all. The stated length defaults to header plus payload without
// padding. Padding to a multiple of 4 follows unless pad is false, which builds an unpadded last
// message.
Bytes message(std::uint16_t type, std::uint16_t flags, std::uint32_t seq, const Bytes& payload, bool pad = true,
              std::optional<std::uint32_t> stated_len = std::nullopt) {
    Bytes b;
    put<std::uint32_t>(b, stated_len.value_or(static_cast<std::uint32_t>(16 + payload.size())));
    put(b, type);
    put(b, flags);
    put(b, seq);
    put<std::uint32_t>(b, 0);
    b.insert(b.end(), payload.begin(), payload.end());
    while (pad && b.size() % 4) b.push_back(0);
    return b;
}

// An attribute is a 16-bit length, then a 16-bit type, then the value. The value is always padded
// to 4 bytes, but the stated length excludes the padding: a 3-byte name states 7 and takes 8
// bytes.
Bytes attr(std::uint16_t type, const Bytes& value, std::optional<std::uint16_t> stated_len = std::nullopt) {
    Bytes b;
    put<std::uint16_t>(b, stated_len.value_or(static_cast<std::uint16_t>(4 + value.size())));
    put(b, type);
    b.insert(b.end(), value.begin(), value.end());
    while (b.size() % 4) b.push_back(0);
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct WalkCase {
    const char* label;
    Bytes bytes;
    std::optional<std::vector<std::size_t>> payload_sizes;  // nothing: the walk refuses
};

TEST(NetlinkWalk, MessagesOfADatagram) {
    const Bytes five{1, 2, 3, 4, 5};
    // In "padded then unpadded last", the first message takes 16 + 5 + 3 = 24 bytes and the second
    // 21, so a final message may lack trailing padding. A stated length of 4096 in the second
    // message refuses the whole datagram, not just that message.
    const WalkCase cases[] = {
        {"empty datagram", {}, std::vector<std::size_t>{}},
        {"one message", message(RTM_NEWLINK, 0, 1, Bytes(16, 0)), std::vector<std::size_t>{16}},
        {"padded then unpadded last", cat({message(1, 0, 1, five), message(2, 0, 1, five, false)}),
         std::vector<std::size_t>{5, 5}},
        {"header cut short", Bytes(10, 0), std::nullopt},
        {"second header cut short", cat({message(1, 0, 1, {}), Bytes(8, 0)}), std::nullopt},
        {"length below the header", message(1, 0, 1, Bytes(8, 0), true, 8), std::nullopt},
        {"length zero", message(1, 0, 1, Bytes(8, 0), true, 0), std::nullopt},
        {"length beyond the datagram", message(1, 0, 1, Bytes(8, 0), true, 200), std::nullopt},
        {"lying second message", cat({message(1, 0, 1, five), message(2, 0, 1, five, true, 4096)}), std::nullopt},
    };
    for (const auto& c : cases) {
        Exact exact(c.bytes);
        auto got = nl::split_messages(exact.span());
        ASSERT_EQ(got.has_value(), c.payload_sizes.has_value()) << c.label;
        if (!got) continue;
        std::vector<std::size_t> sizes;
        for (const auto& m : *got) sizes.push_back(m.payload.size());
        EXPECT_EQ(sizes, *c.payload_sizes) << c.label;
    }
    // A multi-part answer. Type, flags and sequence are carried into each split message, and the
    // payload excludes the header and the padding.
    const Bytes datagram = cat({message(RTM_NEWADDR, NLM_F_MULTI, 77, five), message(NLMSG_DONE, 0, 78, {})});
    auto two = nl::split_messages(datagram);
    ASSERT_TRUE(two);
    EXPECT_EQ((*two)[0].type, RTM_NEWADDR);
    EXPECT_EQ((*two)[0].flags, NLM_F_MULTI);
    EXPECT_EQ((*two)[0].seq, 77u);
    EXPECT_EQ(Bytes((*two)[0].payload.begin(), (*two)[0].payload.end()), five);
    EXPECT_EQ((*two)[1].type, NLMSG_DONE);
}

TEST(NetlinkWalk, AttributesOfABody) {
    // "unpadded last" states length 5 and type 1 with one value byte, 9, and no padding, and is
    // accepted. A 2-byte header or a stated length of 3 or 40 refuses the whole body.
    const WalkCase cases[] = {
        {"none", {}, std::vector<std::size_t>{}},
        {"two with padding", cat({attr(IFLA_IFNAME, {'l', 'o', 0}), attr(IFLA_MTU, {0, 0, 1, 0})}),
         std::vector<std::size_t>{3, 4}},
        {"empty value", attr(IFLA_ADDRESS, {}), std::vector<std::size_t>{0}},
        {"cut-short header", Bytes{8, 0}, std::nullopt},
        {"length below the header", attr(1, {1, 2, 3, 4}, 3), std::nullopt},
        {"length beyond the body", attr(1, {1, 2, 3, 4}, 40), std::nullopt},
        {"unpadded last", Bytes{5, 0, 1, 0, 9}, std::vector<std::size_t>{1}},
    };
    for (const auto& c : cases) {
        Exact exact(c.bytes);
        auto got = nl::split_attributes(exact.span());
        ASSERT_EQ(got.has_value(), c.payload_sizes.has_value()) << c.label;
        if (!got) continue;
        std::vector<std::size_t> sizes;
        for (const auto& a : *got) sizes.push_back(a.value.size());
        EXPECT_EQ(sizes, *c.payload_sizes) << c.label;
    }
    // The nested and byte-order bits are not part of the type.
    const Bytes nested_bytes = attr(IFLA_LINKINFO | NLA_F_NESTED, {});
    auto nested = nl::split_attributes(nested_bytes);
    ASSERT_TRUE(nested);
    EXPECT_EQ((*nested)[0].type, IFLA_LINKINFO);
    // A lookup walks up to a malformed attribute and no further.
    Bytes lying = cat({attr(IFLA_MTU, {1, 0, 0, 0}), attr(IFLA_IFNAME, {'x', 0}, 60)});
    EXPECT_TRUE(nl::first_attribute(lying, IFLA_MTU));
    EXPECT_FALSE(nl::first_attribute(lying, IFLA_IFNAME));
}

// Fixed link header of 16 bytes before the attributes: a family byte, a pad byte, a 16-bit type,
// then 32-bit index, flags and change mask. The change mask is written as all ones.
Bytes link_body(std::uint16_t type, std::uint32_t index, std::uint32_t flags, const Bytes& attrs) {
    Bytes b{AF_UNSPEC, 0};
    put(b, type);
    put(b, index);
    put(b, flags);
    put<std::uint32_t>(b, 0xffffffff);
    return cat({b, attrs});
}

TEST(NetlinkWalk, LinkMessageFields) {
    // Fifteen bytes are one short of the fixed link header, so parse refuses them.
    EXPECT_FALSE(nl::LinkView::parse(Bytes(15, 0)));
    // The attributes repeat to show which one each lookup picks. address() returns the first,
    // 20-byte one. six_byte_address passes over it to the six-byte one. mtu() uses the first MTU
    // attribute, whose bytes dc 05 00 00 give 1500.
    Bytes body = link_body(1, 7, 0x11043,
                           cat({attr(IFLA_IFNAME, {'e', 't', 'h', '0', 0}), attr(IFLA_ADDRESS, Bytes(20, 0xaa)),
                                attr(IFLA_ADDRESS, {1, 2, 3, 4, 5, 6}), attr(IFLA_MTU, {0xdc, 0x05, 0, 0}),
                                attr(IFLA_MTU, {0, 0x10, 0, 0})}));
    Exact exact(body);
    auto v = nl::LinkView::parse(exact.span());
    ASSERT_TRUE(v);
    EXPECT_EQ(v->type, 1);
    EXPECT_EQ(v->index, 7u);
    EXPECT_EQ(v->flags, 0x11043u);
    EXPECT_EQ(v->change, 0xffffffffu);
    EXPECT_EQ(v->name(), "eth0");
    EXPECT_EQ(v->address()->size(), 20u);
    EXPECT_EQ(Bytes(v->six_byte_address()->begin(), v->six_byte_address()->end()), (Bytes{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(v->mtu(), 1500u);

    const Bytes bare_body = link_body(768, 3, 0, attr(IFLA_MTU, {1, 0}));
    auto bare = nl::LinkView::parse(bare_body);
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->name());
    EXPECT_FALSE(bare->address());
    EXPECT_FALSE(bare->six_byte_address());
    // Two value bytes are too few for a 32-bit MTU, so mtu() gives nothing rather than a partial
    // read.
    EXPECT_FALSE(bare->mtu()) << "an MTU attribute too short to hold one";
}

// Fixed address header of 8 bytes: family, prefix length, two single bytes, then a 32-bit index.
// Seven bytes are refused. address() returns the first IFA_ADDRESS even though it is 2 bytes long.
// first_ipv4_address skips to the first one of four bytes, and payload keeps the whole body.
TEST(NetlinkWalk, AddressMessageAndErrorCodes) {
    EXPECT_FALSE(nl::AddrView::parse(Bytes(7, 0)));
    Bytes body = cat({Bytes{AF_INET, 24, 0x80, 0}, Bytes{9, 0, 0, 0},
                      attr(IFA_ADDRESS, {1, 2}), attr(IFA_ADDRESS, {10, 0, 0, 1}), attr(IFA_LOCAL, {10, 0, 0, 2})});
    auto v = nl::AddrView::parse(body);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->family, AF_INET);
    EXPECT_EQ(v->prefix_len, 24);
    EXPECT_EQ(v->index, 9u);
    EXPECT_EQ(v->payload.size(), body.size());
    EXPECT_EQ(v->address()->size(), 2u);
    EXPECT_EQ(v->first_ipv4_address(), (std::array<std::uint8_t, 4>{10, 0, 0, 1}));

    // error_code needs a whole 32-bit code, so three bytes give nothing. done_code reads an empty
    // payload as 0.
    Bytes err;
    put<std::int32_t>(err, -19);
    EXPECT_EQ(nl::error_code(err), -19);
    EXPECT_FALSE(nl::error_code(Bytes{1, 2, 3}));
    EXPECT_EQ(nl::done_code({}), 0);
}

Bytes code_bytes(std::int32_t code) {
    Bytes b(sizeof code);
    std::memcpy(b.data(), &code, sizeof code);
    return b;
}

// Only 0 and -1 down to -4095 decode. INT32_MIN is refused because it cannot be negated. Positive
// codes are refused as well. An empty payload counts as 0 for done but does not decode as an
// error.
TEST(NetlinkWalk, CodesOutsideTheErrnoRangeAreUndecodable) {
    using Code = std::optional<std::int32_t>;
    const std::tuple<const char*, Bytes, Code, Code> cases[] = {
        // label, payload, error_code, done_code
        {"acknowledgement", code_bytes(0), 0, 0},
        {"lowest errno", code_bytes(-4095), -4095, -4095},
        {"below the errno range", code_bytes(-4096), std::nullopt, std::nullopt},
        {"cannot be negated", code_bytes(INT32_MIN), std::nullopt, std::nullopt},
        {"positive", code_bytes(1), std::nullopt, std::nullopt},
        {"largest", code_bytes(INT32_MAX), std::nullopt, std::nullopt},
        {"done of an old kernel", {}, std::nullopt, 0},
    };
    for (const auto& [label, payload, error, done] : cases) {
        EXPECT_EQ(nl::error_code(Exact(payload).span()), error) << label;
        EXPECT_EQ(nl::done_code(Exact(payload).span()), done) << label;
    }
}

// A message of the kernel sent to port pid.
Bytes to_port(std::uint16_t type, std::uint16_t flags, std::uint32_t seq, std::uint32_t pid, const Bytes& payload) {
    Bytes b = message(type, flags, seq, payload);
    // Bytes 12 to 15 of the header hold the port id, so pid overwrites the zero that message()
    // wrote.
    std::memcpy(b.data() + 12, &pid, sizeof pid);
    return b;
}

// messages is how many answers land in the batch, end is whether the awaited request is finished,
// and error is the error the batch should end up holding.
struct SortCase {
    const char* label;
    bool wants_ack;
    Bytes datagram;
    std::size_t messages;
    bool end;
    std::optional<probekit::platform::Error> error;
};

// An error as a report shows it, with its errno; "" for none.
std::string shown(const std::optional<probekit::platform::Error>& e) {
    // Turning both errors into this text lets one comparison check message and errno together. An
    // error without an errno adds nothing to its message.
    if (!e) return "";
    return e->message() + (e->os_error() ? " errno " + std::to_string(*e->os_error()) : std::string());
}

// An answer counts only if its seq matches and its port is the awaited one or 0. NOOP messages are
// skipped. A dump ends at NLMSG_DONE, whose nonzero code becomes a kernel error. A non-multi
// answer ends the request unless an acknowledgement is awaited, which then arrives as NLMSG_ERROR
// with code 0. Codes outside the errno range, a missing code, an overrun and a datagram that fails
// to split each end the request with a client error.
TEST(NetlinkAnswers, SortsOnlyTheAwaitedRequestsAnswers) {
    constexpr std::uint32_t seq = 7, port = 900;
    const Bytes link(16, 0);
    const auto undecodable_error = nl::client_error("undecodable netlink error answer");
    const auto undecodable_done = nl::client_error("undecodable netlink done answer");
    const SortCase cases[] = {
        {"dump part", false,
         cat({to_port(RTM_NEWLINK, NLM_F_MULTI, seq, port, link), to_port(RTM_NEWLINK, NLM_F_MULTI, seq, 0, link)}), 2,
         false, std::nullopt},
        {"stale request and other port skipped", false,
         cat({to_port(RTM_NEWLINK, NLM_F_MULTI, seq - 1, port, link),
              to_port(RTM_NEWLINK, NLM_F_MULTI, seq, port + 1, link), to_port(NLMSG_ERROR, 0, seq - 1, port, code_bytes(-1)),
              to_port(NLMSG_NOOP, 0, seq, port, {})}),
         0, false, std::nullopt},
        {"dump end", false, cat({to_port(RTM_NEWLINK, NLM_F_MULTI, seq, port, link), to_port(NLMSG_DONE, NLM_F_MULTI, seq, port, code_bytes(0))}),
         1, true, std::nullopt},
        {"dump end with errno", false, to_port(NLMSG_DONE, NLM_F_MULTI, seq, port, code_bytes(-16)), 0, true,
         nl::kernel_error(16)},
        {"dump end past the errno range", false, to_port(NLMSG_DONE, NLM_F_MULTI, seq, port, code_bytes(INT32_MIN)), 0,
         true, undecodable_done},
        {"single answer", false, to_port(RTM_NEWLINK, 0, seq, port, link), 1, true, std::nullopt},
        {"single answer before its acknowledgement", true, to_port(RTM_NEWLINK, 0, seq, port, link), 1, false,
         std::nullopt},
        {"acknowledgement", true, to_port(NLMSG_ERROR, 0, seq, port, code_bytes(0)), 0, true, std::nullopt},
        {"error answer", true, to_port(NLMSG_ERROR, 0, seq, port, code_bytes(-19)), 0, true, nl::kernel_error(19)},
        {"error past the errno range", true, to_port(NLMSG_ERROR, 0, seq, port, code_bytes(INT32_MIN)), 0, true,
         undecodable_error},
        {"positive error", true, to_port(NLMSG_ERROR, 0, seq, port, code_bytes(5)), 0, true, undecodable_error},
        {"error without code", true, to_port(NLMSG_ERROR, 0, seq, port, {}), 0, true, undecodable_error},
        {"overrun", false, to_port(NLMSG_OVERRUN, 0, seq, port, {}), 0, true, nl::client_error("netlink answers overran")},
        {"lying length", false, message(RTM_NEWLINK, NLM_F_MULTI, seq, link, true, 400), 0, true,
         nl::client_error("undecodable netlink answer")},
    };
    // Each case starts from an empty batch. Every message kept must carry the awaited seq.
    for (const auto& c : cases) {
        nl::Answers::Batch b;
        Exact datagram(c.datagram);
        nl::sort_answers({seq, port, c.wants_ack}, b, datagram.span());
        EXPECT_EQ(b.messages.size(), c.messages) << c.label;
        EXPECT_EQ(b.end, c.end) << c.label;
        EXPECT_EQ(shown(b.error), shown(c.error)) << c.label;
        for (const auto& m : b.messages) EXPECT_EQ(m.seq, seq) << c.label;
    }
}

// header_len is the fixed body header to skip before the attributes: 16 for link messages and 8
// for address messages.
struct RequestCase {
    const char* label;
    nl::Request request;
    std::uint16_t type;
    std::uint16_t flags;
    std::size_t header_len;
    std::vector<std::uint16_t> attr_types;
};

TEST(NetlinkRequest, TypesFlagsAndAttributes) {
    // Dumps carry no attributes. A link set that changes only flags carries none, while a MAC or
    // an MTU adds one attribute each. dump() is checked against the whole NLM_F_DUMP mask, so both
    // of its bits must be set.
    const RequestCase cases[] = {
        {"link get", nl::link_get_by_name("eth0"), RTM_GETLINK, NLM_F_REQUEST, 16, {IFLA_IFNAME}},
        {"link dump", nl::link_dump(), RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, 16, {}},
        {"link set up", nl::link_set(4, {IFF_UP, IFF_UP, {}, {}}), RTM_SETLINK,
         NLM_F_REQUEST | NLM_F_ACK | NLM_F_EXCL | NLM_F_CREATE, 16, {}},
        {"link set mtu and mac", nl::link_set(4, {0, 0, Bytes{1, 2, 3, 4, 5, 6}, 9000}), RTM_SETLINK,
         NLM_F_REQUEST | NLM_F_ACK | NLM_F_EXCL | NLM_F_CREATE, 16, {IFLA_ADDRESS, IFLA_MTU}},
        {"address dump", nl::addr_dump(9), RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP, 8, {}},
        {"address add", nl::addr_add_ipv4(9, 24, {10, 1, 2, 3}), RTM_NEWADDR,
         NLM_F_REQUEST | NLM_F_ACK | NLM_F_EXCL | NLM_F_CREATE, 8, {IFA_ADDRESS, IFA_LOCAL, IFA_BROADCAST}},
    };
    for (const auto& c : cases) {
        auto msgs = nl::split_messages(c.request.bytes);
        ASSERT_TRUE(msgs && msgs->size() == 1) << c.label;
        const auto& m = msgs->front();
        EXPECT_EQ(m.type, c.type) << c.label;
        EXPECT_EQ(m.flags, c.flags) << c.label;
        EXPECT_EQ(c.request.dump(), (c.flags & NLM_F_DUMP) == NLM_F_DUMP) << c.label;
        EXPECT_EQ(c.request.wants_ack(), (c.flags & NLM_F_ACK) != 0) << c.label;
        ASSERT_GE(m.payload.size(), c.header_len) << c.label;
        auto attrs = nl::split_attributes(m.payload.subspan(c.header_len));
        ASSERT_TRUE(attrs) << c.label;
        std::vector<std::uint16_t> types;
        for (const auto& a : *attrs) types.push_back(a.type);
        EXPECT_EQ(types, c.attr_types) << c.label;
    }

    const auto get_req = nl::link_get_by_name("eth0");
    auto get = nl::split_messages(get_req.bytes);
    auto name = nl::first_attribute((*get)[0].payload.subspan(16), IFLA_IFNAME);
    EXPECT_EQ(Bytes(name->value.begin(), name->value.end()), (Bytes{'e', 't', 'h', '0', 0}));

    // The two flag values become flags and change. {0, IFF_UP} marks IFF_UP as changed with its
    // bit cleared, and the header carries type 0 and family AF_UNSPEC.
    const auto set_req = nl::link_set(4, {0, IFF_UP, {}, {}});
    auto set = nl::split_messages(set_req.bytes);
    auto link = nl::LinkView::parse((*set)[0].payload);
    EXPECT_EQ(link->index, 4u);
    EXPECT_EQ(link->flags, 0u);
    EXPECT_EQ(link->change, static_cast<std::uint32_t>(IFF_UP));
    EXPECT_EQ(link->type, 0);
    EXPECT_EQ(link->family, AF_UNSPEC);

    const auto dump_req = nl::addr_dump(9);
    auto dump = nl::split_messages(dump_req.bytes);
    auto addr = nl::AddrView::parse((*dump)[0].payload);
    EXPECT_EQ(addr->index, 9u);
    EXPECT_EQ(addr->family, AF_UNSPEC);

    const auto add_req = nl::addr_add_ipv4(9, 24, {10, 1, 2, 3});
    auto add = nl::split_messages(add_req.bytes);
    auto added = nl::AddrView::parse((*add)[0].payload);
    EXPECT_EQ(added->family, AF_INET);
    EXPECT_EQ(added->prefix_len, 24);
    auto bcast = nl::first_attribute(added->attributes, IFA_BROADCAST);
    EXPECT_EQ(Bytes(bcast->value.begin(), bcast->value.end()), (Bytes{10, 1, 2, 255}));

    // A delete carries the received body byte for byte.
    Bytes body = cat({Bytes{AF_INET, 16, 0x80, 0xfd}, Bytes{9, 0, 0, 0}, attr(IFA_ADDRESS, {10, 9, 0, 1}),
                      attr(IFA_LABEL, {'x', 0})});
    const auto del_req = nl::addr_delete(body);
    auto del = nl::split_messages(del_req.bytes);
    ASSERT_TRUE(del);
    EXPECT_EQ((*del)[0].type, RTM_DELADDR);
    EXPECT_EQ((*del)[0].flags, NLM_F_REQUEST | NLM_F_ACK);
    EXPECT_EQ(Bytes((*del)[0].payload.begin(), (*del)[0].payload.end()), body);

    // stamp sets the seq and pid fields of an already built request in place. Requests can
    // therefore be numbered after they are built.
    nl::Request stamped = nl::link_dump();
    nl::stamp(stamped.bytes, 42, 1234);
    auto s = nl::split_messages(stamped.bytes);
    EXPECT_EQ((*s)[0].seq, 42u);
    EXPECT_EQ((*s)[0].pid, 1234u);
}

TEST(NetlinkRequest, BroadcastAddress) {
    using A = std::array<std::uint8_t, 4>;
    const std::tuple<A, int, A> cases[] = {
        {{192, 168, 1, 10}, 24, {192, 168, 1, 255}}, {{10, 1, 2, 3}, 32, {10, 1, 2, 3}},
        {{10, 1, 2, 3}, 0, {255, 255, 255, 255}},    {{10, 1, 2, 2}, 31, {10, 1, 2, 3}},
        {{172, 16, 0, 1}, 12, {172, 31, 255, 255}},
    };
    for (const auto& [addr, prefix, want] : cases)
        EXPECT_EQ(nl::ipv4_broadcast(addr, static_cast<std::uint8_t>(prefix)), want) << prefix;
}

TEST(NetlinkError, DebugFormsAndErrno) {
    struct Case {
        probekit::platform::Error error;
        std::string message;
        std::optional<int> os_error;
    };
    // message() gives a struct-like debug form. os_error is present only for kernel errors and for
    // client errors given an errno. That errno's text appears as the system description followed
    // by "(os error N)".
    const Case cases[] = {
        {nl::kernel_error(19), "Kernel { errno: 19, text: \"No such device (os error 19)\" }", 19},
        {nl::no_answer_error(), "NoAnswer", std::nullopt},
        {nl::no_hardware_address_error(), "NoHardwareAddress", std::nullopt},
        {nl::client_error("undecodable netlink answer"), "Client { detail: \"undecodable netlink answer\" }",
         std::nullopt},
        {nl::client_error("sending a netlink request failed", 105),
         "Client { detail: \"sending a netlink request failed\", os_error: \"No buffer space available (os error "
         "105)\" }",
         105},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_EQ(c.error.os_error(), c.os_error) << c.message;
    }
}

}  // namespace

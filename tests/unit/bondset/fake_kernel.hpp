/*
 * FakeKernel answers each link operation by first logging it as a text entry such as 'get_link
 * eth1' or 'set_link eth1 mtu 1500', counting that entry and failing it if the (entry, count) pair
 * is in its fail table; only then does it look up or change its links. Replies are built as byte
 * payloads in the layout of rtnetlink link and address messages, which the dump methods parse with
 * the platform's view types before handing them to callbacks. BondBench moves a FakeKernel into a
 * NetworkInterface and keeps a raw pointer to inspect it. It also captures printed output in
 * memory streams and records every control-file write.
 */
#pragma once

// A model of the kernel's links and addresses behind the bonding tool's link
// operations, with a log of every request and failures on chosen requests, and
// the one bench the bonding tool's tests run on: a handle over the model, its
// printed lines and its control-file writes.

#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tools/bondset/bonding.hpp"
#include "tools/bondset/network.hpp"

namespace probekit::test_support {

namespace bs = tools::bondset;
namespace nl = platform::netlink;
using Bytes = std::vector<std::uint8_t>;

struct FakeAddr {
    std::uint8_t family = AF_INET;
    std::uint8_t prefix = 24;
    Bytes address;
};

struct FakeLink {
    std::string name;
    std::uint32_t index = 0;
    std::uint32_t flags = 0;
    std::uint32_t mtu = 1500;
    Bytes mac;             // empty: no hardware address attribute
    std::uint16_t type = 1;
    std::vector<FakeAddr> addrs;
    std::optional<std::string> listed_name;  // the name in its messages, when not name
    // False leaves the MTU attribute out of the link message.
    bool has_mtu = true;
};

template <class T>
void put_native(Bytes& b, T v) {
    std::uint8_t raw[sizeof v];
    std::memcpy(raw, &v, sizeof v);
    b.insert(b.end(), raw, raw + sizeof v);
}

// Appends one attribute: a 16-bit length of header plus value (unpadded), a 16-bit type, the
// value, then zero padding to a 4-byte boundary. For example, 'eth1' plus its terminator is 5
// bytes, giving length 9 and 12 appended bytes.
inline void put_attr(Bytes& b, std::uint16_t type, const Bytes& value) {
    put_native<std::uint16_t>(b, static_cast<std::uint16_t>(4 + value.size()));
    put_native(b, type);
    b.insert(b.end(), value.begin(), value.end());
    while (b.size() % 4) b.push_back(0);
}

// Dotted form for 4-byte addresses; anything else is shown only by its size, so log entries stay
// short for IPv6.
inline std::string addr_text(const Bytes& a) {
    if (a.size() == 4) return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
    return fmt::format("<{} bytes>", a.size());
}

class FakeKernel : public bs::LinkOps {
public:
    std::vector<FakeLink> links;
    std::vector<std::string> log;
    // A request whose log entry is the key fails with the errno on the n-th time it is made.
    std::map<std::pair<std::string, int>, int> fail;

    // Forgets the requests made so far (set-up steps of a test).
    void reset_log() {
        // Both are cleared together so occurrence counts start again from one alongside the log.
        log.clear();
        seen_.clear();
    }

    FakeLink* by_name(std::string_view name) {
        for (auto& l : links)
            if (l.name == name) return &l;
        return nullptr;
    }
    FakeLink* by_index(std::uint32_t index) {
        for (auto& l : links)
            if (l.index == index) return &l;
        return nullptr;
    }

    // A 16-byte link header (family, pad, type, index, flags, a zero change mask) followed by the
    // name, MTU and hardware address attributes. The name is the listed name if set, and one
    // special listed name leaves the name attribute out.
    static Bytes link_payload(const FakeLink& l) {
        Bytes b{AF_UNSPEC, 0};
        put_native(b, l.type);
        put_native(b, l.index);
        put_native(b, l.flags);
        put_native<std::uint32_t>(b, 0);
        std::string shown = l.listed_name.value_or(l.name);
        if (shown != "\x01none") {
            Bytes name(shown.begin(), shown.end());
            name.push_back(0);
            put_attr(b, IFLA_IFNAME, name);
        }
        if (l.has_mtu) {
            Bytes mtu;
            put_native(mtu, l.mtu);
            put_attr(b, IFLA_MTU, mtu);
        }
        if (!l.mac.empty()) put_attr(b, IFLA_ADDRESS, l.mac);
        return b;
    }

    // An 8-byte address header (family, prefix length, zero flags and scope, link index) followed
    // by the address attribute.
    static Bytes addr_payload(const FakeLink& l, const FakeAddr& a) {
        Bytes b{a.family, a.prefix, 0, 0};
        put_native(b, l.index);
        put_attr(b, IFA_ADDRESS, a.address);
        return b;
    }

    platform::Result<bs::LinkMessage> get_link(std::string_view name) override {
        // Logged before the lookup, so an injected failure applies even to an existing link, and
        // an unknown name still appears in the log.
        if (auto e = record(fmt::format("get_link {}", name))) return std::unexpected(*e);
        auto* l = by_name(name);
        if (!l) return std::unexpected(nl::kernel_error(ENODEV));
        return bs::LinkMessage{link_payload(*l)};
    }

    platform::Result<void> dump_links(const std::function<void(const nl::LinkView&)>& on_link) override {
        if (auto e = record("dump_links")) return std::unexpected(*e);
        // Iterates over a copy, so a callback that changes links does not disturb the walk.
        auto snapshot = links;
        for (const auto& l : snapshot) {
            Bytes p = link_payload(l);
            on_link(*nl::LinkView::parse(p));
        }
        return {};
    }

    platform::Result<void> set_link(std::uint32_t index, const nl::LinkChange& c) override {
        auto* l = by_index(index);
        std::string what;
        // Only the up bit of the change mask is described and applied; the MAC is written as
        // lowercase hex pairs, e.g. ' mac 02:00:00:00:00:01'.
        if (c.change & IFF_UP) what += (c.flags & IFF_UP) ? " up" : " down";
        if (c.mtu) what += fmt::format(" mtu {}", *c.mtu);
        if (c.address) what += fmt::format(" mac {:02x}", fmt::join(*c.address, ":"));
        // A failing request is logged but changes nothing, because the state is only touched after
        // this check.
        if (auto e = record(fmt::format("set_link {}{}", l ? l->name : "?", what))) return std::unexpected(*e);
        if (!l) return std::unexpected(nl::kernel_error(ENODEV));
        if (c.change & IFF_UP) l->flags = (l->flags & ~static_cast<std::uint32_t>(IFF_UP)) | (c.flags & IFF_UP);
        if (c.mtu) l->mtu = *c.mtu;
        if (c.address) l->mac = *c.address;
        return {};
    }

    platform::Result<void> dump_addresses(std::uint32_t index, const bs::AddrVisitor& on_addr) override {
        auto* l = by_index(index);
        if (auto e = record(fmt::format("dump_addresses {}", l ? l->name : "?"))) return std::unexpected(*e);
        // An unknown index is logged as '?' and yields an empty, successful dump.
        if (!l) return {};
        // Copies the link so the visitor can delete addresses during the dump and still see every
        // address in the original order.
        FakeLink snapshot = *l;
        for (const auto& a : snapshot.addrs) {
            Bytes p = addr_payload(snapshot, a);
            // The visitor's error ends the dump with that error; a false result stops it early
            // with success.
            auto go_on = on_addr(*nl::AddrView::parse(p));
            if (!go_on) return std::unexpected(go_on.error());
            if (!*go_on) break;
        }
        return {};
    }

    platform::Result<void> delete_address(std::span<const std::uint8_t> payload) override {
        // The address to remove is read back from the request payload; every stored address with
        // the same bytes and family is erased.
        auto v = nl::AddrView::parse(payload);
        auto* l = by_index(v->index);
        Bytes a(v->address()->begin(), v->address()->end());
        if (auto e = record(fmt::format("delete {} {}", l ? l->name : "?", addr_text(a)))) return std::unexpected(*e);
        std::erase_if(l->addrs, [&](const FakeAddr& x) { return x.address == a && x.family == v->family; });
        return {};
    }

    platform::Result<void> add_ipv4_address(std::uint32_t index, std::uint8_t prefix,
                                            platform::Ipv4Addr address) override {
        auto* l = by_index(index);
        Bytes a(address.octets.begin(), address.octets.end());
        if (auto e = record(fmt::format("add {} {}/{}", l ? l->name : "?", addr_text(a), prefix)))
            return std::unexpected(*e);
        l->addrs.push_back(FakeAddr{AF_INET, prefix, a});
        return {};
    }

private:
    std::map<std::string, int> seen_;

    // Counts this exact entry and logs it. If (entry, count) is in the fail table, it returns that
    // errno as a kernel error. For example, with {"get_link eth1", 4} set, the first three lookups
    // succeed and the fourth fails.
    std::optional<platform::Error> record(std::string entry) {
        int n = ++seen_[entry];
        log.push_back(entry);
        auto it = fail.find({entry, n});
        if (it == fail.end()) return std::nullopt;
        return nl::kernel_error(it->second);
    }
};

inline constexpr std::uint32_t kLinkUp = IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST;
inline const Bytes kLinkLocal6{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// A master with IPv4 and IPv6 addresses, two free slaves (one with
// addresses), one attached slave and a tunnel without hardware address.
inline std::vector<FakeLink> bonding_links(Bytes master_mac = {2, 0, 0, 0, 0, 1}) {
    return {
        {"bond0", 10, kLinkUp | IFF_MASTER, 1500, std::move(master_mac), 1,
         {{AF_INET, 24, {192, 168, 0, 1}}, {AF_INET6, 64, kLinkLocal6}, {AF_INET, 32, {172, 16, 0, 9}}}, {}, true},
        {"eth1", 21, kLinkUp, 9000, {0x52, 0x54, 0, 0xab, 0xcd, 0xef}, 1,
         {{AF_INET, 24, {10, 0, 0, 1}}, {AF_INET6, 64, kLinkLocal6}, {AF_INET, 16, {10, 0, 0, 2}}}, {}, true},
        {"eth2", 22, kLinkUp, 1500, {0x52, 0x54, 0, 0, 0, 2}, 1, {}, {}, true},
        {"eth3", 23, kLinkUp | IFF_SLAVE, 1500, {2, 0, 0, 0, 0, 1}, 1, {}, {}, true},
        {"tun0", 30, kLinkUp, 1480, {}, 65534, {}, {}, true},
    };
}

struct Write {
    std::string path;
    std::string contents;
    bool operator==(const Write&) const = default;
};

// One handle over a kernel model: what it printed and wrote, and what it asked.
struct BondBench {
    FakeKernel* kernel = nullptr;
    // Owns the kernel model; kernel is a non-owning pointer into it, valid while iface lives.
    std::unique_ptr<bs::NetworkInterface> iface;
    std::vector<Write> writes;
    std::map<std::string, int> write_fails;  // path -> errno
    char* out_buf = nullptr;
    std::size_t out_len = 0;
    char* err_buf = nullptr;
    std::size_t err_len = 0;
    std::FILE* out = nullptr;
    std::FILE* err = nullptr;

    // abi and verbose are passed to the interface as given. The write callback logs every write
    // before checking write_fails, so a refused write is still listed.
    BondBench(std::int32_t abi, bool verbose, std::vector<FakeLink> links) {
        auto k = std::make_unique<FakeKernel>();
        k->links = std::move(links);
        kernel = k.get();
        out = open_memstream(&out_buf, &out_len);
        err = open_memstream(&err_buf, &err_len);
        iface = std::make_unique<bs::NetworkInterface>(
            std::move(k), abi, verbose, out,
            [this](const std::string& path, std::string_view contents) -> platform::Result<void> {
                writes.push_back({path, std::string(contents)});
                if (auto it = write_fails.find(path); it != write_fails.end()) return platform::fail_errno(it->second);
                return {};
            });
    }
    BondBench(const BondBench&) = delete;
    BondBench& operator=(const BondBench&) = delete;
    ~BondBench() {
        // The interface goes first since it owns the kernel and prints to out; the streams are
        // closed before their buffers are freed.
        iface.reset();
        std::fclose(out);
        std::fclose(err);
        std::free(out_buf);
        std::free(err_buf);
    }
    std::string out_text() {
        // A memory stream's buffer and length are only updated on flush or close, so flushing
        // first is needed to see everything printed.
        std::fflush(out);
        return std::string(out_buf, out_len);
    }
    std::string err_text() {
        std::fflush(err);
        return std::string(err_buf, err_len);
    }
    // The master as a command confirms it; the lookup is left out of the log.
    bs::ConfirmedMaster master(const std::string& name = "bond0") {
        // Assumes the link exists and confirms as a master; clearing the log afterwards keeps this
        // lookup out of the counts that tests inject against.
        auto link = iface->get_link_info(name);
        kernel->reset_log();
        return *bs::ConfirmedMaster::from_link(name, link->view());
    }
    // The IPv4 addresses of a link as "a.b.c.d/prefix".
    std::vector<std::string> v4_of(const std::string& name) {
        std::vector<std::string> v4;
        // IPv4 only, in stored order; the link must exist.
        for (const auto& a : kernel->by_name(name)->addrs)
            if (a.family == AF_INET) v4.push_back(addr_text(a.address) + "/" + std::to_string(a.prefix));
        return v4;
    }
};

}  // namespace probekit::test_support

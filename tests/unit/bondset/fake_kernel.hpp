#pragma once

// A model of the kernel's links and addresses behind the bonding tool's link
// operations, with a log of every request and failures on chosen requests.

#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tools/bondset/network.hpp"

namespace probekit::test_support {

namespace bn = tools::bondset::network;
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
    bool has_mtu = true;
};

template <class T>
void put_native(Bytes& b, T v) {
    std::uint8_t raw[sizeof v];
    std::memcpy(raw, &v, sizeof v);
    b.insert(b.end(), raw, raw + sizeof v);
}

inline void put_attr(Bytes& b, std::uint16_t type, const Bytes& value) {
    put_native<std::uint16_t>(b, static_cast<std::uint16_t>(4 + value.size()));
    put_native(b, type);
    b.insert(b.end(), value.begin(), value.end());
    while (b.size() % 4) b.push_back(0);
}

inline std::string addr_text(const Bytes& a) {
    if (a.size() == 4) return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
    return fmt::format("<{} bytes>", a.size());
}

class FakeKernel : public bn::LinkOps {
public:
    std::vector<FakeLink> links;
    std::vector<std::string> log;
    // A request whose log entry is the key fails with the errno on the n-th time it is made.
    std::map<std::pair<std::string, int>, int> fail;

    // Forgets the requests made so far (set-up steps of a test).
    void reset_log() {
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

    static Bytes addr_payload(const FakeLink& l, const FakeAddr& a) {
        Bytes b{a.family, a.prefix, 0, 0};
        put_native(b, l.index);
        put_attr(b, IFA_ADDRESS, a.address);
        return b;
    }

    bn::NlResult<bn::LinkMessage> get_link(std::string_view name) override {
        if (auto e = record(fmt::format("get_link {}", name))) return std::unexpected(*e);
        auto* l = by_name(name);
        if (!l) return std::unexpected(nl::Error::kernel(ENODEV));
        return bn::LinkMessage{link_payload(*l)};
    }

    bn::NlResult<void> dump_links(const std::function<void(const nl::LinkView&)>& on_link) override {
        if (auto e = record("dump_links")) return std::unexpected(*e);
        auto snapshot = links;
        for (const auto& l : snapshot) {
            Bytes p = link_payload(l);
            on_link(*nl::LinkView::parse(p));
        }
        return {};
    }

    bn::NlResult<void> set_link(std::uint32_t index, const nl::LinkChange& c) override {
        auto* l = by_index(index);
        std::string what;
        if (c.change & IFF_UP) what += (c.flags & IFF_UP) ? " up" : " down";
        if (c.mtu) what += fmt::format(" mtu {}", *c.mtu);
        if (c.address) what += fmt::format(" mac {:02x}", fmt::join(*c.address, ":"));
        if (auto e = record(fmt::format("set_link {}{}", l ? l->name : "?", what))) return std::unexpected(*e);
        if (!l) return std::unexpected(nl::Error::kernel(ENODEV));
        if (c.change & IFF_UP) l->flags = (l->flags & ~static_cast<std::uint32_t>(IFF_UP)) | (c.flags & IFF_UP);
        if (c.mtu) l->mtu = *c.mtu;
        if (c.address) l->mac = *c.address;
        return {};
    }

    bn::NlResult<void> dump_addresses(std::uint32_t index,
                                      const std::function<bn::NlResult<bool>(const nl::AddrView&)>& on_addr) override {
        auto* l = by_index(index);
        if (auto e = record(fmt::format("dump_addresses {}", l ? l->name : "?"))) return std::unexpected(*e);
        if (!l) return {};
        FakeLink snapshot = *l;
        for (const auto& a : snapshot.addrs) {
            Bytes p = addr_payload(snapshot, a);
            auto go_on = on_addr(*nl::AddrView::parse(p));
            if (!go_on) return std::unexpected(go_on.error());
            if (!*go_on) break;
        }
        return {};
    }

    bn::NlResult<void> delete_address(std::span<const std::uint8_t> payload) override {
        auto v = nl::AddrView::parse(payload);
        auto* l = by_index(v->index);
        Bytes a(v->address()->begin(), v->address()->end());
        if (auto e = record(fmt::format("delete {} {}", l ? l->name : "?", addr_text(a)))) return std::unexpected(*e);
        std::erase_if(l->addrs, [&](const FakeAddr& x) { return x.address == a && x.family == v->family; });
        return {};
    }

    bn::NlResult<void> add_ipv4_address(std::uint32_t index, std::uint8_t prefix, bn::Ipv4Octets address) override {
        auto* l = by_index(index);
        Bytes a(address.begin(), address.end());
        if (auto e = record(fmt::format("add {} {}/{}", l ? l->name : "?", addr_text(a), prefix)))
            return std::unexpected(*e);
        l->addrs.push_back(FakeAddr{AF_INET, prefix, a});
        return {};
    }

private:
    std::map<std::string, int> seen_;

    std::optional<nl::Error> record(std::string entry) {
        int n = ++seen_[entry];
        log.push_back(entry);
        auto it = fail.find({entry, n});
        if (it == fail.end()) return std::nullopt;
        return nl::Error::kernel(it->second);
    }
};

}  // namespace probekit::test_support

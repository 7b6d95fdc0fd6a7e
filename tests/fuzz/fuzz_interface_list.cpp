// The interface list reader over arbitrary entries of the system's list, and
// the choices the tools make from what it reads: pkneigh's interface, own
// address and probe addresses, pkskew's source address, pkhops' zone and
// link-local interface.
// Input: entries of [name byte][4 flag bytes][family byte][address][mask byte],
// where the family byte picks packet, IPv4, IPv6, another family or no
// address, the address fills its family's socket address (a packet address
// takes a length byte first), and the mask byte's low bit gives it a mask of
// the address's family made from the following bytes.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "hopscan/destination.hpp"
#include "neighprobe/choice.hpp"
#include "neighprobe/run.hpp"
#include "platform/netif.hpp"
#include "skewmeter/source.hpp"

namespace pf = probekit::platform;
namespace np = probekit::neighprobe;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

struct Reader {
    std::span<const std::uint8_t> rest;
    std::uint8_t byte() {
        if (rest.empty()) return 0;
        const std::uint8_t b = rest[0];
        rest = rest.subspan(1);
        return b;
    }
    void fill(void* out, std::size_t n) {
        const std::size_t k = std::min(n, rest.size());
        std::memcpy(out, rest.data(), k);
        rest = rest.subspan(k);
    }
};

// The names the tools look for, and a few that collide with indexes.
constexpr std::array<const char*, 8> kNames = {"lo", "eth0", "enp3s0", "bond0", "7", "wlan0", "a", ""};

// Socket addresses of exactly their family's size, so a read past one is seen.
struct Storage {
    std::deque<std::string> names;
    std::vector<std::unique_ptr<std::uint8_t[]>> blocks;
    std::deque<ifaddrs> entries;

    sockaddr* address(Reader& in, std::uint8_t family) {
        std::size_t size = 0;
        sa_family_t af = AF_UNSPEC;
        switch (family % 5) {
            case 0: size = sizeof(sockaddr_ll); af = AF_PACKET; break;
            case 1: size = sizeof(sockaddr_in); af = AF_INET; break;
            case 2: size = sizeof(sockaddr_in6); af = AF_INET6; break;
            case 3: size = sizeof(sockaddr); af = AF_UNIX; break;
            default: return nullptr;
        }
        auto block = std::make_unique<std::uint8_t[]>(size);
        std::memset(block.get(), 0, size);
        in.fill(block.get() + sizeof(sa_family_t), size - sizeof(sa_family_t));
        std::memcpy(block.get(), &af, sizeof af);
        blocks.push_back(std::move(block));
        return reinterpret_cast<sockaddr*>(blocks.back().get());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in{{data, size}};
    Storage s;
    ifaddrs* head = nullptr;
    ifaddrs** link = &head;
    while (!in.rest.empty() && s.entries.size() < 64) {
        ifaddrs& e = s.entries.emplace_back();
        const std::uint8_t name = in.byte();
        e.ifa_name = name == 0xff ? nullptr : s.names.emplace_back(kNames[name % kNames.size()]).data();
        std::uint32_t flags = 0;
        in.fill(&flags, sizeof flags);
        e.ifa_flags = flags;
        const std::uint8_t family = in.byte();
        e.ifa_addr = s.address(in, family);
        if (e.ifa_addr != nullptr && (in.byte() & 1) != 0) e.ifa_netmask = s.address(in, family);
        *link = &e;
        link = &e.ifa_next;
    }

    const auto list = pf::interfaces_from(head, [](const char* n) { return static_cast<std::uint32_t>(std::strlen(n) + 1); });
    for (std::size_t i = 0; i < list.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) check(list[i].name != list[j].name);
        for (const auto& net : list[i].networks) check(net.prefix <= (net.address.is_v4() ? 32 : 128));
    }

    // The target comes from the input's last four bytes, so it can lie on a
    // network that the list holds.
    pf::Ipv4Addr target{{10, 0, 0, 1}};
    if (size >= 4) std::copy_n(data + size - 4, 4, target.octets.begin());

    for (const std::optional<std::string>& device : {std::optional<std::string>{}, std::optional<std::string>{"eth0"}}) {
        auto chosen = np::find_interface(list, device, target);
        if (!chosen) continue;
        check(chosen->index < list.size());
        const auto& iface = list[chosen->index];
        if (device) check(iface.name == *device);
        else check(np::is_suitable(iface));
        (void)np::check_hardware_address(iface);
        for (int mode = 0; mode < 4; ++mode) {
            np::NeighProbeConfig config;
            config.duplicate_address_detection = mode == 1;
            config.unsolicited_arp = mode == 2;
            config.arp_answer = mode == 3;
            if (mode == 0) config.source = "10.0.0.9";
            auto base = np::choose_base(config, iface);
            if (!base) {
                check(!base.error().error.message().empty());
                continue;
            }
            auto own = np::check_answer_mode(config, iface, target, base->base);
            if (!own) {
                check(!own.error().error.message().empty());
                continue;
            }
            auto addresses = np::choose_probe_addresses(config, iface, target, *own);
            if (addresses && config.duplicate_address_detection) check(addresses->sender == pf::Ipv4Addr{{0, 0, 0, 0}});
        }
    }
    np::NeighProbeConfig named;
    named.device = "bond0";
    if (auto picked = np::select_interface_from(list, named, target)) check(picked->name == "bond0");

    if (auto source = probekit::skewmeter::choose_source(list)) {
        check(std::any_of(list.begin(), list.end(), [&](const pf::NetInterface& i) {
            return (i.flags & IFF_LOOPBACK) == 0 &&
                   std::any_of(i.networks.begin(), i.networks.end(),
                               [&](const pf::IpNetwork& n) { return n.address.is_v4() && n.address.v4() == *source; });
        }));
    }

    for (const char* zone : {"eth0", "7", "4294967296", "", "2"}) {
        auto via = probekit::hopscan::zone_interface(list, zone);
        if (via) check(*via >= list.data() && *via < list.data() + list.size());
    }
    if (const auto* via = probekit::hopscan::default_link_local_interface(list)) check((via->flags & IFF_UP) != 0);
    return 0;
}

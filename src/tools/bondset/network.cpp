#include "tools/bondset/network.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/logging.hpp"
#include "platform/fd.hpp"
#include "platform/utf8.hpp"

namespace probekit::tools::bondset::network {

namespace {

[[maybe_unused]] constexpr std::string_view LOG_TARGET = "probekit::tools::bondset::network";

NlError unexpected_answer(std::uint16_t type) {
    return NlError::client(fmt::format("unexpected netlink answer of type {}", type));
}

// ---- netlink requests ----

// The first answer of a link lookup by name as a link.
NlResult<nl::LinkView> found_link(const std::optional<nl::MessageView>& first) {
    if (!first) return std::unexpected(NlError::no_answer());
    if (first->type != RTM_NEWLINK) return std::unexpected(unexpected_answer(first->type));
    auto link = nl::LinkView::parse(first->payload);
    if (!link) return std::unexpected(NlError::client("undecodable link message"));
    return *link;
}

// Reads an address dump of the link with that index to its end, or until
// on_addr asks to stop.
NlResult<void> walk_addresses(nl::Answers& answers, std::uint32_t index,
                              const std::function<NlResult<bool>(const nl::AddrView&)>& on_addr) {
    for (;;) {
        auto m = answers.next();
        if (!m) return std::unexpected(m.error());
        if (!*m) return {};
        if ((*m)->type != RTM_NEWADDR) return std::unexpected(unexpected_answer((*m)->type));
        auto addr = nl::AddrView::parse((*m)->payload);
        if (!addr) return std::unexpected(NlError::client("undecodable address message"));
        // The kernel filters by index on a strict socket; an older one sends all.
        if (addr->index != index) continue;
        auto go_on = on_addr(*addr);
        if (!go_on) return std::unexpected(go_on.error());
        if (!*go_on) return {};
    }
}

}  // namespace

NlResult<void> LinkOps::dump_addresses_by_name(std::string_view name,
                                               const std::function<NlResult<bool>(const nl::AddrView&)>& on_addr) {
    auto link = get_link(name);
    if (!link) return std::unexpected(link.error());
    return dump_addresses(link->view().index, on_addr);
}

NlResult<LinkMessage> NetlinkOps::get_link(std::string_view name) {
    auto answers = handle_.request(nl::link_get_by_name(name));
    auto first = answers.next();
    if (!first) return std::unexpected(first.error());
    if (auto link = found_link(*first); !link) return std::unexpected(link.error());
    const auto& payload = (**first).payload;
    return LinkMessage{{payload.begin(), payload.end()}};
}

NlResult<void> NetlinkOps::dump_links(const std::function<void(const nl::LinkView&)>& on_link) {
    auto answers = handle_.request(nl::link_dump());
    for (;;) {
        auto m = answers.next();
        if (!m) return std::unexpected(m.error());
        if (!*m) return {};
        if ((*m)->type != RTM_NEWLINK) return std::unexpected(unexpected_answer((*m)->type));
        auto link = nl::LinkView::parse((*m)->payload);
        if (!link) return std::unexpected(NlError::client("undecodable link message"));
        on_link(*link);
    }
}

NlResult<void> NetlinkOps::set_link(std::uint32_t index, const nl::LinkChange& change) {
    return handle_.request_ack(nl::link_set(index, change));
}

NlResult<void> NetlinkOps::dump_addresses(std::uint32_t index,
                                          const std::function<NlResult<bool>(const nl::AddrView&)>& on_addr) {
    auto answers = handle_.request(nl::addr_dump(index));
    return walk_addresses(answers, index, on_addr);
}

NlResult<void> NetlinkOps::dump_addresses_by_name(std::string_view name,
                                                  const std::function<NlResult<bool>(const nl::AddrView&)>& on_addr) {
    std::uint32_t index = 0;  // written on the task before the answers are handed back
    auto answers = handle_.request_then(nl::link_get_by_name(name),
                                        [&index](std::optional<nl::MessageView> first) -> NlResult<nl::Request> {
                                            auto link = found_link(first);
                                            if (!link) return std::unexpected(link.error());
                                            index = link->index;
                                            return nl::addr_dump(index);
                                        });
    return walk_addresses(answers, index, on_addr);
}

NlResult<void> NetlinkOps::delete_address(std::span<const std::uint8_t> addr_payload) {
    return handle_.request_ack(nl::addr_delete(addr_payload));
}

NlResult<void> NetlinkOps::add_ipv4_address(std::uint32_t index, std::uint8_t prefix_len, Ipv4Octets address) {
    return handle_.request_ack(nl::addr_add_ipv4(index, prefix_len, address));
}

// ---- control files and the driver's version ----

std::expected<void, int> write_control_file(const std::string& path, std::string_view contents) {
    platform::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return std::unexpected(errno);
    std::size_t done = 0;
    while (done < contents.size()) {
        ssize_t n = ::write(fd.get(), contents.data() + done, contents.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::optional<std::int32_t> parse_abi_version(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > std::int64_t{INT32_MAX} + 1) return std::nullopt;
    }
    if (negative) value = -value;
    if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

std::optional<std::int32_t> get_bonding_abi_version(const std::filesystem::path& root) {
    struct stat st {};
    if (::stat((root / "sys/class/net/bonding_masters").c_str(), &st) != 0) return std::nullopt;
    constexpr std::int32_t kUnreadable = 2;
    platform::Fd fd(::open((root / "sys/module/bonding/parameters/abi_version").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return kUnreadable;
    std::string text;
    char buf[256];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return kUnreadable;
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    if (!platform::is_valid_utf8(text)) return kUnreadable;
    return parse_abi_version(text);
}

// ---- the handle ----

NetworkInterface::NetworkInterface(std::unique_ptr<LinkOps> ops, std::int32_t abi, bool verbose_flag,
                                   std::FILE* stream, ControlWriter writer)
    : handle(std::move(ops)), abi_version(abi), verbose(verbose_flag), out(stream), write_file(std::move(writer)) {}

BondResult<NetworkInterface> NetworkInterface::create(nl::Runtime& runtime, bool verbose) {
    auto conn = nl::connect();
    if (!conn) return std::unexpected(BondError::other("Failed to create network connection"));
    // No multicast group is joined, so the kernel sends nothing unasked.
    std::move(conn->driver).spawn(runtime);
    auto ops = std::make_unique<NetlinkOps>(std::move(conn->handle));
    return NetworkInterface(std::move(ops), get_bonding_abi_version().value_or(0), verbose);
}

void NetworkInterface::progress(const std::string& line) {
    if (!verbose) return;
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
}

NlResult<std::uint32_t> NetworkInterface::get_link_index(std::string_view name) {
    auto link = handle->get_link(name);
    if (!link) return std::unexpected(link.error());
    return link->view().index;
}

NlResult<LinkMessage> NetworkInterface::get_link_info(std::string_view name) { return handle->get_link(name); }

NlResult<std::uint32_t> NetworkInterface::get_interface_flags(std::string_view name) {
    auto link = handle->get_link(name);
    if (!link) return std::unexpected(link.error());
    return link->view().flags;
}

NlResult<HwAddr> NetworkInterface::get_interface_mac(std::string_view name) {
    auto link = handle->get_link(name);
    if (!link) return std::unexpected(link.error());
    auto bytes = link->view().six_byte_address();
    if (!bytes) return std::unexpected(NlError::no_hardware_address());
    HwAddr mac{};
    std::copy(bytes->begin(), bytes->end(), mac.begin());
    progress(fmt::format("Interface '{}': MAC address is {}\n", name, hw_text(mac)));
    return mac;
}

NlResult<std::uint32_t> NetworkInterface::get_interface_mtu(std::string_view name) {
    auto link = handle->get_link(name);
    if (!link) return std::unexpected(link.error());
    auto mtu = link->view().mtu();
    if (!mtu) return std::unexpected(NlError::no_answer());
    progress(fmt::format("Interface '{}': MTU is {}\n", name, *mtu));
    return *mtu;
}

NlResult<void> NetworkInterface::set_link(std::string_view name, const nl::LinkChange& change) {
    auto index = get_link_index(name);
    if (!index) return std::unexpected(index.error());
    return handle->set_link(*index, change);
}

NlResult<void> NetworkInterface::set_interface_mac(std::string_view name, const HwAddr& mac) {
    nl::LinkChange change;
    change.address = std::vector<std::uint8_t>(mac.begin(), mac.end());
    if (auto r = set_link(name, change); !r) return r;
    progress(fmt::format("Interface '{}': MAC address set to {}\n", name, hw_text(mac)));
    return {};
}

NlResult<void> NetworkInterface::set_interface_mtu(std::string_view name, std::uint32_t mtu) {
    nl::LinkChange change;
    change.mtu = mtu;
    if (auto r = set_link(name, change); !r) return r;
    progress(fmt::format("Interface '{}': MTU set to {}\n", name, mtu));
    return {};
}

NlResult<void> NetworkInterface::set_interface_up(std::string_view name) {
    if (auto r = set_link(name, nl::LinkChange{IFF_UP, IFF_UP, {}, {}}); !r) return r;
    progress(fmt::format("Interface '{}': Enabled\n", name));
    return {};
}

NlResult<void> NetworkInterface::set_interface_down(std::string_view name) {
    if (auto r = set_link(name, nl::LinkChange{0, IFF_UP, {}, {}}); !r) return r;
    progress(fmt::format("Interface '{}': Disabled\n", name));
    return {};
}

NlResult<void> NetworkInterface::clear_interface_address(std::string_view name) {
    auto index = get_link_index(name);
    if (!index) return std::unexpected(index.error());
    auto r = handle->dump_addresses(*index, [&](const nl::AddrView& addr) -> NlResult<bool> {
        if (addr.family != AF_INET) return true;
        // The whole message goes back as received, so the kernel deletes
        // exactly this address (local, prefix and peer alike).
        if (auto d = handle->delete_address(addr.payload); !d) return std::unexpected(d.error());
        return true;
    });
    if (!r) return r;
    progress(fmt::format("Interface '{}': Address cleared\n", name));
    return {};
}

NlResult<void> NetworkInterface::copy_address_config(std::string_view master, std::string_view slave) {
    auto master_index = get_link_index(master);
    if (!master_index) return std::unexpected(master_index.error());
    auto slave_index = get_link_index(slave);
    if (!slave_index) return std::unexpected(slave_index.error());

    struct Kept {
        std::uint8_t prefix_len;
        std::optional<Ipv4Octets> address;
    };
    std::vector<Kept> kept;
    auto dumped = handle->dump_addresses(*master_index, [&](const nl::AddrView& addr) -> NlResult<bool> {
        if (addr.family == AF_INET) kept.push_back(Kept{addr.prefix_len, addr.first_ipv4_address()});
        return true;
    });
    if (!dumped) return dumped;

    if (auto r = clear_interface_address(slave); !r) return r;
    for (const auto& k : kept) {
        if (!k.address) continue;
        if (auto r = handle->add_ipv4_address(*slave_index, k.prefix_len, *k.address); !r) return r;
        progress(fmt::format("Interface '{}': Set IP address to {}.{}.{}.{}\n", slave, (*k.address)[0],
                             (*k.address)[1], (*k.address)[2], (*k.address)[3]));
    }
    return {};
}

// ---- reports ----

NlResult<Ipv4Octets> NetworkInterface::get_interface_ip(std::string_view name) {
    Ipv4Octets found{0, 0, 0, 0};
    auto r = handle->dump_addresses_by_name(name, [&](const nl::AddrView& addr) -> NlResult<bool> {
        if (addr.family != AF_INET) return true;
        auto v4 = addr.first_ipv4_address();
        if (!v4) return true;
        found = *v4;
        return false;
    });
    if (!r) return std::unexpected(r.error());
    return found;
}

NlResult<void> NetworkInterface::show_interfaces(std::optional<std::string_view> name) {
    constexpr Ipv4Octets kLookupFailed{127, 0, 0, 1};
    if (name) {
        auto link = get_link_info(*name);
        if (!link) return std::unexpected(link.error());
        auto ip = get_interface_ip(*name).value_or(kLookupFailed);
        display_interface_with_ip(link->view(), ip, out);
        return {};
    }
    return handle->dump_links([&](const nl::LinkView& link) {
        std::string link_name = link.name().value_or("unknown");
        auto ip = get_interface_ip(link_name).value_or(kLookupFailed);
        display_interface_with_ip(link, ip, out);
    });
}

std::string interface_report(const nl::LinkView& link, const Ipv4Octets& address) {
    std::string out;
    // Link names may hold control characters; they must not reach the terminal as such.
    out += fmt::format("The result of SIOCGIFFLAGS on {} is {:x}.\n",
                       platform::escape_controls(link.name().value_or("unknown")), link.flags & 0xffffu);
    std::string octets;
    for (auto o : address) octets += o < 0x80 ? fmt::format("{:02x}.", o) : fmt::format("ffffff{:02x}.", o);
    out += "The result of SIOCGIFADDR is " + octets + "\n";
    if (auto hw = link.address(); hw && hw->size() >= 6) {
        const auto& b = *hw;
        out += fmt::format("The result of SIOCGIFHWADDR is type {}  {:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}.\n",
                           link.type, b[0], b[1], b[2], b[3], b[4], b[5]);
    }
    out += "The result of SIOCGIFMETRIC is 0\n";
    if (auto mtu = link.mtu()) out += fmt::format("The result of SIOCGIFMTU is {}\n", *mtu);
    return out;
}

void display_interface_with_ip(const nl::LinkView& link, const Ipv4Octets& address, std::FILE* out) {
    // Each line goes out as one piece.
    std::string text = interface_report(link, address);
    std::string_view rest = text;
    while (!rest.empty()) {
        auto line = rest.substr(0, rest.find('\n') + 1);
        std::fwrite(line.data(), 1, line.size(), out);
        rest.remove_prefix(line.size());
    }
}

std::string hw_text(const HwAddr& mac) {
    return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

}  // namespace probekit::tools::bondset::network

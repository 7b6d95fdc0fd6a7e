/*
 * Carries out pkbond's link and address operations over route netlink and reads the bonding
 * driver's ABI version from sysfs. NetlinkOps turns each LinkOps request into a request on the
 * client handle and reads the answers one at a time, checking each answer's type and decoding it
 * before passing it on. NetworkInterface resolves names through get_link and builds its setters,
 * address copy and reports on those requests, printing progress lines only when verbose. Dumps
 * hand each entry to a visitor, which may make requests of its own and may end the walk early.
 */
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
#include "platform/cli_numbers.hpp"
#include "platform/fd.hpp"
#include "platform/utf8.hpp"
#include "tools/bondset/output.hpp"

namespace probekit::tools::bondset {

namespace {

[[maybe_unused]] constexpr std::string_view LOG_TARGET = "probekit::tools::bondset::network";

// The type goes into the message as a plain number, e.g. "unexpected netlink answer of type 3".
Error unexpected_answer(std::uint16_t type) {
    return nl::client_error(fmt::format("unexpected netlink answer of type {}", type));
}

// ---- netlink requests ----

// The first answer of a link lookup by name as a link.
Result<nl::LinkView> found_link(const std::optional<nl::MessageView>& first) {
    // An empty optional means the lookup brought no answer at all; any answer other than a link
    // message is an error rather than being skipped.
    if (!first) return std::unexpected(nl::no_answer_error());
    if (first->type != RTM_NEWLINK) return std::unexpected(unexpected_answer(first->type));
    auto link = nl::LinkView::parse(first->payload);
    if (!link) return std::unexpected(nl::client_error("undecodable link message"));
    return *link;
}

// Reads an address dump of the link with that index to its end, or until
// on_addr asks to stop.
Result<void> walk_addresses(nl::Answers& answers, std::uint32_t index, const AddrVisitor& on_addr) {
    for (;;) {
        // next() gives an error, an empty optional at the end of the dump, or the next message.
        auto answer = answers.next();
        if (!answer) return std::unexpected(answer.error());
        if (!*answer) return {};
        if ((*answer)->type != RTM_NEWADDR) return std::unexpected(unexpected_answer((*answer)->type));
        auto addr = nl::AddrView::parse((*answer)->payload);
        if (!addr) return std::unexpected(nl::client_error("undecodable address message"));
        // The kernel filters by index on a strict socket; an older one sends all.
        if (addr->index != index) continue;
        // A visitor error ends the walk with that error; false ends it with success and leaves the
        // rest of the dump unread.
        auto go_on = on_addr(*addr);
        if (!go_on) return std::unexpected(go_on.error());
        if (!*go_on) return {};
    }
}

}  // namespace

// Two separate requests: the index comes from the lookup's first answer, and the dump is then
// asked for that index.
Result<void> LinkOps::dump_addresses_by_name(std::string_view name, const AddrVisitor& on_addr) {
    auto link = get_link(name);
    if (!link) return std::unexpected(link.error());
    return dump_addresses(link->view().index, on_addr);
}

Result<LinkMessage> NetlinkOps::get_link(std::string_view name) {
    auto answers = handle_.request(nl::link_get_by_name(name));
    auto first = answers.next();
    if (!first) return std::unexpected(first.error());
    // found_link checks the answer's type and that it parses, which LinkMessage::view relies on;
    // the payload is then copied so it outlives the answers.
    if (auto link = found_link(*first); !link) return std::unexpected(link.error());
    const auto& payload = (**first).payload;
    return LinkMessage{{payload.begin(), payload.end()}};
}

// Unlike the address walk, on_link cannot stop the dump: every link is passed on until the end or
// the first error.
Result<void> NetlinkOps::dump_links(const std::function<void(const nl::LinkView&)>& on_link) {
    auto answers = handle_.request(nl::link_dump());
    for (;;) {
        auto answer = answers.next();
        if (!answer) return std::unexpected(answer.error());
        if (!*answer) return {};
        if ((*answer)->type != RTM_NEWLINK) return std::unexpected(unexpected_answer((*answer)->type));
        auto link = nl::LinkView::parse((*answer)->payload);
        if (!link) return std::unexpected(nl::client_error("undecodable link message"));
        on_link(*link);
    }
}

Result<void> NetlinkOps::set_link(std::uint32_t index, const nl::LinkChange& change) {
    return handle_.request_ack(nl::link_set(index, change));
}

Result<void> NetlinkOps::dump_addresses(std::uint32_t index, const AddrVisitor& on_addr) {
    auto answers = handle_.request(nl::addr_dump(index));
    return walk_addresses(answers, index, on_addr);
}

Result<void> NetlinkOps::dump_addresses_by_name(std::string_view name, const AddrVisitor& on_addr) {
    std::uint32_t index = 0;  // written on the task before the answers are handed back
    // The callback runs on the connection task with the lookup's first answer and returns the dump
    // request to send next; a failed lookup is returned from it instead of a request.
    auto answers = handle_.request_then(nl::link_get_by_name(name),
                                        [&index](std::optional<nl::MessageView> first) -> Result<nl::Request> {
                                            auto link = found_link(first);
                                            if (!link) return std::unexpected(link.error());
                                            index = link->index;
                                            return nl::addr_dump(index);
                                        });
    // index is passed by value only after request_then has handed back the answers, by which time
    // the callback has stored it.
    return walk_addresses(answers, index, on_addr);
}

Result<void> NetlinkOps::delete_address(std::span<const std::uint8_t> addr_payload) {
    return handle_.request_ack(nl::addr_delete(addr_payload));
}

Result<void> NetlinkOps::add_ipv4_address(std::uint32_t index, std::uint8_t prefix_len, platform::Ipv4Addr address) {
    return handle_.request_ack(nl::addr_add_ipv4(index, prefix_len, address.octets));
}

// ---- control files and the driver's version ----

Result<void> write_control_file(const std::string& path, std::string_view contents) {
    // Partial writes are continued from where they stopped and writes cut short by a signal
    // (EINTR) are retried, so the contents arrive whole unless a write fails.
    platform::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return platform::fail_errno(errno);
    std::size_t done = 0;
    while (done < contents.size()) {
        ssize_t n = ::write(fd.get(), contents.data() + done, contents.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return platform::fail_errno(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::optional<std::int32_t> parse_abi_version(std::string_view text) {
    // The blanks are the six whitespace characters of the C locale. Example: " 2\n" becomes "2"
    // and gives 2, while "4294967296" is outside 32 bits and gives nothing.
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    auto value = platform::cli::read_i64(text);
    if (!value || *value > INT32_MAX || *value < INT32_MIN) return std::nullopt;
    return static_cast<std::int32_t>(*value);
}

std::optional<std::int32_t> get_bonding_abi_version(const std::filesystem::path& root) {
    struct stat st {};
    // Without the bonding_masters file there is no driver and the result is empty; create then
    // takes the ABI version as 0.
    if (::stat((root / "sys/class/net/bonding_masters").c_str(), &st) != 0) return std::nullopt;
    constexpr std::int32_t kUnreadable = 2;
    platform::Fd fd(::open((root / "sys/module/bonding/parameters/abi_version").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return kUnreadable;
    std::string text;
    char buf[256];
    // Reads to end of file, retrying reads cut short by a signal; a failed open, a failed read or
    // text that is not UTF-8 all give kUnreadable.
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

NetworkInterface::NetworkInterface(std::unique_ptr<LinkOps> ops, std::int32_t abi, bool verbose, std::FILE* out,
                                   ControlWriter writer)
    : ops_(std::move(ops)), abi_version_(abi), verbose_(verbose), out_(out), write_file_(std::move(writer)) {}

Result<NetworkInterface> NetworkInterface::create(nl::Runtime& runtime, bool verbose) {
    auto conn = nl::connect();
    // The connection's own error is not carried into this message.
    if (!conn) return platform::fail("Failed to create network connection");
    // No multicast group is joined, so the kernel sends nothing unasked.
    std::move(conn->driver).spawn(runtime);
    auto ops = std::make_unique<NetlinkOps>(std::move(conn->handle));
    return NetworkInterface(std::move(ops), get_bonding_abi_version().value_or(0), verbose);
}

Result<void> NetworkInterface::write_control(const std::string& path, std::string_view contents) {
    return write_file_(path, contents);
}

void NetworkInterface::progress(std::string_view line) {
    // Each line is flushed by itself so that it shows before the next request starts.
    if (!verbose_) return;
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
}

Result<std::uint32_t> NetworkInterface::get_link_index(std::string_view name) {
    // Each getter makes a fresh lookup request by name; no link message is kept between calls.
    auto link = ops_->get_link(name);
    if (!link) return std::unexpected(link.error());
    return link->view().index;
}

Result<LinkMessage> NetworkInterface::get_link_info(std::string_view name) { return ops_->get_link(name); }

Result<std::uint32_t> NetworkInterface::get_interface_flags(std::string_view name) {
    auto link = ops_->get_link(name);
    if (!link) return std::unexpected(link.error());
    return link->view().flags;
}

Result<platform::HardwareAddr> NetworkInterface::get_interface_mac(std::string_view name) {
    auto link = ops_->get_link(name);
    if (!link) return std::unexpected(link.error());
    auto bytes = link->view().six_byte_address();
    // A link whose address attribute is not six bytes long gives no_hardware_address_error.
    if (!bytes) return std::unexpected(nl::no_hardware_address_error());
    platform::HardwareAddr mac{};
    std::copy(bytes->begin(), bytes->end(), mac.begin());
    progress(fmt::format("Interface '{}': MAC address is {}\n", name, platform::mac_text(mac, true)));
    return mac;
}

Result<std::uint32_t> NetworkInterface::get_interface_mtu(std::string_view name) {
    auto link = ops_->get_link(name);
    if (!link) return std::unexpected(link.error());
    auto mtu = link->view().mtu();
    // A link message without an MTU attribute is reported as no_answer_error.
    if (!mtu) return std::unexpected(nl::no_answer_error());
    progress(fmt::format("Interface '{}': MTU is {}\n", name, *mtu));
    return *mtu;
}

Result<void> NetworkInterface::set_link(std::string_view name, const nl::LinkChange& change) {
    // Resolving the name and changing the link are two separate requests.
    auto index = get_link_index(name);
    if (!index) return std::unexpected(index.error());
    return ops_->set_link(*index, change);
}

Result<void> NetworkInterface::set_interface_mac(std::string_view name, const platform::HardwareAddr& mac) {
    nl::LinkChange change;
    change.address = std::vector<std::uint8_t>(mac.begin(), mac.end());
    if (auto r = set_link(name, change); !r) return r;
    progress(fmt::format("Interface '{}': MAC address set to {}\n", name, platform::mac_text(mac, true)));
    return {};
}

Result<void> NetworkInterface::set_interface_mtu(std::string_view name, std::uint32_t mtu) {
    nl::LinkChange change;
    change.mtu = mtu;
    if (auto r = set_link(name, change); !r) return r;
    progress(fmt::format("Interface '{}': MTU set to {}\n", name, mtu));
    return {};
}

Result<void> NetworkInterface::set_interface_up(std::string_view name) {
    // Same change as set_interface_down except that its first value is IFF_UP rather than 0.
    if (auto r = set_link(name, nl::LinkChange{IFF_UP, IFF_UP, {}, {}}); !r) return r;
    progress(fmt::format("Interface '{}': Enabled\n", name));
    return {};
}

Result<void> NetworkInterface::set_interface_down(std::string_view name) {
    if (auto r = set_link(name, nl::LinkChange{0, IFF_UP, {}, {}}); !r) return r;
    progress(fmt::format("Interface '{}': Disabled\n", name));
    return {};
}

Result<void> NetworkInterface::clear_interface_address(std::string_view name) {
    auto index = get_link_index(name);
    if (!index) return std::unexpected(index.error());
    // The deletes are made from inside the walk, between two answers of the dump; addresses of
    // other families are left in place.
    auto r = ops_->dump_addresses(*index, [&](const nl::AddrView& addr) -> Result<bool> {
        if (addr.family != AF_INET) return true;
        // The whole message goes back as received, so the kernel deletes
        // exactly this address (local, prefix and peer alike).
        if (auto d = ops_->delete_address(addr.payload); !d) return std::unexpected(d.error());
        return true;
    });
    if (!r) return r;
    progress(fmt::format("Interface '{}': Address cleared\n", name));
    return {};
}

Result<void> NetworkInterface::copy_address_config(std::string_view master, std::string_view slave) {
    // Both indexes are resolved first, so a missing master or slave fails before the slave is
    // changed.
    auto master_index = get_link_index(master);
    if (!master_index) return std::unexpected(master_index.error());
    auto slave_index = get_link_index(slave);
    if (!slave_index) return std::unexpected(slave_index.error());

    struct Kept {
        std::uint8_t prefix_len;
        std::optional<platform::Ipv4Addr> address;
    };
    std::vector<Kept> kept;
    // The master's IPv4 entries are collected in full first; one with no IPv4 address is kept in
    // the list but skipped when adding.
    auto dumped = ops_->dump_addresses(*master_index, [&](const nl::AddrView& addr) -> Result<bool> {
        if (addr.family != AF_INET) return true;
        std::optional<platform::Ipv4Addr> address;
        if (auto v4 = addr.first_ipv4_address()) address = platform::Ipv4Addr{*v4};
        kept.push_back(Kept{addr.prefix_len, address});
        return true;
    });
    if (!dumped) return dumped;

    // The slave is cleared only after the master's dump has ended; if an add fails part way, the
    // slave keeps the addresses added before it.
    if (auto r = clear_interface_address(slave); !r) return r;
    for (const auto& k : kept) {
        if (!k.address) continue;
        if (auto r = ops_->add_ipv4_address(*slave_index, k.prefix_len, *k.address); !r) return r;
        progress(fmt::format("Interface '{}': Set IP address to {}\n", slave, k.address->to_string()));
    }
    return {};
}

// ---- reports ----

Result<platform::Ipv4Addr> NetworkInterface::get_interface_ip(std::string_view name) {
    platform::Ipv4Addr found{};
    auto r = ops_->dump_addresses_by_name(name, [&](const nl::AddrView& addr) -> Result<bool> {
        if (addr.family != AF_INET) return true;
        auto v4 = addr.first_ipv4_address();
        if (!v4) return true;
        found = platform::Ipv4Addr{*v4};
        return false;
    });
    if (!r) return std::unexpected(r.error());
    return found;
}

Result<void> NetworkInterface::show_interfaces(std::optional<std::string_view> name) {
    // Stands in for the address whenever get_interface_ip fails, so the report still prints.
    constexpr platform::Ipv4Addr kLookupFailed{{127, 0, 0, 1}};
    if (name) {
        // For one name a failed link lookup ends the report with that error; a failed address
        // lookup does not.
        auto link = get_link_info(*name);
        if (!link) return std::unexpected(link.error());
        auto ip = get_interface_ip(*name).value_or(kLookupFailed);
        display_interface_with_ip(out_, link->view(), ip);
        return {};
    }
    // Each link's address is looked up by name while the link dump is still being read. A link
    // without a name is looked up as "unknown", and if that lookup fails its report shows
    // kLookupFailed.
    return ops_->dump_links([&](const nl::LinkView& link) {
        std::string link_name = link.name().value_or("unknown");
        auto ip = get_interface_ip(link_name).value_or(kLookupFailed);
        display_interface_with_ip(out_, link, ip);
    });
}

}  // namespace probekit::tools::bondset

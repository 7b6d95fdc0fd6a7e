// The interface handle: link and address operations by interface name over
// route netlink, the bonding driver's ABI version, and the interface reports.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/netlink.hpp"
#include "platform/netlink_client.hpp"

namespace probekit::tools::bondset::network {

namespace nl = platform::netlink;

using NlError = nl::Error;
template <class T>
using NlResult = std::expected<T, NlError>;
using HwAddr = std::array<std::uint8_t, 6>;
using Ipv4Octets = std::array<std::uint8_t, 4>;

// The tool's own failures: a kind and the text shown to the user.
struct BondError {
    enum class Kind { NotFound, InvalidInput, Other };
    Kind kind = Kind::Other;
    std::string message;

    static BondError not_found(std::string m) { return {Kind::NotFound, std::move(m)}; }
    static BondError invalid_input(std::string m) { return {Kind::InvalidInput, std::move(m)}; }
    static BondError other(std::string m) { return {Kind::Other, std::move(m)}; }
    bool operator==(const BondError&) const = default;
};
template <class T>
using BondResult = std::expected<T, BondError>;

// A link message kept beyond the answer that carried it.
struct LinkMessage {
    std::vector<std::uint8_t> payload;  // ifinfomsg and attributes, already checked to parse
    nl::LinkView view() const { return *nl::LinkView::parse(payload); }
};

// The kernel requests the handle's operations are made of. The program's
// implementation speaks route netlink; unit tests put a model of the kernel
// in its place.
class LinkOps {
public:
    virtual ~LinkOps() = default;
    // Link get by name: the first answer, which must be a link message.
    virtual NlResult<LinkMessage> get_link(std::string_view name) = 0;
    // Link dump; on_link runs between two answers and may make requests of its own.
    virtual NlResult<void> dump_links(const std::function<void(const nl::LinkView&)>& on_link) = 0;
    // Link set, acknowledged.
    virtual NlResult<void> set_link(std::uint32_t index, const nl::LinkChange& change) = 0;
    // Address dump of one link; on_addr may make requests of its own, and
    // returns false to leave the rest of the dump unread.
    virtual NlResult<void> dump_addresses(std::uint32_t index,
                                          const std::function<NlResult<bool>(const nl::AddrView&)>& on_addr) = 0;
    // Address dump of the link that a name names, after its lookup by name:
    // the lookup's failure, or the dump's, as for get_link and dump_addresses.
    virtual NlResult<void> dump_addresses_by_name(std::string_view name,
                                                  const std::function<NlResult<bool>(const nl::AddrView&)>& on_addr);
    // Address delete carrying a received address message unchanged, acknowledged.
    virtual NlResult<void> delete_address(std::span<const std::uint8_t> addr_payload) = 0;
    // IPv4 address add, acknowledged.
    virtual NlResult<void> add_ipv4_address(std::uint32_t index, std::uint8_t prefix_len, Ipv4Octets address) = 0;
};

// LinkOps over the netlink client's request handle.
class NetlinkOps : public LinkOps {
public:
    explicit NetlinkOps(nl::Handle handle) : handle_(std::move(handle)) {}
    NlResult<LinkMessage> get_link(std::string_view name) override;
    NlResult<void> dump_links(const std::function<void(const nl::LinkView&)>& on_link) override;
    NlResult<void> set_link(std::uint32_t index, const nl::LinkChange& change) override;
    NlResult<void> dump_addresses(std::uint32_t index,
                                  const std::function<NlResult<bool>(const nl::AddrView&)>& on_addr) override;
    // The lookup and the start of the dump in one hand-over to the connection task.
    NlResult<void> dump_addresses_by_name(std::string_view name,
                                          const std::function<NlResult<bool>(const nl::AddrView&)>& on_addr) override;
    NlResult<void> delete_address(std::span<const std::uint8_t> addr_payload) override;
    NlResult<void> add_ipv4_address(std::uint32_t index, std::uint8_t prefix_len, Ipv4Octets address) override;

private:
    nl::Handle handle_;
};

// Writes a bonding control file as a whole; the errno when it fails.
using ControlWriter = std::function<std::expected<void, int>(const std::string& path, std::string_view contents)>;
// Opens for writing (created if missing, truncated) and writes the contents in one piece.
std::expected<void, int> write_control_file(const std::string& path, std::string_view contents);

class NetworkInterface {
public:
    // Opens the netlink connection, starts its task on the run time and reads
    // the bonding driver's ABI version.
    static BondResult<NetworkInterface> create(nl::Runtime& runtime, bool verbose);
    // A handle over other link operations (unit tests).
    NetworkInterface(std::unique_ptr<LinkOps> ops, std::int32_t abi_version, bool verbose, std::FILE* out = stdout,
                     ControlWriter writer = write_control_file);

    std::unique_ptr<LinkOps> handle;
    std::int32_t abi_version = 0;
    bool verbose = false;
    bool master_hwaddr_set = false;
    std::FILE* out = stdout;       // progress lines and reports
    ControlWriter write_file;      // the bonding driver's control files

    NlResult<std::uint32_t> get_link_index(std::string_view name);
    NlResult<LinkMessage> get_link_info(std::string_view name);
    NlResult<std::uint32_t> get_interface_flags(std::string_view name);
    NlResult<HwAddr> get_interface_mac(std::string_view name);
    NlResult<void> set_interface_mac(std::string_view name, const HwAddr& mac);
    NlResult<std::uint32_t> get_interface_mtu(std::string_view name);
    NlResult<void> set_interface_mtu(std::string_view name, std::uint32_t mtu);
    NlResult<void> set_interface_up(std::string_view name);
    NlResult<void> set_interface_down(std::string_view name);
    NlResult<void> clear_interface_address(std::string_view name);
    // Gives the slave the master's IPv4 addresses (older bonding drivers).
    NlResult<void> copy_address_config(std::string_view master, std::string_view slave);
    // The report of one interface, or of every link without a name.
    NlResult<void> show_interfaces(std::optional<std::string_view> name);
    NlResult<Ipv4Octets> get_interface_ip(std::string_view name);

private:
    NlResult<void> set_link(std::string_view name, const nl::LinkChange& change);
    void progress(const std::string& line);
};

// The bonding driver's ABI version under root ("/" outside of tests): nothing
// without a loaded driver, 2 when its parameter cannot be read, nothing when
// the parameter is not a number.
std::optional<std::int32_t> get_bonding_abi_version(const std::filesystem::path& root = "/");
// The parameter's text as a number: blanks trimmed, an optional sign, decimal, 32 bits.
std::optional<std::int32_t> parse_abi_version(std::string_view text);

// Up to five report lines of one link with its IPv4 address.
void display_interface_with_ip(const nl::LinkView& link, const Ipv4Octets& address, std::FILE* out = stdout);
// The report lines as text.
std::string interface_report(const nl::LinkView& link, const Ipv4Octets& address);

// "00:1A:2B:3D:4E:5F"
std::string hw_text(const HwAddr& mac);

}  // namespace probekit::tools::bondset::network

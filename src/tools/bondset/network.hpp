// The interface handle: link and address operations by interface name over
// route netlink, and the bonding driver's ABI version.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/ipaddr.hpp"
#include "platform/netif.hpp"
#include "platform/netlink.hpp"
#include "platform/netlink_client.hpp"

namespace probekit::tools::bondset {

namespace nl = platform::netlink;
using platform::Error;
using platform::Result;

// A link message kept beyond the answer that carried it.
struct LinkMessage {
    std::vector<std::uint8_t> payload;  // ifinfomsg and attributes, already checked to parse
    nl::LinkView view() const { return *nl::LinkView::parse(payload); }
};

// An address dump's walker: false leaves the rest of the dump unread.
using AddrVisitor = std::function<Result<bool>(const nl::AddrView&)>;

// The kernel requests the handle's operations are made of. The program's
// implementation speaks route netlink; unit tests put a model of the kernel
// in its place.
class LinkOps {
public:
    virtual ~LinkOps() = default;
    // Link get by name: the first answer, which must be a link message.
    virtual Result<LinkMessage> get_link(std::string_view name) = 0;
    // Link dump; on_link runs between two answers and may make requests of its own.
    virtual Result<void> dump_links(const std::function<void(const nl::LinkView&)>& on_link) = 0;
    // Link set, acknowledged.
    virtual Result<void> set_link(std::uint32_t index, const nl::LinkChange& change) = 0;
    // Address dump of one link; on_addr may make requests of its own.
    virtual Result<void> dump_addresses(std::uint32_t index, const AddrVisitor& on_addr) = 0;
    // Address dump of the link that a name names, after its lookup by name:
    // the lookup's failure, or the dump's, as for get_link and dump_addresses.
    virtual Result<void> dump_addresses_by_name(std::string_view name, const AddrVisitor& on_addr);
    // Address delete carrying a received address message unchanged, acknowledged.
    virtual Result<void> delete_address(std::span<const std::uint8_t> addr_payload) = 0;
    // IPv4 address add, acknowledged.
    virtual Result<void> add_ipv4_address(std::uint32_t index, std::uint8_t prefix_len, platform::Ipv4Addr address) = 0;
};

// LinkOps over the netlink client's request handle.
class NetlinkOps : public LinkOps {
public:
    explicit NetlinkOps(nl::Handle handle) : handle_(std::move(handle)) {}
    Result<LinkMessage> get_link(std::string_view name) override;
    Result<void> dump_links(const std::function<void(const nl::LinkView&)>& on_link) override;
    Result<void> set_link(std::uint32_t index, const nl::LinkChange& change) override;
    Result<void> dump_addresses(std::uint32_t index, const AddrVisitor& on_addr) override;
    // The lookup and the start of the dump in one hand-over to the connection task.
    Result<void> dump_addresses_by_name(std::string_view name, const AddrVisitor& on_addr) override;
    Result<void> delete_address(std::span<const std::uint8_t> addr_payload) override;
    Result<void> add_ipv4_address(std::uint32_t index, std::uint8_t prefix_len, platform::Ipv4Addr address) override;

private:
    nl::Handle handle_;
};

// Writes a bonding control file as a whole.
using ControlWriter = std::function<Result<void>(const std::string& path, std::string_view contents)>;
// Opens for writing (created if missing, truncated) and writes the contents in one piece.
Result<void> write_control_file(const std::string& path, std::string_view contents);

class NetworkInterface {
public:
    // Opens the netlink connection, starts its task on the run time and reads
    // the bonding driver's ABI version.
    static Result<NetworkInterface> create(nl::Runtime& runtime, bool verbose);
    // A handle over other link operations (unit tests).
    NetworkInterface(std::unique_ptr<LinkOps> ops, std::int32_t abi, bool verbose, std::FILE* out = stdout,
                     ControlWriter writer = write_control_file);

    std::int32_t abi_version() const { return abi_version_; }

    // A bonding driver control file, written as a whole.
    Result<void> write_control(const std::string& path, std::string_view contents);
    // A progress line, shown only when verbose.
    void progress(std::string_view line);

    Result<std::uint32_t> get_link_index(std::string_view name);
    Result<LinkMessage> get_link_info(std::string_view name);
    Result<std::uint32_t> get_interface_flags(std::string_view name);
    Result<platform::HardwareAddr> get_interface_mac(std::string_view name);
    Result<void> set_interface_mac(std::string_view name, const platform::HardwareAddr& mac);
    Result<std::uint32_t> get_interface_mtu(std::string_view name);
    Result<void> set_interface_mtu(std::string_view name, std::uint32_t mtu);
    Result<void> set_interface_up(std::string_view name);
    Result<void> set_interface_down(std::string_view name);
    Result<void> clear_interface_address(std::string_view name);
    // Gives the slave the master's IPv4 addresses (older bonding drivers).
    Result<void> copy_address_config(std::string_view master, std::string_view slave);
    // The report of one interface, or of every link without a name.
    Result<void> show_interfaces(std::optional<std::string_view> name);
    Result<platform::Ipv4Addr> get_interface_ip(std::string_view name);

private:
    Result<void> set_link(std::string_view name, const nl::LinkChange& change);

    std::unique_ptr<LinkOps> ops_;
    std::int32_t abi_version_ = 0;
    bool verbose_ = false;
    std::FILE* out_ = stdout;  // progress lines and reports
    ControlWriter write_file_;
};

// The bonding driver's ABI version under root ("/" outside of tests): nothing
// without a loaded driver, 2 when its parameter cannot be read, nothing when
// the parameter is not a number.
std::optional<std::int32_t> get_bonding_abi_version(const std::filesystem::path& root = "/");
// The parameter's text as a number: blanks trimmed, an optional sign, decimal, 32 bits.
std::optional<std::int32_t> parse_abi_version(std::string_view text);

}  // namespace probekit::tools::bondset

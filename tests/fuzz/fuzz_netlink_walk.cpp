// The netlink message and attribute walks over arbitrary datagrams: they never
// read past their input, every view they hand out lies inside it, and the
// link and address views read their fields without going beyond it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/netlink.hpp"

namespace nl = probekit::platform::netlink;

namespace {

void inside(std::span<const std::uint8_t> outer, std::span<const std::uint8_t> inner) {
    if (inner.empty()) return;
    if (inner.data() < outer.data() || inner.data() + inner.size() > outer.data() + outer.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> datagram(data, size);
    auto messages = nl::split_messages(datagram);
    if (!messages) return 0;
    for (const auto& m : *messages) {
        inside(datagram, m.payload);
        (void)nl::error_code(m.payload);
        if (auto link = nl::LinkView::parse(m.payload)) {
            inside(m.payload, link->attributes);
            if (auto attrs = nl::split_attributes(link->attributes))
                for (const auto& a : *attrs) inside(link->attributes, a.value);
            (void)link->name();
            (void)link->mtu();
            if (auto hw = link->six_byte_address(); hw && hw->size() != 6) std::abort();
            if (auto hw = link->address()) inside(link->attributes, *hw);
        }
        if (auto addr = nl::AddrView::parse(m.payload)) {
            (void)addr->first_ipv4_address();
            if (auto a = addr->address()) inside(addr->attributes, *a);
        }
    }
    return 0;
}

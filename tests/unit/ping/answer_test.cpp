/*
 * Checks how ICMP error types are named in each address family. IcmpErrorReport::name takes the
 * family from the sender's address, while icmp_error_name takes it as a flag, so the same type
 * number can name different errors, or none.
 */
#include "ping/answer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace {

using namespace probekit::ping;
using probekit::platform::IpAddr;

// Dereferences the parse result without checking it, so only literal addresses known to parse
// belong here.
IpAddr ip(const char* text) { return *IpAddr::parse(text); }

TEST(IcmpErrorReport, NamesByFamilyAndType) {
    struct Case {
        const char* sender;
        std::uint8_t type;
        std::string_view name;
    };
    const Case cases[] = {
        {"192.0.2.1", 3, "Destination unreachable"}, {"192.0.2.1", 11, "Time exceeded"},
        {"192.0.2.1", 12, "Parameter problem"},      {"2001:db8::1", 1, "Destination unreachable"},
        {"2001:db8::1", 2, "Packet too big"},        {"2001:db8::1", 3, "Time exceeded"},
    };
    for (const auto& c : cases) {
        // Code 0 and the empty optional are the same for every case, so only the type and the
        // sender's family vary between rows.
        IcmpErrorReport report{c.type, 0, std::nullopt, ip(c.sender)};
        EXPECT_EQ(report.name(), c.name) << c.sender << " type " << int{c.type};
    }
}

// Only the error types an echo run answers to have a name; the numbers of
// one family mean something else in the other.
TEST(IcmpErrorName, OnlyTheErrorTypesOfEachFamily) {
    struct Case {
        bool ipv6;
        std::uint8_t type;
        std::optional<std::string_view> name;
    };
    // Type 3 is named in both families but differently, and 1, 11 and 12 are named in only one.
    // The echo request and reply numbers (0, 8, 129) are never named.
    const Case cases[] = {
        {false, 3, "Destination unreachable"}, {false, 11, "Time exceeded"}, {false, 12, "Parameter problem"},
        {false, 0, std::nullopt},              {false, 8, std::nullopt},     {false, 2, std::nullopt},
        {false, 1, std::nullopt},              {true, 1, "Destination unreachable"}, {true, 2, "Packet too big"},
        {true, 3, "Time exceeded"},            {true, 12, std::nullopt},     {true, 11, std::nullopt},
        {true, 129, std::nullopt},             {true, 4, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(icmp_error_name(c.ipv6, c.type), c.name) << c.ipv6 << " type " << int{c.type};
    }
}

}  // namespace

#include "common/dns.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace dns = probekit::common::dns;
using probekit::platform::Ipv4Addr;

namespace {

// Builds DNS messages byte by byte, compression pointers included.
struct Msg {
    std::vector<std::uint8_t> b;

    Msg& u8(std::uint8_t v) {
        b.push_back(v);
        return *this;
    }
    Msg& u16(std::uint16_t v) { return u8(static_cast<std::uint8_t>(v >> 8)).u8(static_cast<std::uint8_t>(v)); }
    Msg& u32(std::uint32_t v) { return u16(static_cast<std::uint16_t>(v >> 16)).u16(static_cast<std::uint16_t>(v)); }
    Msg& header(std::uint16_t qd, std::uint16_t an) { return u16(0x1234).u16(0x8180).u16(qd).u16(an).u16(0).u16(0); }
    // Labels of dotted, then a zero byte, or a pointer to ptr when given.
    Msg& name(std::string_view dotted, int ptr = -1) {
        while (!dotted.empty()) {
            const auto dot = dotted.find('.');
            const auto label = dotted.substr(0, dot);
            u8(static_cast<std::uint8_t>(label.size()));
            for (char c : label) u8(static_cast<std::uint8_t>(c));
            dotted = dot == std::string_view::npos ? std::string_view{} : dotted.substr(dot + 1);
        }
        return ptr >= 0 ? pointer(static_cast<std::uint16_t>(ptr)) : u8(0);
    }
    Msg& pointer(std::uint16_t off) { return u16(static_cast<std::uint16_t>(0xC000 | off)); }
    // Fixed part of a record whose owner is already written.
    Msg& rr(std::uint16_t type, std::uint16_t klass, std::uint16_t rdlength) {
        return u16(type).u16(klass).u32(300).u16(rdlength);
    }
};

constexpr std::uint16_t kA = 1, kCname = 5, kIn = 1;
constexpr std::size_t kQname = 12;  // offset of the question's name

// a2.test CNAME alias.test, alias.test CNAME t.test, t.test A 192.0.2.7,
// with the compression a server would use.
std::vector<std::uint8_t> cname_chain() {
    Msg m;
    m.header(1, 3).name("a2.test").u16(kA).u16(kIn);
    const std::uint16_t test = kQname + 3;  // "test" inside the question
    m.pointer(kQname).rr(kCname, kIn, 8);
    const auto alias = static_cast<std::uint16_t>(m.b.size());
    m.name("alias", test);
    m.pointer(alias).rr(kCname, kIn, 4);
    const auto t = static_cast<std::uint16_t>(m.b.size());
    m.name("t", test);
    m.pointer(t).rr(kA, kIn, 4).u8(192).u8(0).u8(2).u8(7);
    return m.b;
}

std::vector<std::string> parse_ok(const std::vector<std::uint8_t>& msg) {
    auto r = dns::detail::parse_cname_answers(msg);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? *r : std::vector<std::string>{};
}

}  // namespace

TEST(DnsAnswers, CnameChainInAnswerOrderWithAbsoluteNames) {
    EXPECT_EQ(parse_ok(cname_chain()), (std::vector<std::string>{"alias.test.", "t.test."}));
}

TEST(DnsAnswers, SkipsOtherTypesAndClassesAndKeepsRoot) {
    Msg m;
    m.header(1, 4).name("x.test").u16(kCname).u16(kIn);
    m.pointer(kQname).rr(kA, kIn, 4).u32(0x0a000001);
    m.pointer(kQname).rr(kCname, 3 /* CH */, 5).name("ch", kQname);
    m.pointer(kQname).rr(16 /* TXT */, kIn, 3).u8(2).u8('h').u8('i');
    m.pointer(kQname).rr(kCname, kIn, 1).u8(0);
    EXPECT_EQ(parse_ok(m.b), (std::vector<std::string>{"."}));
}

TEST(DnsAnswers, NoAnswers) {
    Msg m;
    m.header(1, 0).name("x.test").u16(kCname).u16(kIn);
    EXPECT_TRUE(parse_ok(m.b).empty());
}

TEST(DnsAnswers, RejectsMalformedMessages) {
    struct Case {
        const char* what;
        Msg msg;
    };
    std::vector<Case> cases;
    cases.push_back({"shorter than a header", Msg{{0x12, 0x34, 0x81, 0x80, 0, 1}}});
    cases.push_back({"question missing", Msg{}.header(1, 0)});
    cases.push_back({"question without type and class", Msg{}.header(1, 0).name("x.test").u16(kA)});
    cases.push_back({"answer missing", Msg{}.header(1, 1).name("x.test").u16(kCname).u16(kIn)});
    cases.push_back(
        {"rdlength beyond the end",
         Msg{}.header(1, 1).name("x.test").u16(kCname).u16(kIn).pointer(kQname).rr(kCname, kIn, 40).name("y")});
    cases.push_back({"owner pointing at itself", Msg{}.header(0, 1).pointer(kQname).rr(kCname, kIn, 1).u8(0)});
    cases.push_back({"pointer loop through two names",
                     Msg{}.header(1, 0).u8(1).u8('a').pointer(kQname + 4).u8(1).u8('b').pointer(kQname)});
    cases.push_back({"pointer past the end", Msg{}.header(0, 1).pointer(0x3fff).rr(kCname, kIn, 1).u8(0)});
    cases.push_back({"reserved label type", Msg{}.header(1, 0).u8(0x40).u8('a').u8(0).u16(kA).u16(kIn)});
    cases.push_back({"label longer than the message", Msg{}.header(1, 0).u8(63).u8('a')});
    // The name's zero byte lies just past the record's data, where it reads
    // as the root owner of a well-formed next record.
    cases.push_back({"CNAME name longer than rdlength", Msg{}
                                                            .header(1, 2)
                                                            .name("x.test")
                                                            .u16(kCname)
                                                            .u16(kIn)
                                                            .pointer(kQname)
                                                            .rr(kCname, kIn, 2)
                                                            .name("y")
                                                            .rr(kA, kIn, 4)
                                                            .u32(0)});
    for (const auto& c : cases) {
        auto r = dns::detail::parse_cname_answers(c.msg.b);
        ASSERT_FALSE(r.has_value()) << c.what;
        EXPECT_EQ(r.error().message(), "Misformatted DNS reply") << c.what;
    }
}

TEST(DnsAnswers, EveryTruncationIsAnErrorWithoutOverread) {
    const auto full = cname_chain();
    for (std::size_t n = 0; n < full.size(); ++n) {
        // An exactly sized heap copy, so the sanitizer sees any read past n.
        const std::vector<std::uint8_t> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_FALSE(dns::detail::parse_cname_answers(cut).has_value()) << "length " << n;
    }
}

TEST(DnsAnswers, GarbageNeverReadsOutOfBounds) {
    std::mt19937 rng(20240611);
    const auto base = cname_chain();
    for (int round = 0; round < 20000; ++round) {
        std::vector<std::uint8_t> msg;
        if (round % 2 == 0) {
            // Mutations of a valid message reach deep into the record walk.
            msg = base;
            const int flips = 1 + static_cast<int>(rng() % 4);
            for (int i = 0; i < flips; ++i) msg[rng() % msg.size()] = static_cast<std::uint8_t>(rng());
            msg.resize(rng() % (msg.size() + 1));
        } else {
            msg.resize(rng() % 80);
            for (auto& byte : msg) byte = static_cast<std::uint8_t>(rng());
            if (msg.size() >= 8) {
                msg[4] = 0;
                msg[5] = static_cast<std::uint8_t>(rng() % 3);
                msg[6] = 0;
                msg[7] = static_cast<std::uint8_t>(rng() % 4);
            }
        }
        const std::vector<std::uint8_t> exact(msg);
        if (auto r = dns::detail::parse_cname_answers(exact)) {
            for (const auto& name : *r) EXPECT_EQ(name.back(), '.');
        }
    }
}

TEST(DnsRecordType, TextForms) {
    EXPECT_STREQ(dns::to_string(dns::RecordType::A), "A");
    EXPECT_STREQ(dns::to_string(dns::RecordType::AAAA), "AAAA");
    EXPECT_STREQ(dns::to_string(dns::RecordType::CNAME), "CNAME");
}

// Only literals here: a host name would query the machine's resolver.
TEST(ResolveIpv4Addr, Literals) {
    struct Case {
        const char* target;
        const char* display;  // nullptr: error
        const char* error;
    };
    constexpr Case cases[] = {
        {"192.0.2.1", "192.0.2.1", nullptr},
        {"0.0.0.0", "0.0.0.0", nullptr},
        {"::1", nullptr, "Invalid IPv4 address: ::1"},
        {"0:0::1", nullptr, "Invalid IPv4 address: 0:0::1"},
        {"::ffff:192.0.2.1", nullptr, "Invalid IPv4 address: ::ffff:192.0.2.1"},
    };
    for (const auto& c : cases) {
        auto r = dns::resolve_ipv4_addr(c.target);
        if (c.display != nullptr) {
            ASSERT_TRUE(r.has_value()) << c.target;
            EXPECT_EQ(r->first, c.display);
            EXPECT_EQ(r->second, std::vector<Ipv4Addr>{*Ipv4Addr::parse(c.display)});
        } else {
            ASSERT_FALSE(r.has_value()) << c.target;
            EXPECT_EQ(r.error().message(), c.error);
            EXPECT_EQ(r.error().chain().size(), 1u);
        }
    }
}

TEST(ReverseDnsLookup, RejectsTextThatIsNoAddress) {
    for (const char* text : {"", "example.test", "192.0.2", "192.0.2.01", "fe80::1%lo", " 192.0.2.1"}) {
        auto r = dns::reverse_dns_lookup(text);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error().message(), "Invalid IP address") << text;
    }
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSequence) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    const Case cases[] = {
        {"host.test", "host.test"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xC3", "\xEF\xBF\xBD"},
        {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},                     // truncated sequence: one replacement
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong lead
        {"\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong three-byte form
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
        {"\x80", "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(dns::detail::utf8_lossy(c.in), c.out) << c.in;
}

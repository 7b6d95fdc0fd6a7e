/*
 * Tests the DNS reply parsers on hand-built messages. Msg assembles big-endian fields, labels and
 * compression pointers, so a test can note a name's offset and point at it from later records.
 * parse_cname_answers must return the CNAME targets of the answer section as absolute names and
 * report every malformed input as "Misformatted DNS reply". Truncated and random inputs, each
 * wrapped in an Exact buffer, must either fail or give dot-terminated names. parse_reply_answers
 * is checked on which records it returns for each query type.
 */
#include "common/dns_message.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.hpp"

namespace dns = probekit::common::dns;
using probekit::test_support::Exact;

namespace {

// Builds DNS messages byte by byte, compression pointers included.
struct Msg {
    // Message bytes in wire order, appended by every builder call.
    std::vector<std::uint8_t> b;

    Msg& u8(std::uint8_t v) {
        b.push_back(v);
        return *this;
    }
    // Network byte order: the high byte is written first.
    Msg& u16(std::uint16_t v) { return u8(static_cast<std::uint8_t>(v >> 8)).u8(static_cast<std::uint8_t>(v)); }
    Msg& u32(std::uint32_t v) { return u16(static_cast<std::uint16_t>(v >> 16)).u16(static_cast<std::uint16_t>(v)); }
    // The twelve-byte header has a fixed ID and flags, the given question and answer counts, and
    // zero authority and additional counts.
    Msg& header(std::uint16_t qd, std::uint16_t an) { return u16(0x1234).u16(0x8180).u16(qd).u16(an).u16(0).u16(0); }
    // Labels of dotted, then a zero byte, or a pointer to ptr when given.
    Msg& name(std::string_view dotted, int ptr = -1) {
        // Each label is written as its length byte followed by its characters, so "a2.test"
        // becomes 2 'a' '2' 4 't' 'e' 's' 't'. Label lengths are not checked, so over-long labels
        // can be built on purpose.
        while (!dotted.empty()) {
            const auto dot = dotted.find('.');
            const auto label = dotted.substr(0, dot);
            u8(static_cast<std::uint8_t>(label.size()));
            for (char c : label) u8(static_cast<std::uint8_t>(c));
            // When no dot is left, the rest is cleared outright. npos + 1 wraps to 0, so
            // substr(dot + 1) would restart on the same text and never end.
            dotted = dot == std::string_view::npos ? std::string_view{} : dotted.substr(dot + 1);
        }
        return ptr >= 0 ? pointer(static_cast<std::uint16_t>(ptr)) : u8(0);
    }
    // The top two bits 11 mark a pointer and the low 14 bits hold the offset, so offsets above
    // 0x3fff can't be expressed.
    Msg& pointer(std::uint16_t off) { return u16(static_cast<std::uint16_t>(0xC000 | off)); }
    // Fixed part of a record whose owner is already written.
    Msg& rr(std::uint16_t type, std::uint16_t klass, std::uint16_t rdlength) {
        // The TTL is fixed at 300. rdlength is written as given and never checked against the data
        // that follows, which lets tests build inconsistent records.
        return u16(type).u16(klass).u32(300).u16(rdlength);
    }
};

constexpr std::uint16_t kA = 1, kCname = 5, kIn = 1;
// The header is six 16-bit fields, so the question name starts at byte 12.
constexpr std::size_t kQname = 12;  // offset of the question's name

// a2.test CNAME alias.test, alias.test CNAME t.test, t.test A 192.0.2.7,
// with the compression a server would use.
std::vector<std::uint8_t> cname_chain() {
    Msg m;
    m.header(1, 3).name("a2.test").u16(kA).u16(kIn);
    // Byte 12 is the length 2 of "a2" and bytes 13 and 14 are its characters, so byte 15 is the
    // length byte of "test".
    const std::uint16_t test = kQname + 3;  // "test" inside the question
    // rdlength 8 covers "alias" as 1 + 5 bytes plus a 2-byte pointer.
    m.pointer(kQname).rr(kCname, kIn, 8);
    const auto alias = static_cast<std::uint16_t>(m.b.size());
    m.name("alias", test);
    // rdlength 4 covers "t" as 1 + 1 bytes plus a 2-byte pointer.
    m.pointer(alias).rr(kCname, kIn, 4);
    const auto t = static_cast<std::uint16_t>(m.b.size());
    m.name("t", test);
    m.pointer(t).rr(kA, kIn, 4).u8(192).u8(0).u8(2).u8(7);
    return m.b;
}

std::vector<std::string> parse_ok(const std::vector<std::uint8_t>& msg) {
    const Exact bytes(msg);
    auto r = dns::parse_cname_answers(bytes.span());
    // On failure the error is printed and an empty list is returned, so the caller's comparison
    // fails too.
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? *r : std::vector<std::string>{};
}

}  // namespace

TEST(DnsAnswers, CnameChainInAnswerOrderWithAbsoluteNames) {
    EXPECT_EQ(parse_ok(cname_chain()), (std::vector<std::string>{"alias.test.", "t.test."}));
}

// The question asks for CNAME, and of four answers only the last, an IN-class CNAME whose data is
// one zero byte, is kept as the root name ".". The CH-class CNAME's 5 data bytes (1 + 2 + 2) are
// well formed, so it is skipped for its class, not rejected.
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
    // A valid reply with no answers gives an empty list, not an error.
    EXPECT_TRUE(parse_ok(m.b).empty());
}

TEST(DnsAnswers, RejectsMalformedMessages) {
    struct Case {
        const char* what;
        Msg msg;
    };
    std::vector<Case> cases;
    // Six bytes, half a header.
    cases.push_back({"shorter than a header", Msg{{0x12, 0x34, 0x81, 0x80, 0, 1}}});
    cases.push_back({"question missing", Msg{}.header(1, 0)});
    cases.push_back({"question without type and class", Msg{}.header(1, 0).name("x.test").u16(kA)});
    cases.push_back({"answer missing", Msg{}.header(1, 1).name("x.test").u16(kCname).u16(kIn)});
    cases.push_back(
        {"rdlength beyond the end",
         Msg{}.header(1, 1).name("x.test").u16(kCname).u16(kIn).pointer(kQname).rr(kCname, kIn, 40).name("y")});
    // With no question, byte 12 is the owner's own pointer, so following it leads back to itself.
    cases.push_back({"owner pointing at itself", Msg{}.header(0, 1).pointer(kQname).rr(kCname, kIn, 1).u8(0)});
    // Byte 12 holds label "a", then at 14 a pointer to 16. Byte 16 holds label "b", then at 18 a
    // pointer back to 12, a cycle through two names.
    cases.push_back({"pointer loop through two names",
                     Msg{}.header(1, 0).u8(1).u8('a').pointer(kQname + 4).u8(1).u8('b').pointer(kQname)});
    // 0x3fff is the largest offset a pointer can hold, far past the end of this message.
    cases.push_back({"pointer past the end", Msg{}.header(0, 1).pointer(0x3fff).rr(kCname, kIn, 1).u8(0)});
    // A length byte whose top bits are 01 is neither a plain label nor a pointer.
    cases.push_back({"reserved label type", Msg{}.header(1, 0).u8(0x40).u8('a').u8(0).u16(kA).u16(kIn)});
    // The length byte claims 63 bytes, but only one follows.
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
    // Every kind of malformation must be reported with the same message.
    for (const auto& c : cases) {
        const Exact bytes(c.msg.b);
        auto r = dns::parse_cname_answers(bytes.span());
        ASSERT_FALSE(r.has_value()) << c.what;
        EXPECT_EQ(r.error().message(), "Misformatted DNS reply") << c.what;
    }
}

TEST(DnsAnswers, EveryTruncationIsAnErrorWithoutOverread) {
    const auto full = cname_chain();
    // Every proper prefix, the empty one included, must fail; only the full length is valid.
    for (std::size_t n = 0; n < full.size(); ++n) {
        const Exact cut(std::span<const std::uint8_t>(full).first(n));
        EXPECT_FALSE(dns::parse_cname_answers(cut.span()).has_value()) << "length " << n;
    }
}

TEST(DnsAnswers, GarbageNeverReadsOutOfBounds) {
    // The fixed seed makes the 20000 rounds the same on every run.
    std::mt19937 rng(20240611);
    const auto base = cname_chain();
    for (int round = 0; round < 20000; ++round) {
        std::vector<std::uint8_t> msg;
        if (round % 2 == 0) {
            // Mutations of a valid message reach deep into the record walk.
            msg = base;
            // One to four random bytes are overwritten, then the message is cut to a random length
            // from zero to its full size.
            const int flips = 1 + static_cast<int>(rng() % 4);
            for (int i = 0; i < flips; ++i) msg[rng() % msg.size()] = static_cast<std::uint8_t>(rng());
            msg.resize(rng() % (msg.size() + 1));
        } else {
            msg.resize(rng() % 80);
            for (auto& byte : msg) byte = static_cast<std::uint8_t>(rng());
            // Bytes 4 to 7 are the question and answer counts, held here to at most 2 and 3. This
            // keeps random buffers from claiming counts far larger than the bytes they hold.
            if (msg.size() >= 8) {
                msg[4] = 0;
                msg[5] = static_cast<std::uint8_t>(rng() % 3);
                msg[6] = 0;
                msg[7] = static_cast<std::uint8_t>(rng() % 4);
            }
        }
        const Exact exact(msg);
        if (auto r = dns::parse_cname_answers(exact.span())) {
            // Any input that is accepted must still give absolute names, each ending in a dot.
            for (const auto& name : *r) EXPECT_EQ(name.back(), '.');
        }
    }
}


namespace {

constexpr std::uint16_t kAaaa = 28;

// name TYPE? with one answer record of type `record` for the question's name.
std::vector<std::uint8_t> one_record_reply(std::string_view name, std::uint16_t qtype, std::uint16_t record,
                                           std::vector<std::uint8_t> rdata) {
    Msg m;
    m.header(1, 1).name(name).u16(qtype).u16(kIn);
    m.pointer(kQname).rr(record, kIn, static_cast<std::uint16_t>(rdata.size()));
    for (auto b : rdata) m.u8(b);
    return m.b;
}

// An A query answered only by a CNAME to alias.test, with no address record. The pointer at kQname
// + 3 reuses "test" from the question.
std::vector<std::uint8_t> cname_only_reply() {
    Msg m;
    m.header(1, 1).name("a2.test").u16(kA).u16(kIn);
    m.pointer(kQname).rr(kCname, kIn, 8).name("alias", kQname + 3);
    return m.b;
}

}  // namespace

// What a reply gives each query type, in the text the resolver's callers
// print: the record type's name, then its data.
TEST(DnsReplyAnswers, ChainThenAddressesOfTheQueriedFamily) {
    // Dropping the last byte leaves the A record's address one byte short.
    auto cut = cname_chain();
    cut.pop_back();
    const std::vector<std::uint8_t> v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
    struct Case {
        const char* label;
        std::vector<std::uint8_t> reply;
        dns::RecordType type;
        std::vector<std::string> answers;
        const char* error;  // nullptr: answers
    };
    // Each answer shows as the type's name and its data. CNAME targets keep their trailing dot,
    // and the IPv6 address appears compressed as 2001:db8::5. Addresses of the other family are
    // left out, and a CNAME query returns only the chain.
    const Case cases[] = {
        {"chain and address", cname_chain(), dns::RecordType::A,
         {"CNAME alias.test.", "CNAME t.test.", "A 192.0.2.7"}, nullptr},
        {"chain only for a CNAME query", cname_chain(), dns::RecordType::CNAME,
         {"CNAME alias.test.", "CNAME t.test."}, nullptr},
        {"IPv6 address", one_record_reply("v6.test", kAaaa, kAaaa, v6), dns::RecordType::AAAA,
         {"AAAA 2001:db8::5"}, nullptr},
        {"chain without addresses", cname_only_reply(), dns::RecordType::A, {"CNAME alias.test."}, nullptr},
        {"address of the other family", one_record_reply("v4.test", kA, kA, {192, 0, 2, 1}),
         dns::RecordType::AAAA, {}, nullptr},
        {"cut short", cut, dns::RecordType::A, {}, "Misformatted DNS reply"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Exact reply(c.reply);
        auto r = dns::parse_reply_answers(reply.span(), c.type);
        if (c.error != nullptr) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error().message();
        std::vector<std::string> shown;
        for (const auto& a : *r) shown.push_back(std::string(dns::to_string(a.type)) + " " + a.data);
        EXPECT_EQ(shown, c.answers);
    }
}

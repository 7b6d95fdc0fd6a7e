/*
 * Reads DNS reply messages that came off the network. dns_cname_answers walks the header counts,
 * questions and answer records by hand, checking every length against the message, and expand_name
 * decodes each name with ares_expand_name within the bound it is given. parse_cname_answers turns
 * a failed walk into an ARES_EBADRESP error. parse_reply_answers lists those CNAMEs first and, for
 * A and AAAA, appends the addresses that the c-ares reply parser finds, converted by
 * hostent_answers, which query also uses for hosts-file hits.
 */
#include "common/dns_message.hpp"

#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <climits>
#include <cstring>
#include <optional>

#include "common/ares_detail.hpp"
#include "platform/bytes.hpp"
#include "platform/ipaddr.hpp"

namespace probekit::common::dns {

namespace {

using platform::be16;
using platform::Ipv4Addr;
using platform::Ipv6Addr;
using platform::Result;
using Bytes = std::span<const std::uint8_t>;

constexpr std::uint16_t DNS_TYPE_CNAME = 5;
constexpr std::uint16_t DNS_CLASS_IN = 1;
constexpr std::size_t DNS_HEADER_LENGTH = 12;
constexpr std::size_t DNS_RECORD_FIXED_LENGTH = 10;  // type, class, ttl, rdlength

// Frees what ares_expand_name allocated.
struct AresString {
    // Owns the string ares_expand_name returns, so the string is freed on every return path.
    char* s = nullptr;
    ~AresString() {
        if (s != nullptr) ares_free_string(s);
    }
};

// Length of the encoded name at off, or nothing when it runs off the message
// or loops; the expanded text goes to name when asked for.
std::optional<std::size_t> expand_name(Bytes msg, std::size_t off, std::string* name) {
    // Rejecting an offset at or past the end keeps the pointer arithmetic below inside the
    // message.
    if (off >= msg.size()) return std::nullopt;
    AresString text;
    long enclen = 0;
    if (ares_expand_name(msg.data() + off, msg.data(), static_cast<int>(msg.size()), &text.s, &enclen) !=
            ARES_SUCCESS ||
        enclen <= 0 || static_cast<std::size_t>(enclen) > msg.size() - off) {
        return std::nullopt;
    }
    if (name != nullptr) *name = text.s;
    return static_cast<std::size_t>(enclen);
}

// CNAME records of the answer section, or nothing when the message does not
// hold what its header claims.
std::optional<std::vector<std::string>> dns_cname_answers(Bytes msg) {
    // ares_expand_name takes the message length as an int, so larger spans are refused here; fewer
    // than 12 bytes cannot hold the header.
    if (msg.size() < DNS_HEADER_LENGTH || msg.size() > INT_MAX) return std::nullopt;
    const std::uint16_t qdcount = be16(msg, 4);
    const std::uint16_t ancount = be16(msg, 6);

    std::size_t off = DNS_HEADER_LENGTH;
    for (std::uint16_t i = 0; i < qdcount; ++i) {
        const auto len = expand_name(msg, off, nullptr);
        // Each question is a name followed by two 16-bit fields, type and class.
        if (!len || msg.size() - off - *len < 4) return std::nullopt;
        off += *len + 4;
    }

    std::vector<std::string> names;
    for (std::uint16_t i = 0; i < ancount; ++i) {
        const auto len = expand_name(msg, off, nullptr);
        if (!len || msg.size() - off - *len < DNS_RECORD_FIXED_LENGTH) return std::nullopt;
        off += *len;
        const std::uint16_t type = be16(msg, off);
        const std::uint16_t klass = be16(msg, off + 2);
        // rdlength sits after type (2), class (2) and ttl (4), at byte 8 of the fixed part.
        const std::uint16_t rdlength = be16(msg, off + 8);
        off += DNS_RECORD_FIXED_LENGTH;
        // The record's data must lie wholly inside the message before it is skipped or read.
        if (msg.size() - off < rdlength) return std::nullopt;
        if (type == DNS_TYPE_CNAME && klass == DNS_CLASS_IN) {
            // The name may point backwards into the message but must itself
            // end inside its record's data.
            std::string name;
            // Cutting the span at the end of the record's data means a name running past its rdata
            // fails, while compression pointers to earlier bytes still resolve.
            const auto name_len = expand_name(msg.first(off + rdlength), off, &name);
            if (!name_len) return std::nullopt;
            // The trailing dot marks the name as absolute, as Answer::data documents.
            name += '.';
            names.push_back(std::move(name));
        }
        off += rdlength;
    }
    return names;
}

}  // namespace

namespace detail {

// Addresses whose family and length do not match are skipped, and a null address list yields no
// answers.
std::vector<Answer> hostent_answers(const hostent& host, RecordType type) {
    std::vector<Answer> out;
    for (char** p = host.h_addr_list; p != nullptr && *p != nullptr; ++p) {
        if (host.h_addrtype == AF_INET && host.h_length == 4) {
            in_addr a;
            std::memcpy(&a, *p, sizeof a);
            out.push_back({type, Ipv4Addr::from_in_addr(a).to_string()});
        } else if (host.h_addrtype == AF_INET6 && host.h_length == 16) {
            in6_addr a;
            std::memcpy(&a, *p, sizeof a);
            out.push_back({type, Ipv6Addr::from_in6_addr(a).to_string()});
        }
    }
    return out;
}

}  // namespace detail

const char* to_string(RecordType type) {
    switch (type) {
        case RecordType::A: return "A";
        case RecordType::AAAA: return "AAAA";
        case RecordType::CNAME: return "CNAME";
    }
    // Reached only for a value outside the enumeration.
    return "?";
}

Result<std::vector<std::string>> parse_cname_answers(std::span<const std::uint8_t> msg) {
    auto names = dns_cname_answers(msg);
    // Every structural fault in the message is reported with the library's bad-reply text.
    if (!names) return platform::fail(detail::ares_error(ARES_EBADRESP));
    return std::move(*names);
}

Result<std::vector<Answer>> parse_reply_answers(std::span<const std::uint8_t> reply, RecordType type) {
    auto cnames = parse_cname_answers(reply);
    if (!cnames) return platform::fail(std::move(cnames.error()));
    std::vector<Answer> answers;
    for (auto& cname : *cnames) answers.push_back({RecordType::CNAME, std::move(cname)});
    if (type != RecordType::A && type != RecordType::AAAA) return answers;

    // The c-ares parsers take an int length, as in dns_cname_answers.
    if (reply.size() > INT_MAX) return platform::fail(detail::ares_error(ARES_EBADRESP));
    detail::AresHostent host;
    const int alen = static_cast<int>(reply.size());
    const int status = type == RecordType::A ? ares_parse_a_reply(reply.data(), alen, &host.h, nullptr, nullptr)
                                             : ares_parse_aaaa_reply(reply.data(), alen, &host.h, nullptr, nullptr);
    // A reply that only holds the CNAME chain is an answer without addresses.
    if (status == ARES_ENODATA) return answers;
    // Any other parser failure becomes an error, even though the CNAMEs were read.
    if (status != ARES_SUCCESS) return platform::fail(detail::ares_error(status));
    for (auto& a : detail::hostent_answers(*host.h, type)) answers.push_back(std::move(a));
    return answers;
}

}  // namespace probekit::common::dns

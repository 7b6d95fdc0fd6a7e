// Reading DNS messages: the answers a reply carries. The messages come from
// the network and are untrusted.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace probekit::common::dns {

enum class RecordType { A, AAAA, CNAME };
// "A", "AAAA", "CNAME".
const char* to_string(RecordType type);

struct Answer {
    RecordType type;
    std::string data;  // A/AAAA: address text; CNAME: absolute name ending in "."
    bool operator==(const Answer&) const = default;
};

// CNAME records (class IN) of the answer section of a DNS message, in answer
// order, as absolute names. Every length and compression pointer is checked,
// and a message that does not hold what its header claims is an error.
platform::Result<std::vector<std::string>> parse_cname_answers(std::span<const std::uint8_t> message);

// The answers a DNS reply to an A or AAAA (or CNAME) query gives: its CNAME
// records, then (A and AAAA) its addresses of the type's family, each in
// answer order. A reply with the CNAME chain alone has no addresses. Checked
// as for parse_cname_answers.
platform::Result<std::vector<Answer>> parse_reply_answers(std::span<const std::uint8_t> reply, RecordType type);

}  // namespace probekit::common::dns

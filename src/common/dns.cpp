#include "common/dns.hpp"

#include <ares.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>

#include "common/logging.hpp"
#include "platform/packet.hpp"
#include "platform/socket.hpp"
#include "platform/utf8.hpp"

namespace probekit::common::dns {

namespace {

constexpr std::string_view LOG_TARGET = "probekit::common::dns";

using platform::Error;
using platform::IpAddr;
using platform::Ipv4Addr;
using platform::Ipv6Addr;
using platform::Result;


Error ares_error(int status) { return Error(ares_strerror(status)); }

int library_init_status() {
    static std::once_flag once;
    static int status = ARES_SUCCESS;
    std::call_once(once, [] { status = ares_library_init(ARES_LIB_INIT_ALL); });
    return status;
}

struct AresHostent {
    hostent* h = nullptr;
    ~AresHostent() {
        if (h != nullptr) ares_free_hostent(h);
    }
};

std::vector<Resolver::Answer> hostent_answers(const hostent& host, RecordType type) {
    std::vector<Resolver::Answer> out;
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

struct Pending {
    bool done = false;
    int status = ARES_SUCCESS;
    std::vector<std::uint8_t> reply;
};

void on_reply(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
    auto* pending = static_cast<Pending*>(arg);
    pending->done = true;
    pending->status = status;
    if (abuf != nullptr && alen > 0) pending->reply.assign(abuf, abuf + alen);
}

// Drives the channel until the pending query has called back.
void run_until_done(ares_channel channel, const Pending& pending) {
    while (!pending.done) {
        ares_socket_t socks[ARES_GETSOCK_MAXNUM];
        const int mask = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
        pollfd fds[ARES_GETSOCK_MAXNUM];
        nfds_t nfds = 0;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            short events = 0;
            if (ARES_GETSOCK_READABLE(mask, i)) events |= POLLIN;
            if (ARES_GETSOCK_WRITABLE(mask, i)) events |= POLLOUT;
            if (events != 0) fds[nfds++] = pollfd{socks[i], events, 0};
        }
        timeval tv{};
        const timeval* next = ares_timeout(channel, nullptr, &tv);
        if (nfds == 0 && next == nullptr) {
            // Nothing to wait for, yet no answer: never block forever.
            ares_cancel(channel);
            continue;
        }
        const int timeout_ms =
            next == nullptr ? -1 : static_cast<int>(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000);
        const int ready = ::poll(fds, nfds, timeout_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            LOG_DEBUG("poll failed: {}", platform::os_error_text(errno));
            ares_cancel(channel);
            continue;
        }
        if (ready == 0) {
            ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
            continue;
        }
        for (nfds_t i = 0; i < nfds; ++i) {
            const short ev = fds[i].revents;
            const bool rd = (ev & (POLLIN | POLLERR | POLLHUP)) != 0;
            const bool wr = (ev & (POLLOUT | POLLERR | POLLHUP)) != 0;
            if (rd || wr) {
                ares_process_fd(channel, rd ? fds[i].fd : ARES_SOCKET_BAD, wr ? fds[i].fd : ARES_SOCKET_BAD);
            }
        }
    }
}

int ns_type(RecordType type) {
    switch (type) {
        case RecordType::A: return ns_t_a;
        case RecordType::AAAA: return ns_t_aaaa;
        case RecordType::CNAME: return ns_t_cname;
    }
    return ns_t_a;
}

}  // namespace

const char* to_string(RecordType type) {
    switch (type) {
        case RecordType::A: return "A";
        case RecordType::AAAA: return "AAAA";
        case RecordType::CNAME: return "CNAME";
    }
    return "?";
}

namespace {

using platform::be16;
using platform::Bytes;

constexpr std::uint16_t DNS_TYPE_CNAME = 5;
constexpr std::uint16_t DNS_CLASS_IN = 1;
constexpr std::size_t DNS_HEADER_LENGTH = 12;
constexpr std::size_t DNS_RECORD_FIXED_LENGTH = 10;  // type, class, ttl, rdlength

// Frees what ares_expand_name allocated.
struct AresString {
    char* s = nullptr;
    ~AresString() {
        if (s != nullptr) ares_free_string(s);
    }
};

// Length of the encoded name at off, or nothing when it runs off the message
// or loops; the expanded text goes to name when asked for.
std::optional<std::size_t> expand_name(Bytes msg, std::size_t off, std::string* name) {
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
    if (msg.size() < DNS_HEADER_LENGTH || msg.size() > INT_MAX) return std::nullopt;
    const std::uint16_t qdcount = be16(msg, 4);
    const std::uint16_t ancount = be16(msg, 6);

    std::size_t off = DNS_HEADER_LENGTH;
    for (std::uint16_t i = 0; i < qdcount; ++i) {
        const auto len = expand_name(msg, off, nullptr);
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
        const std::uint16_t rdlength = be16(msg, off + 8);
        off += DNS_RECORD_FIXED_LENGTH;
        if (msg.size() - off < rdlength) return std::nullopt;
        if (type == DNS_TYPE_CNAME && klass == DNS_CLASS_IN) {
            // The name may point backwards into the message but must itself
            // end inside its record's data.
            std::string name;
            const auto name_len = expand_name(msg.first(off + rdlength), off, &name);
            if (!name_len) return std::nullopt;
            name += '.';
            names.push_back(std::move(name));
        }
        off += rdlength;
    }
    return names;
}

}  // namespace

namespace detail {

Result<std::vector<std::string>> parse_cname_answers(std::span<const std::uint8_t> msg) {
    auto names = dns_cname_answers(msg);
    if (!names) return platform::fail(ares_error(ARES_EBADRESP));
    return std::move(*names);
}

std::string utf8_lossy(std::string_view bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        std::size_t need = 0;
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            if (b == 0xE0) lo = 0xA0;  // overlong
            if (b == 0xED) hi = 0x9F;  // surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            if (b == 0xF0) lo = 0x90;  // overlong
            if (b == 0xF4) hi = 0x8F;  // beyond U+10FFFF
        } else {
            out += kReplacement;
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        std::size_t got = 0;
        while (got < need && j < bytes.size()) {
            const auto c = static_cast<unsigned char>(bytes[j]);
            if (c < lo || c > hi) break;
            ++j;
            ++got;
            lo = 0x80;
            hi = 0xBF;
        }
        if (got == need) {
            out.append(bytes.substr(i, j - i));
        } else {
            out += kReplacement;
        }
        i = j;
    }
    return out;
}

}  // namespace detail

struct Resolver::Impl {
    ares_channel channel = nullptr;
    ~Impl() {
        if (channel != nullptr) ares_destroy(channel);
    }

    Result<std::vector<std::uint8_t>> search(const std::string& name, RecordType type) {
        Pending pending;
        ares_search(channel, name.c_str(), ns_c_in, ns_type(type), on_reply, &pending);
        run_until_done(channel, pending);
        if (pending.status != ARES_SUCCESS) return platform::fail(ares_error(pending.status));
        return std::move(pending.reply);
    }
};

Resolver::Resolver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Resolver::~Resolver() = default;
Resolver::Resolver(Resolver&&) noexcept = default;
Resolver& Resolver::operator=(Resolver&&) noexcept = default;

Result<Resolver> Resolver::from_system_conf() {
    if (const int status = library_init_status(); status != ARES_SUCCESS) return platform::fail(ares_error(status));
    auto impl = std::make_unique<Impl>();
    if (const int status = ares_init(&impl->channel); status != ARES_SUCCESS) {
        impl->channel = nullptr;
        return platform::fail(ares_error(status));
    }
    return Resolver(std::move(impl));
}

Result<std::vector<Resolver::Answer>> Resolver::query(const std::string& name, RecordType type) {
    const bool address = type == RecordType::A || type == RecordType::AAAA;
    const int family = type == RecordType::A ? AF_INET : AF_INET6;
    if (address) {
        AresHostent host;
        const int status = ares_gethostbyname_file(impl_->channel, name.c_str(), family, &host.h);
        if (status == ARES_SUCCESS && host.h != nullptr) {
            LOG_DEBUG("{} {} found in the hosts file", name, to_string(type));
            return hostent_answers(*host.h, type);
        }
        if (status == ARES_ENOMEM) return platform::fail(ares_error(status));
    }

    auto reply = impl_->search(name, type);
    if (!reply) return platform::fail(std::move(reply.error()));
    LOG_DEBUG("{} {} reply of {} bytes", name, to_string(type), reply->size());

    return detail::parse_reply_answers(*reply, type);
}

namespace detail {

Result<std::vector<Resolver::Answer>> parse_reply_answers(std::span<const std::uint8_t> reply, RecordType type) {
    auto cnames = parse_cname_answers(reply);
    if (!cnames) return platform::fail(std::move(cnames.error()));
    std::vector<Resolver::Answer> answers;
    for (auto& cname : *cnames) answers.push_back({RecordType::CNAME, std::move(cname)});
    if (type != RecordType::A && type != RecordType::AAAA) return answers;

    if (reply.size() > INT_MAX) return platform::fail(ares_error(ARES_EBADRESP));
    AresHostent host;
    const int alen = static_cast<int>(reply.size());
    const int status = type == RecordType::A ? ares_parse_a_reply(reply.data(), alen, &host.h, nullptr, nullptr)
                                             : ares_parse_aaaa_reply(reply.data(), alen, &host.h, nullptr, nullptr);
    // A reply that only holds the CNAME chain is an answer without addresses.
    if (status == ARES_ENODATA) return answers;
    if (status != ARES_SUCCESS) return platform::fail(ares_error(status));
    for (auto& a : hostent_answers(*host.h, type)) answers.push_back(std::move(a));
    return answers;
}

}  // namespace detail

Result<void> lookup_and_extend_ips(Resolver& resolver, const std::string& name, RecordType type,
                                   std::vector<IpAddr>& ips) {
    auto answers = resolver.query(name, type);
    if (!answers) {
        return platform::fail_context(std::move(answers.error()),
                                      fmt::format("Failed to lookup {} address", to_string(type)));
    }
    for (const auto& answer : *answers) {
        if (answer.type != RecordType::A && answer.type != RecordType::AAAA) continue;
        if (auto ip = IpAddr::parse(answer.data)) ips.push_back(*ip);
    }
    return {};
}

std::optional<std::string> canonical_name(Resolver& resolver, const std::string& name) {
    auto answers = resolver.query(name, RecordType::CNAME);
    if (!answers || answers->empty()) return std::nullopt;
    std::string canonical = answers->front().data;
    while (!canonical.empty() && canonical.back() == '.') canonical.pop_back();
    // Only ever printed: the answer's bytes must not steer the terminal.
    return platform::escape_controls(canonical);
}

Result<std::pair<std::string, std::vector<Ipv4Addr>>> resolve_ipv4_addr(const std::string& target) {
    if (auto ip = IpAddr::parse(target)) {
        LOG_INFO("Target is an IP address: {}", ip->to_string());
        if (!ip->is_v4()) return platform::fail(fmt::format("Invalid IPv4 address: {}", target));
        return std::pair{ip->to_string(), std::vector<Ipv4Addr>{ip->v4()}};
    }

    LOG_INFO("Target is a domain name: {}", target);
    auto resolver = Resolver::from_system_conf();
    if (!resolver) return platform::fail_context(std::move(resolver.error()), "Failed to create DNS resolver");

    std::string display = canonical_name(*resolver, target).value_or(target);

    std::vector<IpAddr> ips;
    if (auto r = lookup_and_extend_ips(*resolver, target, RecordType::A, ips); !r) {
        return platform::fail(std::move(r.error()));
    }

    std::vector<Ipv4Addr> v4;
    for (std::size_t i = 0; i < ips.size(); ++i) {
        if (i > 0 && ips[i] == ips[i - 1]) continue;
        if (ips[i].is_v4()) v4.push_back(ips[i].v4());
    }
    if (v4.empty()) return platform::fail(fmt::format("No IP addresses found for {}", target));
    return std::pair{std::move(display), std::move(v4)};
}

Result<std::string> reverse_dns_lookup(const std::string& address) {
    const auto ip = IpAddr::parse(address);
    if (!ip) return platform::fail("Invalid IP address");

    const auto socket_address = platform::SocketAddr::from_ip(*ip);
    char host[1024] = {};
    const int code = ::getnameinfo(socket_address.addr(), socket_address.length, host, sizeof host, nullptr, 0,
                                   NI_NAMEREQD);
    if (code != 0) {
        LOG_DEBUG("getnameinfo failed: {}", code);
        return address;
    }
    // The name is printed; a hosts file or an answer may hold control characters.
    std::string name =
        platform::escape_controls(detail::utf8_lossy(std::string_view(host, ::strnlen(host, sizeof host))));
    LOG_DEBUG("reverse DNS lookup: {} -> {}", address, name);
    return name;
}

}  // namespace probekit::common::dns

/*
 * Resolves host names and addresses for the tools through the c-ares library and the system
 * resolver. A Resolver owns one c-ares channel built from the system configuration. For A and
 * AAAA, query tries the hosts file first; otherwise Impl::search registers on_reply with a Pending
 * on its own stack and drives the channel with poll in run_until_done until the callback has
 * fired. The raw reply then goes to parse_reply_answers. resolve_ipv4_addr, lookup_and_extend_ips
 * and canonical_name build on query, while lookup_host and reverse_dns_lookup use getaddrinfo and
 * getnameinfo instead.
 */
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

#include "common/ares_detail.hpp"
#include "common/logging.hpp"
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

using detail::ares_error;
using detail::AresHostent;

// call_once runs the library's global initialisation a single time per process, even with
// concurrent callers. Every later call returns the cached status, so a failed initialisation stays
// failed.
int library_init_status() {
    static std::once_flag once;
    static int status = ARES_SUCCESS;
    std::call_once(once, [] { status = ares_library_init(ARES_LIB_INIT_ALL); });
    return status;
}

// The result of one query. on_reply runs inside the c-ares processing calls on the same thread, so
// run_until_done can poll done without locking.
struct Pending {
    bool done = false;
    int status = ARES_SUCCESS;
    std::vector<std::uint8_t> reply;
};

// abuf belongs to the library only for the duration of the callback, hence the copy. A failed
// query without a buffer leaves reply empty.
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
        // The channel's set of sockets changes as queries retry or switch servers, so it is
        // fetched again on every pass.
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
        // Microseconds are rounded up so poll never wakes before the library's deadline; for
        // example, 0 s 1500 µs gives 2 ms. No deadline means waiting without limit.
        const int timeout_ms =
            next == nullptr ? -1 : static_cast<int>(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000);
        const int ready = ::poll(fds, nfds, timeout_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            LOG_DEBUG("poll failed: {}", platform::os_error_text(errno));
            // Cancelling makes c-ares call on_reply with a cancelled status, which sets done and
            // ends the loop instead of spinning on a broken poll.
            ares_cancel(channel);
            continue;
        }
        if (ready == 0) {
            // A time-out with no ready socket still has to reach the library so it can retry or
            // give up on the query.
            ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
            continue;
        }
        for (nfds_t i = 0; i < nfds; ++i) {
            const short ev = fds[i].revents;
            // An error or hang-up counts as both readable and writable so that the library notices
            // it on whichever direction it is waiting for.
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
    // Reached only for a value outside the enumeration.
    return ns_t_a;
}

}  // namespace

struct Resolver::Impl {
    ares_channel channel = nullptr;
    ~Impl() {
        if (channel != nullptr) ares_destroy(channel);
    }

    // Blocks until the callback has fired. On success the reply bytes are moved out, and any
    // c-ares failure status becomes an error carrying its text.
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
    // The channel is reset to null on failure so that Impl's destructor does not destroy a channel
    // that was never set up.
    if (const int status = ares_init(&impl->channel); status != ARES_SUCCESS) {
        impl->channel = nullptr;
        return platform::fail(ares_error(status));
    }
    return Resolver(std::move(impl));
}

Result<std::vector<Resolver::Answer>> Resolver::query(const std::string& name, RecordType type) {
    const bool address = type == RecordType::A || type == RecordType::AAAA;
    // The family matters only for A and AAAA; for CNAME it is never used.
    const int family = type == RecordType::A ? AF_INET : AF_INET6;
    if (address) {
        AresHostent host;
        const int status = ares_gethostbyname_file(impl_->channel, name.c_str(), family, &host.h);
        if (status == ARES_SUCCESS && host.h != nullptr) {
            LOG_DEBUG("{} {} found in the hosts file", name, to_string(type));
            return detail::hostent_answers(*host.h, type);
        }
        // Only an out-of-memory failure stops the lookup; a name missing from the hosts file, or
        // any other status, falls through to DNS.
        if (status == ARES_ENOMEM) return platform::fail(ares_error(status));
    }

    auto reply = impl_->search(name, type);
    if (!reply) return platform::fail(std::move(reply.error()));
    LOG_DEBUG("{} {} reply of {} bytes", name, to_string(type), reply->size());

    return parse_reply_answers(*reply, type);
}

Result<void> lookup_and_extend_ips(Resolver& resolver, const std::string& name, RecordType type,
                                   std::vector<IpAddr>& ips) {
    auto answers = resolver.query(name, type);
    if (!answers) {
        return platform::fail_context(std::move(answers.error()),
                                      fmt::format("Failed to lookup {} address", to_string(type)));
    }
    // CNAME answers and address text IpAddr cannot parse are skipped. ips grows only after a
    // successful query, so a failure leaves it as it was.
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
    // A literal needs no resolver; an IPv6 literal is refused rather than looked up.
    if (auto ip = IpAddr::parse(target)) {
        LOG_INFO("Target is an IP address: {}", ip->to_string());
        if (!ip->is_v4()) return platform::fail(fmt::format("Invalid IPv4 address: {}", target));
        return std::pair{ip->to_string(), std::vector<Ipv4Addr>{ip->v4()}};
    }

    LOG_INFO("Target is a domain name: {}", target);
    auto resolver = Resolver::from_system_conf();
    if (!resolver) return platform::fail_context(std::move(resolver.error()), "Failed to create DNS resolver");

    // Without a CNAME, or when that query fails, the target itself is shown.
    std::string display = canonical_name(*resolver, target).value_or(target);

    std::vector<IpAddr> ips;
    if (auto r = lookup_and_extend_ips(*resolver, target, RecordType::A, ips); !r) {
        return platform::fail(std::move(r.error()));
    }

    std::vector<Ipv4Addr> v4;
    // Only adjacent duplicates are dropped: [a, a, b, a] becomes [a, b, a]. Addresses that are not
    // IPv4 are left out.
    for (std::size_t i = 0; i < ips.size(); ++i) {
        if (i > 0 && ips[i] == ips[i - 1]) continue;
        if (ips[i].is_v4()) v4.push_back(ips[i].v4());
    }
    if (v4.empty()) return platform::fail(fmt::format("No IP addresses found for {}", target));
    return std::pair{std::move(display), std::move(v4)};
}

Result<std::vector<platform::Endpoint>> lookup_host(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // One entry per address rather than one per socket type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int code = ::getaddrinfo(name.c_str(), "80", &hints, &list);
    if (code != 0) {
        // EAI_SYSTEM means the cause is in errno; every other code has its own text from
        // gai_strerror.
        const std::string text = code == EAI_SYSTEM ? platform::os_error_text(errno) : ::gai_strerror(code);
        return platform::fail(Error(text).context("Failed to resolve " + name));
    }
    std::vector<platform::Endpoint> out;
    for (const addrinfo* it = list; it != nullptr; it = it->ai_next) {
        // Addresses endpoint_of cannot convert are skipped, so an empty list is a possible
        // success.
        if (auto endpoint = platform::endpoint_of(it->ai_addr, it->ai_addrlen)) out.push_back(*endpoint);
    }
    ::freeaddrinfo(list);
    return out;
}

Result<std::string> reverse_dns_lookup(const std::string& address) {
    const auto ip = IpAddr::parse(address);
    if (!ip) return platform::fail("Invalid IP address");

    const auto socket_address = platform::SocketAddr::from_ip(*ip);
    char host[1024] = {};
    // NI_NAMEREQD makes getnameinfo fail instead of returning the numeric form, so "no name" shows
    // up as a failure, and the address text is returned as the answer.
    const int code = ::getnameinfo(socket_address.addr(), socket_address.length, host, sizeof host, nullptr, 0,
                                   NI_NAMEREQD);
    if (code != 0) {
        LOG_DEBUG("getnameinfo failed: {}", code);
        return address;
    }
    // The name is printed; a hosts file or an answer may hold control characters.
    std::string name =
        platform::escape_controls(platform::utf8_lossy(std::string_view(host, ::strnlen(host, sizeof host))));
    LOG_DEBUG("reverse DNS lookup: {} -> {}", address, name);
    return name;
}

}  // namespace probekit::common::dns

#include "platform/netlink_client.hpp"

#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/bind_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/strand.hpp>

namespace probekit::platform::netlink {

// ---- run time ----

// One worker: the calling thread hands over one request at a time and the
// connection task runs on one strand, so more threads would only wait, and
// each one counts against a task or address-space limit.
constexpr std::size_t kWorkers = 1;

struct Runtime::Impl {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::vector<std::thread> workers;

    // Also on a failed start: the workers that did start wait for work until
    // they are stopped, so joining them without stopping would never return.
    ~Impl() { stop(); }

    void stop() {
        work.reset();
        io.stop();
        for (auto& t : workers) t.join();
        workers.clear();
    }
};

Result<Runtime> Runtime::create() {
    try {
        auto impl = std::make_unique<Impl>();
        impl->workers.reserve(kWorkers);
        for (std::size_t k = 0; k < kWorkers; ++k) impl->workers.emplace_back([io = &impl->io] { io->run(); });
        return Runtime(std::move(impl));
    } catch (const std::system_error& e) {
        return fail_errno(e.code().value());
    } catch (const std::bad_alloc&) {
        return fail_errno(ENOMEM);
    }
}

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Runtime::Runtime(Runtime&&) noexcept = default;
Runtime& Runtime::operator=(Runtime&&) noexcept = default;
Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
    if (impl_) impl_->stop();
}

// ---- connection task ----

namespace {

// One dump answer of the kernel fills at most 32 KiB; a single link message
// with many nested attributes can be larger, hence the room.
constexpr std::size_t kReceiveRoom = 64 * 1024;
// Answers below this size are read on while the kernel has more queued.
constexpr std::size_t kReadAhead = 8 * 1024;

struct MnlClose {
    void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};

}  // namespace

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;
// Takes a request's batch of answers, on the task.
using Deliver = std::function<void(Answers::Batch)>;

struct Socket {
    std::unique_ptr<mnl_socket, MnlClose> nl;
    std::uint32_t portid = 0;
    std::optional<asio::posix::stream_descriptor> descriptor;
    std::optional<std::uint32_t> seq;  // the request whose answers this socket carries
    bool wants_ack = false;
    std::unique_ptr<std::uint8_t[]> buffer{new std::uint8_t[kReceiveRoom]};

    ~Socket() {
        // The mnl socket owns the descriptor; asio only watches it.
        if (descriptor) (void)descriptor->release();
    }
};

std::expected<std::unique_ptr<Socket>, int> open_socket() {
    auto s = std::make_unique<Socket>();
    s->nl.reset(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC));
    if (!s->nl) return std::unexpected(errno);
    if (mnl_socket_bind(s->nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) return std::unexpected(errno);
    s->portid = mnl_socket_get_portid(s->nl.get());
    // The kernel then filters address dumps by the index in the request; a
    // kernel without it sends every address and the reader drops the others.
    int on = 1;
    (void)mnl_socket_setsockopt(s->nl.get(), NETLINK_GET_STRICT_CHK, &on, sizeof on);
    return s;
}

}  // namespace

struct State {
    std::optional<Strand> strand;
    std::vector<std::unique_ptr<Socket>> sockets;
    std::uint32_t next_seq = 1;
    bool closed = false;

    Socket* find(std::uint32_t seq) {
        for (auto& s : sockets)
            if (s->seq == seq) return s.get();
        return nullptr;
    }

    // A socket with no request in progress: the kernel runs one dump per
    // socket, and a dump may stay open while requests made for its answers run.
    std::expected<Socket*, int> idle_socket() {
        for (auto& s : sockets)
            if (!s->seq) return s.get();
        auto s = open_socket();
        if (!s) return std::unexpected(s.error());
        sockets.push_back(std::move(*s));
        return sockets.back().get();
    }

    void drop(Socket* sock) {
        std::erase_if(sockets, [&](const auto& s) { return s.get() == sock; });
    }
};

namespace {

Answers::Batch failed(Error e) {
    Answers::Batch b;
    b.error = std::move(e);
    b.end = true;
    return b;
}

Awaited awaited_by(const Socket& sock) { return {*sock.seq, sock.portid, sock.wants_ack}; }

// Reads datagrams of the socket's request until one carries answers for it,
// then delivers them; waits for the socket when nothing is queued.
void read_batch(const std::shared_ptr<State>& state, Socket* sock, Deliver deliver) {
    Answers::Batch b;
    for (;;) {
        sockaddr_nl from{};
        iovec iov{sock->buffer.get(), kReceiveRoom};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        ssize_t n = ::recvmsg(mnl_socket_get_fd(sock->nl.get()), &msg, MSG_DONTWAIT);
        if (n < 0) {
            int err = errno;
            if (err == EINTR) continue;
            if (platform::Error::is_would_block(err) && !b.messages.empty()) {
                deliver(std::move(b));
                return;
            }
            if (platform::Error::is_would_block(err)) {
                // Watched only while waiting: a socket left in the reactor would
                // wake it for every answer that is read at once anyway.
                if (!sock->descriptor) sock->descriptor.emplace(*state->strand, mnl_socket_get_fd(sock->nl.get()));
                sock->descriptor->async_wait(
                    asio::posix::descriptor_base::wait_read,
                    asio::bind_executor(*state->strand, [state, seq = *sock->seq, deliver = std::move(deliver)](const std::error_code& ec) {
                        // The socket may have been closed meanwhile; look it up again.
                        Socket* live = state->closed ? nullptr : state->find(seq);
                        if (!live) {
                            deliver(failed(client_error("netlink connection closed")));
                            return;
                        }
                        (void)live->descriptor->release();
                        live->descriptor.reset();
                        if (ec) {
                            live->seq.reset();
                            deliver(failed(client_error("waiting for a netlink answer failed", ec.value())));
                            return;
                        }
                        read_batch(state, live, std::move(deliver));
                    }));
                return;
            }
            state->drop(sock);
            deliver(failed(client_error("receiving a netlink answer failed", err)));
            return;
        }
        if ((msg.msg_flags & MSG_TRUNC) != 0) {
            state->drop(sock);
            deliver(failed(client_error("netlink answer larger than the receive buffer")));
            return;
        }
        // Only the kernel speaks for itself on a route-netlink socket.
        if (from.nl_family != AF_NETLINK || from.nl_pid != 0) continue;
        sort_answers(awaited_by(*sock), b, {sock->buffer.get(), static_cast<std::size_t>(n)});
        if (b.end) {
            sock->seq.reset();
            deliver(std::move(b));
            return;
        }
        // A small answer is read on while more is queued: the end of a short
        // dump then comes with it, and the caller need not ask again. A large
        // one (a dump of many links) goes to the caller a datagram at a time.
        if (!b.messages.empty() && b.size >= kReadAhead) {
            deliver(std::move(b));
            return;
        }
    }
}

// Reads out the rest of an abandoned request so that its socket can serve the
// next one. The kernel makes the next part of a dump while a read takes the
// previous one, so a dump ends without waiting; a socket that would make us
// wait is closed instead.
void drain(State& state, Socket* sock) {
    for (;;) {
        Answers::Batch b;
        auto n = ::recv(mnl_socket_get_fd(sock->nl.get()), sock->buffer.get(), kReceiveRoom, MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || static_cast<std::size_t>(n) > kReceiveRoom) {
            state.drop(sock);
            return;
        }
        sort_answers(awaited_by(*sock), b, {sock->buffer.get(), static_cast<std::size_t>(n)});
        if (b.end) {
            sock->seq.reset();
            return;
        }
    }
}

// Sends the request on an idle socket and reads its first answers. The
// request's sequence number goes to seq_out before anything is delivered.
void send(const std::shared_ptr<State>& state, Request& request, std::uint32_t& seq_out, Deliver deliver) {
    if (state->closed) {
        deliver(failed(client_error("netlink connection closed")));
        return;
    }
    auto sock = state->idle_socket();
    if (!sock) {
        deliver(failed(client_error("opening a netlink socket failed", sock.error())));
        return;
    }
    std::uint32_t seq = state->next_seq++;
    if (state->next_seq == 0) state->next_seq = 1;
    stamp(request.bytes, seq, (*sock)->portid);
    if (mnl_socket_sendto((*sock)->nl.get(), request.bytes.data(), request.bytes.size()) < 0) {
        int err = errno;
        state->drop(*sock);
        deliver(failed(client_error("sending a netlink request failed", err)));
        return;
    }
    (*sock)->seq = seq;
    (*sock)->wants_ack = request.wants_ack();
    seq_out = seq;
    read_batch(state, *sock, std::move(deliver));
}

template <class F>
Answers::Batch on_task(const std::shared_ptr<State>& state, F&& f) {
    if (!state->strand) return failed(client_error("netlink connection task not started"));
    auto promise = std::make_shared<std::promise<Answers::Batch>>();
    auto future = promise->get_future();
    asio::post(*state->strand, [state, promise, f = std::forward<F>(f)]() mutable {
        f(state, Deliver([promise](Answers::Batch b) { promise->set_value(std::move(b)); }));
    });
    return future.get();
}

}  // namespace

// ---- sorting answers ----

void sort_answers(const Awaited& awaited, Answers::Batch& b, std::span<const std::uint8_t> received) {
    b.datagrams.emplace_back(received.begin(), received.end());
    b.size += received.size();
    auto messages = split_messages(b.datagrams.back());
    if (!messages) {
        b.error = client_error("undecodable netlink answer");
        b.end = true;
        return;
    }
    const std::size_t before = b.messages.size();
    for (const auto& m : *messages) {
        // A stale answer of an abandoned request, or one not meant for this port.
        if (m.seq != awaited.seq || (m.pid != 0 && m.pid != awaited.portid)) continue;
        if (m.type == NLMSG_NOOP) continue;
        if (m.type == NLMSG_ERROR) {
            auto code = error_code(m.payload);
            if (!code) b.error = client_error("undecodable netlink error answer");
            else if (*code < 0) b.error = kernel_error(-*code);
            b.end = true;
            return;
        }
        if (m.type == NLMSG_DONE) {
            auto code = done_code(m.payload);
            if (!code) b.error = client_error("undecodable netlink done answer");
            else if (*code < 0) b.error = kernel_error(-*code);
            b.end = true;
            return;
        }
        if (m.type == NLMSG_OVERRUN) {
            b.error = client_error("netlink answers overran");
            b.end = true;
            return;
        }
        b.messages.push_back(m);
        // A plain answer to a request that wants no acknowledgement is the whole answer.
        if ((m.flags & NLM_F_MULTI) == 0 && !awaited.wants_ack) {
            b.end = true;
            return;
        }
    }
    // Nothing of this request: the copy need not be kept.
    if (b.messages.size() == before) {
        b.size -= received.size();
        b.datagrams.pop_back();
    }
}

// ---- answers ----

Answers::Answers(std::shared_ptr<State> state, std::uint32_t seq, std::unique_ptr<Batch> first)
    : state_(std::move(state)), seq_(seq), batch_(std::move(first)) {}
Answers::Answers(Answers&&) noexcept = default;

Answers::~Answers() {
    if (!state_ || !batch_ || batch_->end || !state_->strand) return;
    asio::post(*state_->strand, [state = state_, seq = seq_] {
        if (auto* sock = state->find(seq)) drain(*state, sock);
    });
}

std::expected<std::optional<MessageView>, Error> Answers::next() {
    for (;;) {
        if (next_ < batch_->messages.size()) return batch_->messages[next_++];
        if (batch_->error) return std::unexpected(*batch_->error);
        if (batch_->end) return std::nullopt;
        auto batch = on_task(state_, [seq = seq_](const std::shared_ptr<State>& state, Deliver deliver) {
            Socket* sock = state->closed ? nullptr : state->find(seq);
            if (!sock) {
                deliver(failed(client_error("netlink request no longer in progress")));
                return;
            }
            read_batch(state, sock, std::move(deliver));
        });
        *batch_ = std::move(batch);
        next_ = 0;
    }
}

// ---- handle ----

Handle::Handle(std::shared_ptr<State> state) : state_(std::move(state)) {}
Handle::Handle(Handle&&) noexcept = default;

Handle::~Handle() {
    if (!state_) return;
    if (!state_->strand) {
        state_->closed = true;
        state_->sockets.clear();
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    asio::post(*state_->strand, [state = state_, done] {
        state->closed = true;
        state->sockets.clear();
        done->set_value();
    });
    finished.wait();
}

Answers Handle::request(Request request) {
    std::uint32_t seq_out = 0;
    auto batch = on_task(state_, [&request, &seq_out](const std::shared_ptr<State>& state, Deliver deliver) {
        send(state, request, seq_out, std::move(deliver));
    });
    // seq_out was written on the task before the batch was delivered.
    return Answers(state_, seq_out, std::make_unique<Answers::Batch>(std::move(batch)));
}

Answers Handle::request_then(Request first, FollowUp follow_up) {
    std::uint32_t seq_out = 0;
    auto batch = on_task(state_, [&](const std::shared_ptr<State>& state, Deliver deliver) {
        auto first_seq = std::make_shared<std::uint32_t>(0);
        // Runs on the task once the first answers are in; the caller waits
        // until deliver has run, so its locals outlive this.
        auto on_first = [&, state, first_seq, deliver](Answers::Batch b) mutable {
            if (b.messages.empty() && b.error) {
                deliver(std::move(b));
                return;
            }
            std::optional<MessageView> answer;
            if (!b.messages.empty()) answer = b.messages.front();
            auto next = follow_up(answer);
            // The rest of the first request is not needed.
            if (!b.end)
                if (Socket* sock = state->find(*first_seq)) drain(*state, sock);
            if (!next) {
                deliver(failed(std::move(next.error())));
                return;
            }
            send(state, *next, seq_out, std::move(deliver));
        };
        send(state, first, *first_seq, std::move(on_first));
    });
    return Answers(state_, seq_out, std::make_unique<Answers::Batch>(std::move(batch)));
}

std::expected<void, Error> Handle::request_ack(Request r) {
    Answers answers = request(std::move(r));
    for (;;) {
        auto m = answers.next();
        if (!m) return std::unexpected(m.error());
        if (!*m) return {};
    }
}

// ---- driver ----

Driver::Driver(std::shared_ptr<State> state) : state_(std::move(state)) {}
Driver::Driver(Driver&&) noexcept = default;
Driver::~Driver() = default;

void Driver::spawn(Runtime& runtime) && {
    auto state = std::move(state_);
    state->strand.emplace(asio::make_strand(runtime.impl_->io.get_executor()));
}

std::expected<Connection, int> connect() {
    auto sock = open_socket();
    if (!sock) return std::unexpected(sock.error());
    auto state = std::make_shared<State>();
    state->sockets.push_back(std::move(*sock));
    return Connection{Driver(state), Handle(state)};
}

}  // namespace probekit::platform::netlink

// A route-netlink client whose connection runs as a task on a thread pool:
// the task owns the sockets, sends the requests handed to it and routes each
// answer to its request by sequence number. The calling thread hands one
// request over at a time and waits for its answers.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/error.hpp"
#include "platform/netlink.hpp"

namespace probekit::platform::netlink {

// The asynchronous run time: a pool of worker threads.
class Runtime {
public:
    // Fails with the system error when a worker cannot be started; the
    // workers started before it are stopped and joined first.
    static Result<Runtime> create();
    Runtime(Runtime&&) noexcept;
    Runtime& operator=(Runtime&&) noexcept;
    ~Runtime();

    // Stops the workers and waits for them; the tasks on them end.
    void shutdown();

    struct Impl;

private:
    explicit Runtime(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    friend class Driver;
};

struct State;

// The answers to one request, read on the thread that sent it. A view returned
// by next() stays valid until the following call.
class Answers {
public:
    Answers(Answers&&) noexcept;
    Answers& operator=(Answers&&) = delete;
    ~Answers();  // a request not read to its end is abandoned

    // The next answer message; nothing once the request is complete. The
    // kernel's error answer, or a failure of the client, as Error.
    std::expected<std::optional<MessageView>, Error> next();

    // Answers read so far: copies of the datagrams that carry them, and the
    // request's messages as views into those copies.
    struct Batch {
        std::vector<std::vector<std::uint8_t>> datagrams;
        std::vector<MessageView> messages;
        std::size_t size = 0;  // bytes in all datagrams
        std::optional<Error> error;
        bool end = false;
    };

private:
    friend class Handle;
    Answers(std::shared_ptr<State> state, std::uint32_t seq, std::unique_ptr<Batch> first);
    std::shared_ptr<State> state_;
    std::uint32_t seq_ = 0;
    std::unique_ptr<Batch> batch_;
    std::size_t next_ = 0;
};

// The request a socket carries: only answers with its sequence number, sent
// to its port (or to no port), belong to it.
struct Awaited {
    std::uint32_t seq = 0;
    std::uint32_t portid = 0;
    bool wants_ack = false;
};

// Sorts one datagram from the kernel into the batch of the awaited request:
// keeps a copy when it carries the request's messages, and ends the batch on
// the request's error, done or overrun message, on its only answer when no
// acknowledgement is wanted, or when the datagram cannot be decoded.
void sort_answers(const Awaited& awaited, Answers::Batch& batch, std::span<const std::uint8_t> datagram);

// The sending side of the connection task's request channel.
class Handle {
public:
    Handle(Handle&&) noexcept;
    Handle& operator=(Handle&&) = delete;
    ~Handle();  // closes the channel: the task closes its sockets

    // Sends the request and waits for its first datagram of answers; a failed
    // send shows as the first answer.
    Answers request(Request request);
    // Makes the request that follow_up builds from the first answer of another
    // (nothing when that one ends without answers), both in one hand-over to
    // the task. The first request's error answer, or follow_up's error, ends
    // the answers at once; the rest of the first request is not read.
    using FollowUp = std::function<std::expected<Request, Error>(std::optional<MessageView> first)>;
    Answers request_then(Request first, FollowUp follow_up);
    // A request whose only needed answer is the acknowledgement.
    std::expected<void, Error> request_ack(Request request);

private:
    friend struct Connection;
    friend std::expected<struct Connection, int> connect();
    explicit Handle(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

// The connection task, before it is started.
class Driver {
public:
    Driver(Driver&&) noexcept;
    ~Driver();
    // Starts the task on the run time; it runs until the run time shuts down or
    // the handle is released.
    void spawn(Runtime& runtime) &&;

private:
    friend std::expected<struct Connection, int> connect();
    explicit Driver(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

struct Connection {
    Driver driver;
    Handle handle;
};

// Opens the first route-netlink socket (strict checking on, so dumps are
// filtered by the kernel); the errno when it cannot be opened.
std::expected<Connection, int> connect();

}  // namespace probekit::platform::netlink

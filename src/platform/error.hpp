// Errors as values: a message with a chain of context messages.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace probekit::platform {

class Error {
public:
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    // A system error: the system's description of errno and " (os error N)".
    static Error from_errno(int err);
    // The same for the current errno.
    static Error last_os_error();

    // Wraps this error under an outer message.
    Error context(std::string outer) &&;
    Error context(std::string outer) const&;

    // Plain text: the outermost message.
    const std::string& message() const { return chain_.front(); }
    // The outermost message, then "Caused by:" and the causes indented below it
    // (numbered from 0 when there are several).
    std::string debug() const;
    // Messages from the outermost to the innermost cause.
    const std::vector<std::string>& chain() const { return chain_; }
    // errno of the system error at the bottom of the chain, if it was one.
    std::optional<int> os_error() const { return os_error_; }
    // The system refused for want of privilege (EPERM or EACCES).
    bool permission_denied() const { return os_error_ && is_permission_denied(*os_error_); }
    // A non-blocking call found nothing, or a socket time limit ran out.
    bool would_block() const { return os_error_ && is_would_block(*os_error_); }
    // Nothing was ready before a wait ran out (EAGAIN, EWOULDBLOCK or ETIMEDOUT).
    bool timed_out() const { return os_error_ && is_timeout(*os_error_); }

    static bool is_permission_denied(int err);
    // EAGAIN or EWOULDBLOCK: a non-blocking call found nothing, or a receive
    // time limit ran out.
    static bool is_would_block(int err);
    // is_would_block, or ETIMEDOUT.
    static bool is_timeout(int err);

private:
    std::vector<std::string> chain_;  // outermost first
    std::optional<int> os_error_;
};

template <class T>
using Result = std::expected<T, Error>;

// The system's description of err alone: "Network is unreachable".
std::string system_description(int err);

// Text of a system error: "Network is unreachable (os error 101)".
std::string os_error_text(int err);

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> fail_errno(int err) { return std::unexpected(Error::from_errno(err)); }
inline std::unexpected<Error> fail_context(Error e, std::string outer) {
    return std::unexpected(std::move(e).context(std::move(outer)));
}

// Writes every byte of bytes to fd, retrying interrupted writes. A descriptor
// left non-blocking by another program that shares it is waited on until it
// takes more. Fails with the system error of a write that takes nothing.
// With a give_up descriptor, every write first waits with poll for room, also
// on a blocking descriptor, and that wait ends in ECANCELED once give_up turns
// readable: a reader that never reads cannot hold the writer for good.
Result<void> write_all(int fd, std::string_view bytes, int give_up = -1);

// write_all to standard error, a failure dropped: there is nowhere left to
// report it, and it must never change how the program ends.
void write_stderr(std::string_view bytes, int give_up = -1);

// Ends the process with status 101 after one line on standard error; for faults
// only a programming error or a failed run-time set-up can cause.
[[noreturn]] void fatal(std::string_view message);

}  // namespace probekit::platform

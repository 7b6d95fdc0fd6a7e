// Standard streams of a program: descriptors 0 to 2 always open, and a failed
// write to standard output ends the program instead of passing unnoticed.
#pragma once

#include <string>
#include <string_view>

namespace probekit::common::streams {

// Puts /dev/null on each of descriptors 0, 1 and 2 that is closed, so that the
// first socket the program opens can never become its standard output. Ends
// the process with status 1 when /dev/null cannot be opened.
void ensure_standard_descriptors();

// Makes `stdout` a stream over descriptor 1 whose first failed write ends the
// process: write_error_line on standard error, status 1. This covers every
// flush, the one made by exit() included. program must outlive the process (a
// string literal). A closed pipe still ends the process by SIGPIPE.
void end_on_stdout_write_error(const char* program);

// Makes `stderr` an unbuffered stream over descriptor 2 that waits for room
// when the descriptor is non-blocking, as standard output does, and whose
// failed writes are dropped, so that an error line that cannot be shown never
// turns into a different ending of the program (fmt::print throws on a failed
// write).
void drop_stderr_write_errors();

// Bytes to standard error, a failure dropped; a wait for room there ends at
// Ctrl-C, which a reader that never reads must not hold up.
void write_stderr(std::string_view bytes);

// All three, in this order: the first thing every program does.
void guard_standard_streams(const char* program);

// "{program}: write error: {system's description of err}\n".
std::string write_error_line(const char* program, int err);

}  // namespace probekit::common::streams

// Process-wide running flag and the Ctrl-C watcher that clears it.
#pragma once

#include <atomic>

namespace probekit::common::signal {

// Created true on first use; cleared by the watcher, and by a tool that ends
// its run by itself (a stop test) so that every loop winds down alike.
std::atomic<bool>& RUNNING();

bool is_running();

// Readable from the first Ctrl-C on, and -1 until the handler is installed. A
// write to standard error that waits for room polls it beside its own
// descriptor, so a reader that never reads cannot hold the run past Ctrl-C.
int interrupted_fd();

// How a tool's run loop ended: its own way, or cut short by Ctrl-C.
enum class RunEnd { Finished, Interrupted };

// Installs the SIGINT handler and starts the "ctrl-c" watcher thread; fatal
// (status 101) on a second call or a set-up failure.
void initialize_signal_handler();

}  // namespace probekit::common::signal

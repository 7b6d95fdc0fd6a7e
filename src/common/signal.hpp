// Process-wide running flag and the Ctrl-C watcher that clears it.
#pragma once

#include <atomic>

namespace probekit::common::signal {

// Created true on first use; cleared by the watcher, and by a tool that ends
// its run by itself (a stop test) so that every loop winds down alike.
std::atomic<bool>& RUNNING();

bool is_running();

// How a tool's run loop ended: its own way, or cut short by Ctrl-C.
enum class RunEnd { Finished, Interrupted };

// Installs the SIGINT handler and starts the "ctrl-c" watcher thread; fatal
// (status 101) on a second call or a set-up failure.
void initialize_signal_handler();

}  // namespace probekit::common::signal

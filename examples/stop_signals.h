// SIGINT, SIGTERM, SIGHUP, SIGPIPE and SIGALRM are taken by a thread of their own with sigwait,
// so nothing runs in a signal handler. The server library keeps message queues of its own, out
// of the host's reach: its helper for a stop ends the wait of the running method at once, and a
// server without it is interrupted from the next event the method fires, as the control's
// Interrupt is meant to be called. The method then ends as interrupted, cleaning up after itself
// as after any failure, and no further step runs.
#pragma once

#include <atomic>

namespace cobalin_host {

// The signal that asked the host to stop, or 0.
extern std::atomic<int> g_stop_signal;
// The server library's remover of the temporary files of downloads in progress, for a second
// signal that ends the host before the method could clean up.
extern std::atomic<void (*)()> g_remove_temporary_files;
// The server library's helper that ends the running method's wait, for the first signal.
extern std::atomic<void (*)()> g_interrupt_waits;

// Runs before any other thread starts, so that every thread inherits the blocked signals and only
// the watcher takes them. A second signal ends the host at once.
void WatchStopSignals();

}  // namespace cobalin_host

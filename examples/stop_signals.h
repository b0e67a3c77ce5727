// SIGINT and SIGTERM are taken by a thread of their own with sigwait, so nothing runs in a signal
// handler. The server library keeps message queues of its own, out of the host's reach, so the
// running method is interrupted from the next event it fires, as the control's Interrupt is meant
// to be called; the method then ends as interrupted, cleaning up after itself as after any
// failure, and no further step runs.
#pragma once

#include <atomic>

namespace cobalin_host {

// The signal that asked the host to stop, or 0.
extern std::atomic<int> g_stop_signal;
// The server library's remover of the temporary files of downloads in progress, for a second
// signal that ends the host before the method could clean up.
extern std::atomic<void (*)()> g_remove_temporary_files;

// Runs before any other thread starts, so that every thread inherits the blocked signals and only
// the watcher takes them. A second signal ends the host at once.
void WatchStopSignals();

}  // namespace cobalin_host

#include "examples/stop_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

namespace cobalin_host {

std::atomic<int> g_stop_signal{0};
std::atomic<void (*)()> g_remove_temporary_files{nullptr};
std::atomic<void (*)()> g_interrupt_waits{nullptr};

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGALRM};

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  // A hang-up or an alarm ends the host as Ctrl-C does, with its temporary files removed. A broken
  // pipe sent by the system to the writing thread stays with it, blocked: the write fails instead.
  for (const int sig : kStopSignals) sigaddset(&set, sig);
  return set;
}

}  // namespace

void WatchStopSignals() {
  const sigset_t set = StopSignals();
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
  std::thread([set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (g_stop_signal.exchange(sig) != 0) {
        if (auto remove = g_remove_temporary_files.load()) remove();
        _exit(128 + sig);
      }
      if (auto interrupt = g_interrupt_waits.load()) interrupt();
    }
  }).detach();
}

}  // namespace cobalin_host

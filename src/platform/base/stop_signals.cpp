#include "platform/base/stop_signals.h"

#include <signal.h>

#include <atomic>

namespace platform {

namespace {

std::atomic<int> gStopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "read and written in a signal handler");

extern "C" void noteStopSignal(int signal) {
  gStopSignal.store(signal);
}

}  // namespace

void catchStopSignals() {
  gStopSignal.store(0);
  struct sigaction action = {};
  action.sa_handler = noteStopSignal;
  sigemptyset(&action.sa_mask);
  // The default action comes back after the first signal; the interrupted calls go on.
  action.sa_flags = SA_RESETHAND | SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

int stopSignal() {
  return gStopSignal.load();
}

}  // namespace platform

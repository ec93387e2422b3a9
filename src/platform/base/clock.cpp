/*
 * Supplies the process clock: steady_clock seconds by default, or a clock a test installed through
 * an atomic pointer that clock() reads on every call. ScopedManualClock installs its own
 * ManualClock when constructed and clears the pointer when destroyed.
 */
#include "platform/base/clock.h"

#include <atomic>
#include <chrono>
#include <mutex>

namespace platform {

namespace {
std::atomic<Clock*> gClock{nullptr};
// Shared by every ManualClock instance, guarding reads and writes of their now_.
std::mutex gManualMutex;
}  // namespace

double SystemClock::now() const {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double ManualClock::now() const {
  std::lock_guard lock(gManualMutex);
  return now_;
}

void ManualClock::set(double seconds) {
  std::lock_guard lock(gManualMutex);
  if (seconds > now_) now_ = seconds;
}

Clock& clock() {
  // Never destroyed: threads still running at exit read the time.
  static SystemClock* systemClock = new SystemClock;
  Clock* installed = gClock.load();
  return installed ? *installed : *systemClock;
}

void setClock(Clock* clock) {
  gClock.store(clock);
}

ScopedManualClock::ScopedManualClock(double start) : clock_(start) {
  setClock(&clock_);
}
ScopedManualClock::~ScopedManualClock() {
  setClock(nullptr);
}

}  // namespace platform

#pragma once
// The main run loop: serves the main queue, timers and delayed calls on the main thread.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/base/dispatch.h"

namespace platform {

class RunLoop {
 public:
  using TimerId = std::uint64_t;

  // The process's main run loop; the first thread to ask becomes the main thread.
  static RunLoop& main();

  DispatchQueue& queue();
  bool isMainThread() const;
  // Makes the calling thread the main thread (the application entry and test fixtures use it).
  void adoptCurrentThread();

  // Calls `work` on the main thread at clock time `fireAt`, then every `interval` seconds when
  // the interval is positive. Returns an id for cancel().
  TimerId schedule(double fireAt, double interval, Task work);
  void cancel(TimerId id);
  // "perform after delay" / "dispatch after" on main.
  TimerId performAfter(double delaySeconds, Task work);

  // Runs posted main-queue work until none is left; returns how many items ran.
  std::size_t drain();
  // Fires timers that are due and posted work, waiting (in real time) at most `maxWaitSeconds`
  // for something to do. The window's event loop calls this between events. Returns how many
  // timers and posted items ran (the window redraws only after something did).
  std::size_t runOnce(double maxWaitSeconds);
  // Runs until quit() is called.
  void run();
  void quit();
  bool quitRequested() const;

  // Serves the main queue until `done` holds or `realTimeoutSeconds` of real time pass; for
  // waiting on work that other threads hand to the main thread. Returns done().
  bool runUntil(const std::function<bool()>& done, double realTimeoutSeconds = 30.0);

  // Test clock only: moves the manual clock forward by `seconds`, firing every timer that falls
  // due in order, each at its own time, and the main-queue work they post.
  void advance(double seconds);

  // Drops every timer and posted item (between tests).
  void reset();
  std::size_t pendingTimerCount() const;

 private:
  RunLoop();
  class MainQueue;
  struct TimerEntry {
    double interval;
    Task work;
  };
  void post(Task work);
  bool fireNextDueTimer(double limit);
  double nextFireTime() const;

  std::unique_ptr<MainQueue> queue_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  std::map<std::pair<double, TimerId>, TimerEntry> timers_;  // ordered by due time, then age
  std::map<TimerId, double> timerDue_;
  TimerId nextId_ = 1;
  bool quit_ = false;
  std::thread::id mainThread_;
};

// A timer on the main run loop, as the screens use them.
class Timer : public std::enable_shared_from_this<Timer> {
 public:
  using Callback = std::function<void(Timer&)>;
  static std::shared_ptr<Timer> scheduledTimer(double interval, bool repeats, Callback callback);
  ~Timer();
  void invalidate();
  bool isValid() const { return valid_; }
  double interval() const { return interval_; }

 private:
  Timer(double interval, bool repeats, Callback callback);
  double interval_;
  bool repeats_;
  bool valid_ = true;
  Callback callback_;
  RunLoop::TimerId id_ = 0;
};

}  // namespace platform

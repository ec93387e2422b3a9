/*
 * A main-thread run loop with two sources of work: a FIFO of posted tasks, and timers ordered by
 * (fire time, id). Other threads post or schedule under mutex_ and wake the loop through wake_.
 * runOnce, run, runUntil and advance drain tasks and fire due timers on the loop's thread.
 * timerDue_ maps each timer id to its current due time, so cancel can find the map key. Times come
 * from clock(); with a manual clock the loop never sleeps, and firing a timer moves the clock to
 * that timer's due time.
 */
#include "platform/base/run_loop.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "platform/base/clock.h"

namespace platform {

class RunLoop::MainQueue final : public DispatchQueue {
 public:
  explicit MainQueue(RunLoop& loop) : DispatchQueue("umbrix.main"), loop_(loop) {}
  void async(Task work) override { loop_.post(std::move(work)); }
  bool isCurrent() const override { return loop_.isMainThread(); }

 private:
  RunLoop& loop_;
};

RunLoop& RunLoop::main() {
  // Never destroyed: threads that outlive main() (queues of objects kept for the whole run)
  // may still hand work to it while the process exits.
  static RunLoop* loop = new RunLoop;
  return *loop;
}

RunLoop::RunLoop()
    : queue_(std::make_unique<MainQueue>(*this)), mainThread_(std::this_thread::get_id()) {}

DispatchQueue& RunLoop::queue() {
  return *queue_;
}

bool RunLoop::isMainThread() const {
  std::lock_guard lock(mutex_);
  return std::this_thread::get_id() == mainThread_;
}

void RunLoop::adoptCurrentThread() {
  std::lock_guard lock(mutex_);
  mainThread_ = std::this_thread::get_id();
}

void RunLoop::post(Task work) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(work));
  }
  wake_.notify_all();
}

RunLoop::TimerId RunLoop::schedule(double fireAt, double interval, Task work) {
  TimerId id;
  {
    std::lock_guard lock(mutex_);
    id = nextId_++;
    // Timers due at the same time fire in id order, which is the order they were scheduled.
    timers_.emplace(std::make_pair(fireAt, id), TimerEntry{interval, std::move(work)});
    timerDue_[id] = fireAt;
  }
  wake_.notify_all();
  return id;
}

void RunLoop::cancel(TimerId id) {
  TimerEntry removed;  // destroyed outside the lock: its work may own objects that cancel too
  {
    std::lock_guard lock(mutex_);
    auto due = timerDue_.find(id);
    // An unknown id, or a one-shot timer that already fired, is ignored.
    if (due == timerDue_.end()) return;
    auto entry = timers_.find({due->second, id});
    if (entry != timers_.end()) {
      removed = std::move(entry->second);
      timers_.erase(entry);
    }
    timerDue_.erase(due);
  }
}

RunLoop::TimerId RunLoop::performAfter(double delaySeconds, Task work) {
  // Negative delays are clamped to zero.
  return schedule(clock().now() + std::max(0.0, delaySeconds), 0.0, std::move(work));
}

// Tasks posted by running tasks are also run before this returns, and all of them are counted.
std::size_t RunLoop::drain() {
  std::size_t ran = 0;
  for (;;) {
    Task task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return ran;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // The task runs without the lock held, so it may post or schedule more work.
    task();
    ++ran;
  }
}

double RunLoop::nextFireTime() const {
  std::lock_guard lock(mutex_);
  // Returns +infinity when no timers are scheduled.
  return timers_.empty() ? std::numeric_limits<double>::infinity() : timers_.begin()->first.first;
}

bool RunLoop::fireNextDueTimer(double limit) {
  TimerEntry entry;
  double due;
  TimerId id;
  {
    std::lock_guard lock(mutex_);
    // Returns false when no timer is due at or before limit.
    if (timers_.empty() || timers_.begin()->first.first > limit) return false;
    auto first = timers_.begin();
    due = first->first.first;
    id = first->first.second;
    entry = std::move(first->second);
    timers_.erase(first);
    if (entry.interval > 0) {
      // Repeating: schedule the next firing before running, so the work can cancel it. Firings
      // keep to the original grid (start + k * interval) so a repeating timer never drifts.
      timers_.emplace(std::make_pair(due + entry.interval, id),
                      TimerEntry{entry.interval, entry.work});
      timerDue_[id] = due + entry.interval;
    } else {
      timerDue_.erase(id);
    }
  }
  Clock& timeSource = clock();
  // A manual clock jumps to the timer's due time, so the work sees the time it was due for.
  if (timeSource.isManual()) static_cast<ManualClock&>(timeSource).set(due);
  entry.work();
  return true;
}

std::size_t RunLoop::runOnce(double maxWaitSeconds) {
  std::size_t ran = drain();
  const double now = clock().now();
  while (fireNextDueTimer(now)) ran += 1 + drain();
  {
    std::unique_lock lock(mutex_);
    if (!tasks_.empty() || quit_) return ran;
    double wait = maxWaitSeconds;
    // An overdue timer gives a wait of zero or less, so the loop does not sleep.
    if (!timers_.empty()) wait = std::min(wait, timers_.begin()->first.first - now);
    // With a manual clock there is no sleeping; time moves only through advance or firing timers.
    if (wait > 0 && !clock().isManual()) wake_.wait_for(lock, std::chrono::duration<double>(wait));
  }
  ran += drain();
  const double later = clock().now();
  while (fireNextDueTimer(later)) ran += 1 + drain();
  return ran;
}

void RunLoop::run() {
  while (!quitRequested()) runOnce(0.5);
  std::lock_guard lock(mutex_);
  // Clearing the flag lets a later run() start again.
  quit_ = false;
}

void RunLoop::quit() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
}

bool RunLoop::quitRequested() const {
  std::lock_guard lock(mutex_);
  return quit_;
}

bool RunLoop::runUntil(const std::function<bool()>& done, double realTimeoutSeconds) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() +
                        duration_cast<steady_clock::duration>(duration<double>(realTimeoutSeconds));
  for (;;) {
    // Timers are not fired here; done is checked after every drain, against a real-time deadline
    // on steady_clock. When no task is queued the wait lasts at most 2 ms.
    drain();
    if (done()) return true;
    if (steady_clock::now() >= deadline) return false;
    std::unique_lock lock(mutex_);
    if (tasks_.empty()) wake_.wait_for(lock, milliseconds(2));
  }
}

void RunLoop::advance(double seconds) {
  Clock& timeSource = clock();
  // Each timer due up to the target fires in order, with the clock set to its due time. For
  // example, advance(1) from 0 with a timer due at 0.4, repeating every 0.5, fires at 0.4 and at
  // 0.9.
  const double target = timeSource.now() + std::max(0.0, seconds);
  drain();
  while (fireNextDueTimer(target)) drain();
  if (timeSource.isManual()) static_cast<ManualClock&>(timeSource).set(target);
  drain();
}

void RunLoop::reset() {
  // Tasks and timers are swapped out so they are destroyed after the lock is released.
  std::deque<Task> tasks;
  std::map<std::pair<double, TimerId>, TimerEntry> timers;
  {
    std::lock_guard lock(mutex_);
    tasks.swap(tasks_);
    timers.swap(timers_);
    timerDue_.clear();
    quit_ = false;
  }
}

std::size_t RunLoop::pendingTimerCount() const {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

// ---- Timer

std::shared_ptr<Timer> Timer::scheduledTimer(double interval, bool repeats, Callback callback) {
  std::shared_ptr<Timer> timer(new Timer(interval, repeats, std::move(callback)));
  // The run loop keeps the timer alive until it is invalidated, as a scheduled timer is.
  std::shared_ptr<Timer> self = timer;
  // The step is clamped to 0.1 ms, so a zero-interval repeating timer cannot stay due at the same
  // time forever.
  const double step = std::max(interval, 0.0001);
  // The loop's copy of self keeps the Timer alive until it is cancelled or a one-shot timer has
  // fired.
  timer->id_ = RunLoop::main().schedule(clock().now() + step, repeats ? step : 0.0, [self] {
    if (!self->valid_) return;
    // A one-shot timer is marked invalid before its callback runs, so the callback sees it as
    // already invalid.
    if (!self->repeats_) self->valid_ = false;
    self->callback_(*self);
  });
  return timer;
}

Timer::Timer(double interval, bool repeats, Callback callback)
    : interval_(interval), repeats_(repeats), callback_(std::move(callback)) {}

Timer::~Timer() = default;

void Timer::invalidate() {
  if (!valid_) return;
  valid_ = false;
  // Cancelling drops the loop's entry and, with it, the entry's reference to the timer.
  RunLoop::main().cancel(id_);
}

}  // namespace platform

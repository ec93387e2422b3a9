/*
 * Paces a frame task in two ways behind one interface. The real-time scheduler runs it on a thread
 * of its own, waiting on a steady-clock grid from nextFrameTime, and stop wakes it early. The
 * manual scheduler runs it only inside makeFramesNow, on the caller's thread, and its clock moves
 * by each frame's interval. Both pass the task the frame's time, run the returned work outside
 * their mutex, and ignore start while already started.
 */
#include "platform/av/capture/frame_scheduler.h"

#include <chrono>

#include "platform/base/clock.h"

namespace platform {

// Example: due 0, interval 0.04, now 0.13. The next due time, 0.04, has passed, so missed is
// int(0.09 / 0.04) = 2 and due becomes 0.12. That is still past, so the loop starts that frame at
// once. With an interval of zero or less nothing is caught up.
NextFrameTime nextFrameTime(double due, double interval, double now) {
  NextFrameTime next{due + interval, 0};
  if (next.due < now && interval > 0) {
    next.missed = static_cast<int>((now - next.due) / interval);
    next.due += next.missed * interval;
  }
  return next;
}

// ---- real time

RealTimeFrameScheduler::~RealTimeFrameScheduler() {
  stop();
}

void RealTimeFrameScheduler::start(FrameTask task) {
  std::lock_guard lock(mutex_);
  if (thread_.joinable() || !task) return;
  stop_ = false;
  startTime_ = clock().now();
  thread_ = std::thread([this, task = std::move(task)] { loop(task); });
}

void RealTimeFrameScheduler::stop() {
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    thread = std::move(thread_);
  }
  wake_.notify_all();
  if (!thread.joinable()) return;
  // Stopped from a frame's own work: that frame is the last, and the thread ends by itself.
  if (thread.get_id() == std::this_thread::get_id())
    thread.detach();
  else
    thread.join();
}

double RealTimeFrameScheduler::now() const {
  return clock().now();
}

double RealTimeFrameScheduler::startTime() const {
  std::lock_guard lock(mutex_);
  return startTime_;
}

void RealTimeFrameScheduler::loop(FrameTask task) {
  using SteadyClock = std::chrono::steady_clock;
  const auto start = SteadyClock::now();
  const auto secondsSinceStart = [&] {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
  };
  double due = 0;
  int missed = 0;
  while (true) {
    ScheduledFrame frame = task(clock().now(), missed);
    if (frame.make) frame.make();
    const NextFrameTime next = nextFrameTime(due, frame.interval, secondsSinceStart());
    missed = next.missed;
    due = next.due;
    // The lock is held only for the wait, so a task or make that calls stop (which takes mutex_)
    // does not deadlock.
    std::unique_lock lock(mutex_);
    const auto wakeAt = start + std::chrono::duration_cast<SteadyClock::duration>(
                                    std::chrono::duration<double>(due));
    if (wake_.wait_until(lock, wakeAt, [this] { return stop_; })) return;
  }
}

// ---- manual

void ManualFrameScheduler::start(FrameTask task) {
  std::lock_guard lock(mutex_);
  if (task_ || !task) return;
  task_ = std::move(task);
  ++run_;
  startTime_ = time_ = clock().now();
}

void ManualFrameScheduler::stop() {
  std::lock_guard lock(mutex_);
  task_ = nullptr;
}

double ManualFrameScheduler::now() const {
  std::lock_guard lock(mutex_);
  return time_;
}

double ManualFrameScheduler::startTime() const {
  std::lock_guard lock(mutex_);
  return startTime_;
}

int ManualFrameScheduler::makeFramesNow(int count) {
  std::lock_guard making(makeMutex_);
  int made = 0;
  for (; made < count; ++made) {
    FrameTask task;
    double time = 0;
    std::uint64_t run = 0;
    {
      std::lock_guard lock(mutex_);
      if (!task_) break;
      task = task_;
      time = time_;
      run = run_;
    }
    ScheduledFrame frame = task(time, 0);
    {
      // The clock moves on before the frame is handed over: the next one is being exposed.
      std::lock_guard lock(mutex_);
      // If a stop and a new start happened during the task, run_ has changed, and the new run's
      // clock stays as its start set it.
      if (run == run_) time_ = time + frame.interval;
    }
    if (frame.make) frame.make();
  }
  return made;
}

}  // namespace platform

#pragma once
// When a rendered source (the simulated sensor) makes its frames. The source hands the
// scheduler a task for one frame; the scheduler calls it with the frame's time, the task says
// how long the frame lasts (the time until the next may start) and gives the work that makes
// and hands over the frame. The app runs the frames in real time on a thread of the
// scheduler's own, started and stopped with the source; tests make them when they ask for
// them, on their own thread, with time moving by the frames' lengths only.
//
// Thread safety: every member may be called from any thread.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {

// The frame clock in real time. Frames fall due on a fixed grid, as a real sensor's do: the
// frame after one due at `due` (seconds) is due `interval` later. When the sensor is still busy
// at that time it starts the next frame at once, so a slow frame costs no frame and the grid
// holds; only frame times wholly passed while it was busy are frames it never made (`missed`),
// and the next frame is due at the last of them.
struct NextFrameTime {
  double due = 0;
  int missed = 0;
};
NextFrameTime nextFrameTime(double due, double interval, double now);

struct ScheduledFrame {
  double interval = 1.0 / 30;  // seconds until the next frame may start
  std::function<void()> make;  // makes the frame and hands it over; may be empty
};

class FrameScheduler {
 public:
  // `time`: the frame's time on the process clock (seconds). `missedBefore`: frame times that
  // passed without a frame since the last one, because that one took too long.
  using FrameTask = std::function<ScheduledFrame(double time, int missedBefore)>;

  virtual ~FrameScheduler() = default;
  // Starts making frames with `task` (nothing when already started).
  virtual void start(FrameTask task) = 0;
  // Makes no frame after this returns (a frame being made on another thread of the caller's
  // may still finish; it is the owner's to ignore it). Never waits for a frame made on the
  // caller's own thread.
  virtual void stop() = 0;
  // The clock the frames keep: the time of the next frame, and of the first since the start.
  virtual double now() const = 0;
  virtual double startTime() const = 0;
  // Tests: makes `count` frames now, one after another on the caller's thread, each `interval`
  // after the last; returns how many it made (none while stopped). Real time makes its own.
  virtual int makeFramesNow(int count) {
    (void)count;
    return 0;
  }
};
using FrameSchedulerPtr = std::shared_ptr<FrameScheduler>;

// Frames on the process clock, on a thread of their own while started.
class RealTimeFrameScheduler final : public FrameScheduler {
 public:
  ~RealTimeFrameScheduler() override;
  void start(FrameTask task) override;
  void stop() override;
  double now() const override;
  double startTime() const override;

 private:
  void loop(FrameTask task);
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  double startTime_ = 0;
  std::thread thread_;
};

// Frames only when asked (makeFramesNow), their times advancing by the frames' lengths from the
// process clock's time at the start.
class ManualFrameScheduler final : public FrameScheduler {
 public:
  void start(FrameTask task) override;
  void stop() override;
  double now() const override;
  double startTime() const override;
  int makeFramesNow(int count) override;

 private:
  mutable std::mutex mutex_;
  FrameTask task_;
  double startTime_ = 0;
  double time_ = 0;
  std::uint64_t run_ = 0;  // counts the starts
  std::mutex makeMutex_;   // one frame at a time
};

}  // namespace platform

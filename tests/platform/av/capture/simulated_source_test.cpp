// The simulated camera as a source: it pushes its frames from start() on the scheduler it was
// made with, asks the device's settings for each, and renders photos to order.
#include "platform/av/capture/simulated_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "capture_test_support.h"
#include "platform/base/clock.h"

using namespace platform;

namespace {

std::shared_ptr<SimulatedSensor> smallSensor() {
  return std::make_shared<SimulatedSensor>(
      SimulatedCamera::defaultSensorTraits(CaptureDevicePosition::Back), 7, 1.0);
}

struct Pushed {
  std::mutex mutex;
  std::vector<VideoFrame> frames;
  std::vector<double> askedAt;  // the times settings were asked for
};

VideoSource::Handlers recording(const std::shared_ptr<Pushed>& pushed, double exposure) {
  VideoSource::Handlers h;
  h.onFrame = [pushed](const VideoFrame& f) {
    std::lock_guard lock(pushed->mutex);
    pushed->frames.push_back(f);
  };
  h.settingsForFrame = [pushed, exposure](const MediaTime& time) {
    std::lock_guard lock(pushed->mutex);
    pushed->askedAt.push_back(time.seconds());
    FrameSettings s;
    s.exposure.duration = exposure;
    s.exposure.iso = 400;
    return s;
  };
  return h;
}

TEST(SimulatedVideoSource, PushesFramesOnItsManualSchedulerSpacedByTheExposureOnlyWhileStarted) {
  ScopedManualClock clock(5.0);
  auto scheduler = std::make_shared<ManualFrameScheduler>();
  SimulatedVideoSource source(smallSensor(), CaptureDevicePosition::Back, scheduler);
  EXPECT_FALSE(source.isLive());
  EXPECT_EQ(source.frameScheduler(), scheduler.get());

  struct Row {
    double exposure;
    double spacing;  // between frame times
  };
  for (const Row& row : {Row{1.0 / 250, 1.0 / 30}, Row{0.5, 0.5}}) {
    SCOPED_TRACE(row.exposure);
    auto pushed = std::make_shared<Pushed>();
    EXPECT_EQ(scheduler->makeFramesNow(2), 0);  // not started: nothing
    ASSERT_TRUE(source.start(640, 480, recording(pushed, row.exposure)));
    EXPECT_EQ(scheduler->startTime(), 5.0);
    EXPECT_EQ(scheduler->makeFramesNow(3), 3);
    source.stop();
    EXPECT_EQ(scheduler->makeFramesNow(2), 0);

    ASSERT_EQ(pushed->frames.size(), 3u);
    ASSERT_EQ(pushed->askedAt.size(), 3u);  // once per frame, before it is made
    for (int i = 0; i < 3; ++i) {
      const VideoFrame& f = pushed->frames[i];
      EXPECT_NEAR(f.time.seconds(), 5.0 + i * row.spacing, 1e-6);
      EXPECT_NEAR(pushed->askedAt[i], f.time.seconds(), 1e-9);
      EXPECT_NEAR(f.duration.seconds(), row.spacing, 1e-6);
      ASSERT_TRUE(f.exposure);
      EXPECT_EQ(f.exposure->duration, row.exposure);
      EXPECT_FALSE(f.pixels);
      ASSERT_TRUE(f.render);
    }
    // A frame draws itself at whatever size and format the receiver's buffer has.
    for (auto format : {PixelFormatType::BiPlanar420VideoRange, PixelFormatType::BGRA32}) {
      auto buffer = MediaPixelBuffer::make(320, 180, format);
      ASSERT_TRUE(buffer);
      pushed->frames[2].render(*buffer);
      if (format != PixelFormatType::BGRA32) {
        EXPECT_GE(capturetest::lumaStats(*buffer).mean, 16);  // video range: nothing below
      } else {
        EXPECT_EQ(buffer->baseAddress()[3], 255);
      }
    }
  }
}

TEST(SimulatedVideoSource, RendersAPhotoAtTheAskedSizeAndFormat) {
  ScopedManualClock clock;
  SimulatedVideoSource source(smallSensor(), CaptureDevicePosition::Back,
                              std::make_shared<ManualFrameScheduler>());
  StillRequest request;
  request.width = 400;
  request.height = 300;
  request.format = PixelFormatType::BiPlanar420VideoRange;
  request.settings.exposure.duration = 1.0 / 30;
  request.settings.exposure.iso = 800;
  auto photo = source.captureStill(request);
  ASSERT_TRUE(photo);
  EXPECT_EQ((*photo)->width(), 400);
  EXPECT_EQ((*photo)->height(), 300);
  EXPECT_EQ((*photo)->format(), PixelFormatType::BiPlanar420VideoRange);
  ++request.number;
  auto next = source.captureStill(request);
  ASSERT_TRUE(next);
  // Another photo, other noise.
  EXPECT_GT(capturetest::noiseBetween(**photo, **next), 0);
}

TEST(RealTimeFrameScheduler, ASlowFrameTellsTheNextWhatItMissedAndAFrameMayStopItsScheduler) {
  RealTimeFrameScheduler scheduler;
  std::atomic<int> calls{0};
  std::mutex mutex;
  std::vector<int> missed;
  std::atomic<bool> done{false};
  scheduler.start([&](double, int missedBefore) {
    const int call = calls++;
    {
      std::lock_guard lock(mutex);
      missed.push_back(missedBefore);
    }
    ScheduledFrame frame;
    frame.interval = 1.0 / 30;
    frame.make = [&, call] {
      // The first frame takes more than two frame times (a stalled render).
      if (call == 0) std::this_thread::sleep_for(std::chrono::milliseconds(90));
      // Stopped from a frame's own work: no wait for itself, and nothing after.
      if (call == 2) {
        scheduler.stop();
        done = true;
      }
    };
    return frame;
  });
  const auto start = std::chrono::steady_clock::now();
  while (!done && std::chrono::steady_clock::now() - start < std::chrono::seconds(20))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // waiting on another thread
  ASSERT_TRUE(done);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard lock(mutex);
  EXPECT_EQ(calls.load(), 3);
  ASSERT_EQ(missed.size(), 3u);
  EXPECT_EQ(missed[0], 0);
  EXPECT_GE(missed[1], 1);  // 90 ms: at least one frame time wholly passed
  EXPECT_EQ(missed[2], 0);
}

}  // namespace

#pragma once
// The simulated camera and microphone as sources: the low-light sensor, which draws a frame
// whenever its frame scheduler says one is due (taking the device's exposure, torch, focus and
// pose for each), and a soft hum with a little hiss.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/av/capture/capture_source.h"
#include "platform/av/capture/simulated_sensor.h"

namespace platform {

class SimulatedVideoSource final : public VideoSource {
 public:
  SimulatedVideoSource(std::shared_ptr<SimulatedSensor> sensor, CaptureDevicePosition position,
                       FrameSchedulerPtr scheduler);
  ~SimulatedVideoSource() override;
  const VideoSourceTraits& traits() const override { return traits_; }
  bool isLive() const override { return false; }
  // Frames come on the scheduler from here on, each as long as its exposure (at least a
  // thirtieth of a second), and draw the scene as it is that long after the start.
  Result<void> start(int width, int height, Handlers handlers) override;
  void stop() override;
  // Renders the photo at the size and format asked, the scene as it is now.
  Result<MediaPixelBufferPtr> captureStill(const StillRequest& request) override;
  // Renders the burst's frames one after the other in linear RGB, the scene moving on by one
  // frame's time (at least a thirtieth of a second) from each to the next.
  Result<int> captureBurst(const BurstRequest& request, const BurstFrameHandler& onFrame) override;
  FrameScheduler* frameScheduler() const override { return scheduler_.get(); }
  std::optional<SensorExposure> autoExposureTarget(bool torch) const override {
    return sensor_->autoExposureTarget(torch);
  }
  // The sensor takes the device's settings with every frame it renders.
  bool applyExposure(std::optional<std::pair<double, float>>) override { return true; }
  bool applyTorch(bool) override { return traits_.torch; }
  bool applyFocusPoint(Point) override { return traits_.focusPoint; }

  // The sensor itself, for tests that measure what it shows.
  SimulatedSensor& simulatedSensor() const { return *sensor_; }

 private:
  ScheduledFrame nextFrame(const Handlers& handlers, double time, int missedBefore);
  double sceneTime(double time) const;

  std::shared_ptr<SimulatedSensor> sensor_;
  const FrameSchedulerPtr scheduler_;
  VideoSourceTraits traits_;
  std::mutex runMutex_;  // one start or stop at a time
  bool started_ = false;
  std::atomic<std::uint64_t> frameIndex_{0};
};

class SimulatedAudioSource final : public AudioSource {
 public:
  explicit SimulatedAudioSource(std::string name = "Microphone") : name_(std::move(name)) {}
  const std::string& name() const override { return name_; }
  bool isLive() const override { return false; }
  void render(AudioSamples& out, int frames, int sampleRate) override;
  Result<void> start(BufferHandler, EndHandler) override;
  void stop() override {}

 private:
  std::string name_;
  std::mutex mutex_;
  double phase_ = 0;
  std::uint64_t noise_ = 0x1234567;
};

}  // namespace platform

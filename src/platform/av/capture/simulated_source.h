#pragma once
// The simulated camera and microphone as sources: the low-light sensor, rendered whenever the
// session asks for a frame (the device keeps its exposure, torch and focus and hands them to
// every render), and a soft hum with a little hiss.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/av/capture/capture_source.h"
#include "platform/av/capture/simulated_sensor.h"

namespace platform {

class SimulatedVideoSource final : public VideoSource {
 public:
  SimulatedVideoSource(std::shared_ptr<SimulatedSensor> sensor, CaptureDevicePosition position);
  const VideoSourceTraits& traits() const override { return traits_; }
  SimulatedSensor* sensor() const override { return sensor_.get(); }
  Result<void> start(int, int, FrameHandler, EndHandler) override;
  void stop() override {}
  // The sensor takes the device's settings with every frame it renders.
  bool applyExposure(std::optional<std::pair<double, float>>) override { return true; }
  bool applyTorch(bool) override { return traits_.torch; }
  bool applyFocusPoint(Point) override { return traits_.focusPoint; }

 private:
  std::shared_ptr<SimulatedSensor> sensor_;
  VideoSourceTraits traits_;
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

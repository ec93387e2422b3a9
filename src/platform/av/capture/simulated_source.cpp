#include "platform/av/capture/simulated_source.h"

#include <cmath>
#include <cstdio>

namespace platform {

namespace {
std::string sizeName(const std::pair<int, int>& size) {
  return std::to_string(size.first) + "x" + std::to_string(size.second);
}
}  // namespace

SimulatedVideoSource::SimulatedVideoSource(std::shared_ptr<SimulatedSensor> sensor,
                                           CaptureDevicePosition position)
    : sensor_(std::move(sensor)) {
  const SensorTraits& s = sensor_->traits();
  traits_.name = s.name;
  traits_.position = position;
  traits_.presetSizes = s.presetSizes;
  traits_.exposure.manualExposure = true;
  traits_.exposure.manualGain = true;
  traits_.exposure.minISO = s.minISO;
  traits_.exposure.maxISO = s.maxISO;
  traits_.exposure.minExposureDuration = s.minExposureDuration;
  traits_.exposure.maxExposureDuration = s.maxExposureDuration;
  // The torch and the focus motor are the back camera's, as on a phone.
  traits_.torch = position == CaptureDevicePosition::Back;
  traits_.focusPoint = position == CaptureDevicePosition::Back;
  for (const auto& [preset, size] : s.presetSizes) {
    const std::string name = "420f " + sizeName(size);
    bool known = false;
    for (const auto& f : traits_.formats) known |= f == name;
    if (!known) traits_.formats.push_back(name);
  }
}

Result<void> SimulatedVideoSource::start(int, int, FrameHandler, EndHandler) {
  return Error{kMediaErrorDomain, kMediaErrorUnknown, "the simulated sensor is rendered"};
}

void SimulatedAudioSource::render(AudioSamples& out, int frames, int sampleRate) {
  std::lock_guard lock(mutex_);
  out.sampleRate = sampleRate;
  out.channels = 1;
  out.samples.resize(std::size_t(frames));
  for (auto& s : out.samples) {
    noise_ ^= noise_ << 13;
    noise_ ^= noise_ >> 7;
    noise_ ^= noise_ << 17;
    const double hiss = (double(noise_ & 0xFFFF) / 65535.0 - 0.5) * 300;
    s = std::int16_t(std::lround(900 * std::sin(phase_) + hiss));
    phase_ += 2 * M_PI * 220.0 / sampleRate;
    if (phase_ > 2 * M_PI) phase_ -= 2 * M_PI;
  }
}

Result<void> SimulatedAudioSource::start(BufferHandler, EndHandler) {
  return Error{kMediaErrorDomain, kMediaErrorUnknown, "the simulated microphone is rendered"};
}

}  // namespace platform

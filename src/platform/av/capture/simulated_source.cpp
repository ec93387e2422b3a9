/*
 * Adapts a SimulatedSensor into a video source driven by a frame scheduler, and provides a
 * generated microphone signal. Once started, the scheduler calls nextFrame at each due time;
 * nextFrame reads the frame's settings, sets its duration and noise model, and returns a delivery
 * callback holding a deferred render closure, so pixels are drawn only when a consumer calls
 * render. Stills and bursts render directly on the caller's thread at the scheduler's current
 * time, using frame indices far from the live frames' so their noise differs. The audio source
 * fills buffers on demand with a 220 Hz sine plus xorshift hiss, and refuses to stream.
 */
#include "platform/av/capture/simulated_source.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace platform {

namespace {
// Exposures shorter than a thirtieth of a second still take a thirtieth; longer ones stretch the
// frame.
constexpr double kMinFrameInterval = 1.0 / 30;

MediaTime hostTime(double seconds) {
  // Times use a nanosecond timescale.
  return MediaTime::makeWithSeconds(seconds, 1000000000);
}

std::string sizeName(const std::pair<int, int>& size) {
  return std::to_string(size.first) + "x" + std::to_string(size.second);
}
}  // namespace

SimulatedVideoSource::SimulatedVideoSource(std::shared_ptr<SimulatedSensor> sensor,
                                           CaptureDevicePosition position,
                                           FrameSchedulerPtr scheduler)
    : sensor_(std::move(sensor)), scheduler_(std::move(scheduler)) {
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
  // Each preset's size becomes one format name such as 420f 1920x1080; presets that share a size
  // yield a single entry.
  for (const auto& [preset, size] : s.presetSizes) {
    const std::string name = "420f " + sizeName(size);
    bool known = false;
    for (const auto& f : traits_.formats) known |= f == name;
    if (!known) traits_.formats.push_back(name);
  }
}

SimulatedVideoSource::~SimulatedVideoSource() {
  stop();
}

Result<void> SimulatedVideoSource::start(int, int, Handlers handlers) {
  std::lock_guard run(runMutex_);
  // A second start while running keeps the first handlers; the width and height passed in are not
  // used, because each render takes its size from the buffer it gets.
  if (started_) return {};
  started_ = true;
  scheduler_->start([this, handlers = std::move(handlers)](double time, int missedBefore) {
    return nextFrame(handlers, time, missedBefore);
  });
  return {};
}

void SimulatedVideoSource::stop() {
  std::lock_guard run(runMutex_);
  if (!started_) return;
  started_ = false;
  scheduler_->stop();
}

double SimulatedVideoSource::sceneTime(double time) const {
  // Scene time is measured in seconds from the scheduler's start time.
  return time - scheduler_->startTime();
}

ScheduledFrame SimulatedVideoSource::nextFrame(const Handlers& handlers, double time,
                                               int missedBefore) {
  VideoFrame frame;
  frame.time = hostTime(time);
  const FrameSettings settings =
      handlers.settingsForFrame ? handlers.settingsForFrame(frame.time) : FrameSettings{};
  // The sensor cannot read out faster than it integrates.
  const double interval = std::max(kMinFrameInterval, settings.exposure.duration);
  // A 1/100 s exposure gives a 1/30 s frame and a 1/2 s exposure a 1/2 s frame; the same interval
  // is returned to the scheduler with the delivery callback.
  frame.duration = hostTime(interval);
  frame.exposure = settings.exposure;
  frame.noise = sensor_->noiseModel(settings.exposure);
  frame.missedBefore = missedBefore;
  // The closure captures the sensor's shared pointer, scene time, exposure and index by value; the
  // index is taken when the frame is scheduled, whether or not it is ever rendered.
  frame.render = [sensor = sensor_, sceneTime = sceneTime(time), exposure = settings.exposure,
                  index = frameIndex_++, up = settings.up](MediaPixelBuffer& out) {
    sensor->render(out, sceneTime, exposure, index, up);
  };
  return {interval, [onFrame = handlers.onFrame, frame = std::move(frame)] {
            if (onFrame) onFrame(frame);
          }};
}

Result<MediaPixelBufferPtr> SimulatedVideoSource::captureStill(const StillRequest& request) {
  auto pixels = MediaPixelBuffer::make(request.width, request.height, request.format);
  if (!pixels) return Error{kMediaErrorDomain, kMediaErrorUnknown, "out of memory"};
  // Photos draw their noise apart from the frames'.
  const std::uint64_t index = (1ull << 40) + request.number;
  // The photo shows the scene at the scheduler's current time, which need not be a frame boundary.
  sensor_->render(*pixels, sceneTime(scheduler_->now()), request.settings.exposure, index,
                  request.settings.up);
  return pixels;
}

Result<int> SimulatedVideoSource::captureBurst(const BurstRequest& request,
                                               const BurstFrameHandler& onFrame) {
  const SensorExposure& exposure = request.still.settings.exposure;
  // Burst frames are spaced by the same interval a live frame with this exposure would take.
  const double interval = std::max(kMinFrameInterval, exposure.duration);
  const double start = sceneTime(scheduler_->now());
  // Bursts draw their noise apart from the frames' and the photos'; a burst's frames are
  // consecutive, so the hand shake walks from one to the next.
  const std::uint64_t first = (1ull << 41) + request.still.number * 4096;
  for (int i = 0; i < request.count; ++i) {
    BurstFrame frame;
    // Burst frames are always linear RGB16, whatever format the still request names.
    frame.pixels = MediaPixelBuffer::make(request.still.width, request.still.height,
                                          PixelFormatType::LinearRGB16);
    if (!frame.pixels) return Error{kMediaErrorDomain, kMediaErrorUnknown, "out of memory"};
    sensor_->render(*frame.pixels, start + i * interval, exposure, first + std::uint64_t(i),
                    request.still.settings.up);
    frame.exposure = exposure;
    frame.noise = sensor_->noiseModel(exposure);
    frame.index = i;
    // frame.time is measured from the burst's first frame, while the render uses absolute scene
    // time.
    frame.time = i * interval;
    // A handler returning false ends the burst, and the count returned includes that frame.
    if (!onFrame(frame)) return i + 1;
  }
  return request.count;
}

void SimulatedAudioSource::render(AudioSamples& out, int frames, int sampleRate) {
  std::lock_guard lock(mutex_);
  out.sampleRate = sampleRate;
  out.channels = 1;
  out.samples.resize(std::size_t(frames));
  for (auto& s : out.samples) {
    // A 64-bit xorshift step; its low 16 bits give hiss of about ±150 on a sine of amplitude 900,
    // so samples stay well inside int16.
    noise_ ^= noise_ << 13;
    noise_ ^= noise_ >> 7;
    noise_ ^= noise_ << 17;
    const double hiss = (double(noise_ & 0xFFFF) / 65535.0 - 0.5) * 300;
    s = std::int16_t(std::lround(900 * std::sin(phase_) + hiss));
    // The phase advances 2π·220/sampleRate per sample and wraps after a full turn, keeping it
    // small for sin's precision.
    phase_ += 2 * M_PI * 220.0 / sampleRate;
    if (phase_ > 2 * M_PI) phase_ -= 2 * M_PI;
  }
}

Result<void> SimulatedAudioSource::start(BufferHandler, EndHandler) {
  // Samples come only through render, so a streaming start always fails.
  return Error{kMediaErrorDomain, kMediaErrorUnknown, "the simulated microphone is rendered"};
}

}  // namespace platform

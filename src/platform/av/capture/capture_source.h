#pragma once
// What a capture device drives: a camera (VideoSource) or a microphone (AudioSource). A device
// owns exactly one source; the session and the device never need to know which kind it is.
//
// Two ways frames come. The simulated sensor renders a frame whenever the session asks for one
// (on the session's own delivery thread, or on demand in tests), so it is "rendered". Real
// cameras and microphones run on their own clock and push what they capture through the
// handlers given to start(), on threads of their own, so they are "live".
//
// Thread safety: every member may be called from any thread. Handlers are never called after
// stop() has returned.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/av/capture/capture_types.h"
#include "platform/base/geometry.h"
#include "platform/media/media_time.h"
#include "platform/media/sample_buffer.h"

namespace platform {

class SimulatedSensor;
struct SensorExposure;

// How far a camera lets exposure be set by hand. With neither flag the camera exposes itself
// and the ranges are nominal (one ISO, the frame time).
struct ExposureRanges {
  bool manualExposure = false;  // exposure time
  bool manualGain = false;      // ISO or the sensor's gain, in the device's own units
  float minISO = 100;
  float maxISO = 100;
  MediaTime minExposureDuration = MediaTime::make(1, 30);
  MediaTime maxExposureDuration = MediaTime::make(1, 30);
  bool anyManual() const { return manualExposure || manualGain; }
};

struct VideoSourceTraits {
  std::string name;
  CaptureDevicePosition position = CaptureDevicePosition::Unspecified;
  // Session preset -> frame size; presets missing here are not supported.
  std::map<std::string, std::pair<int, int>> presetSizes;
  ExposureRanges exposure;
  bool torch = false;
  bool focusPoint = false;
  // What the hardware offers, for listings ("YUY2 640x480", ...).
  std::vector<std::string> formats;
};

// A frame as a live camera hands it over: its pixels (bi-planar 4:2:0, with the luma/chroma
// matrix attached), when it was captured on the process clock, and how long it lasts.
struct VideoFrame {
  MediaPixelBufferPtr pixels;
  MediaTime time;
  MediaTime duration;
};

// Where the world's "up" lies in a frame, by its kFrameUpKey attachment.
inline SensorUp frameUp(const MediaPixelBuffer& pixels) {
  const auto up = pixels.attachment(kFrameUpKey);
  if (!up) return SensorUp::Top;
  if (*up == "left") return SensorUp::Left;
  if (*up == "bottom") return SensorUp::Bottom;
  if (*up == "right") return SensorUp::Right;
  return SensorUp::Top;
}

inline void setFrameUp(MediaPixelBuffer& pixels, SensorUp up) {
  static const char* names[] = {"top", "left", "bottom", "right"};
  pixels.attachments()[kFrameUpKey] = names[static_cast<int>(up)];
}

class VideoSource {
 public:
  using FrameHandler = std::function<void(const VideoFrame& frame)>;
  // The source stopped by itself (unplugged, stream ended, broken): why, once.
  using EndHandler = std::function<void(const CaptureError& error)>;

  virtual ~VideoSource() = default;
  virtual const VideoSourceTraits& traits() const = 0;

  // The simulated sensor behind a rendered source; nullptr for a live one.
  virtual SimulatedSensor* sensor() const { return nullptr; }
  bool isLive() const { return sensor() == nullptr; }

  // Live sources: starts capturing frames of about width x height (the source scales or picks
  // the nearest size it has). Fails when the camera cannot be opened.
  virtual Result<void> start(int width, int height, FrameHandler onFrame, EndHandler onEnd) = 0;
  virtual void stop() = 0;
  // The newest frame, for a still photo; nullptr before the first.
  virtual MediaPixelBufferPtr latestFrame() const { return nullptr; }

  // Hardware controls, each within traits(): a manual exposure (seconds, ISO) or automatic
  // exposure (nullopt), the torch, the focus point. False when the camera refused.
  virtual bool applyExposure(std::optional<std::pair<double, float>> manual) = 0;
  virtual bool applyTorch(bool on) = 0;
  virtual bool applyFocusPoint(Point point) = 0;
};

class AudioSource {
 public:
  using BufferHandler = std::function<void(AudioSamples samples, const MediaTime& time)>;
  using EndHandler = VideoSource::EndHandler;

  virtual ~AudioSource() = default;
  virtual const std::string& name() const = 0;
  // Rendered sources fill the next `frames` samples when the session asks (they keep their own
  // phase so that consecutive buffers join); live ones return false here.
  virtual bool isLive() const = 0;
  virtual void render(AudioSamples& out, int frames, int sampleRate) {
    (void)out, (void)frames, (void)sampleRate;
  }
  // Live sources: starts capturing; `onBuffer` gets mono 16-bit PCM with its time on the
  // process clock, consecutive buffers joining without gaps. Fails when the microphone cannot
  // be opened.
  virtual Result<void> start(BufferHandler onBuffer, EndHandler onEnd) = 0;
  virtual void stop() = 0;
};

using VideoSourcePtr = std::shared_ptr<VideoSource>;
using AudioSourcePtr = std::shared_ptr<AudioSource>;

}  // namespace platform

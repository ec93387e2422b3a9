#pragma once
// What a capture device drives: a camera (VideoSource) or a microphone (AudioSource). A device
// owns exactly one source; the session and the device never need to know which kind it is.
//
// Every camera pushes its frames through the handlers given to start(), on a thread of its own:
// a real camera on its own clock, the simulated sensor on the frame scheduler it was made with
// (frame_scheduler.h: real time in the app, frames on request in tests). A real camera hands
// over frames it captured; the simulated sensor hands over frames it draws into whatever buffer
// the receiver brings (VideoFrame::render), at that buffer's size and pixel format. Photos come
// from the source too (captureStill).
//
// Thread safety: every member may be called from any thread. Handlers are never called after
// stop() has returned, but for a frame of a manual scheduler that was already being made.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/av/capture/capture_types.h"
#include "platform/av/capture/frame_scheduler.h"
#include "platform/av/capture/simulated_sensor.h"
#include "platform/base/geometry.h"
#include "platform/media/media_time.h"
#include "platform/media/sample_buffer.h"

namespace platform {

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

// A frame as a camera hands it over: its pixels (bi-planar 4:2:0, with the luma/chroma matrix
// attached) or, from a rendered source, `render`, which draws it into a buffer of any size and
// format the receiver has; when it was captured on the process clock, and how long it lasts.
struct VideoFrame {
  MediaPixelBufferPtr pixels;
  std::function<void(MediaPixelBuffer& out)> render;
  MediaTime time;
  MediaTime duration;
  // The settings it was taken with, when the source asked for them (settingsForFrame).
  std::optional<SensorExposure> exposure;
  // Frame times that passed without a frame since the one before, the source being busy.
  int missedBefore = 0;
  // How noisy its values are, when the source knows (a rendered sensor does; for a real camera
  // a filter estimates it from the frames).
  std::optional<NoiseModel> noise;
};

// A frame's noise model travels with its sample buffer as two attachments, so that whoever
// takes the frame on (a denoiser) knows how noisy it is.
inline constexpr const char* kFrameNoiseFullScaleKey = "NoiseFullScaleElectrons";
inline constexpr const char* kFrameNoiseReadKey = "NoiseReadElectrons";

inline void attachNoise(Attachments& attachments, const NoiseModel& noise) {
  attachments[kFrameNoiseFullScaleKey] = std::to_string(noise.fullScaleElectrons);
  attachments[kFrameNoiseReadKey] = std::to_string(noise.readNoiseElectrons);
}

// The attached noise model; nullopt when there is none or it does not read as two positive
// numbers.
inline std::optional<NoiseModel> attachedNoise(const Attachments& attachments) {
  const auto full = attachments.find(kFrameNoiseFullScaleKey);
  const auto read = attachments.find(kFrameNoiseReadKey);
  if (full == attachments.end() || read == attachments.end()) return std::nullopt;
  auto number = [](const std::string& text) -> std::optional<double> {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(value)) return std::nullopt;
    return value;
  };
  const auto fullScale = number(full->second), readNoise = number(read->second);
  if (!fullScale || !readNoise || !(*fullScale > 0) || !(*readNoise >= 0)) return std::nullopt;
  NoiseModel noise;
  noise.fullScaleElectrons = *fullScale;
  noise.readNoiseElectrons = *readNoise;
  return noise;
}

// What a rendered source takes each frame with: the device's exposure, torch and focus point,
// and where the world's "up" lies with the device held as it is.
struct FrameSettings {
  SensorExposure exposure;
  SensorUp up = SensorUp::Top;
};

// A photo asked of a source: its size and pixel format (a source that cannot render to order
// gives its newest frame as it is), the settings it is taken with, and its number among the
// photos of the asking output (a rendered source draws each photo's noise from it). A burst
// asks the same for several frames in a row.
struct StillRequest {
  int width = 0;
  int height = 0;
  PixelFormatType format = PixelFormatType::BiPlanar420FullRange;
  FrameSettings settings;
  std::uint64_t number = 0;
};

// A burst: `count` consecutive frames at `still`'s size and settings, each as precise as the
// source can give it (LinearRGB16: linear values above a black level).
struct BurstRequest {
  StillRequest still;
  int count = 0;
};

// One frame of a burst as it is taken: its pixels, the settings it was taken with, how noisy its
// values are, its number in the burst and when it was taken (seconds after the burst's first).
struct BurstFrame {
  MediaPixelBufferPtr pixels;
  SensorExposure exposure;
  NoiseModel noise;
  int index = 0;
  double time = 0;
};

// Takes each frame of a burst as it comes; false ends the burst there (enough frames, or the
// photo is no longer wanted).
using BurstFrameHandler = std::function<bool(const BurstFrame& frame)>;

// An 8-bit bi-planar or BGRA frame made linear (the sRGB curve undone) as LinearRGB16: what a
// camera that gives no raw values offers a burst. nullptr for a format it does not know.
MediaPixelBufferPtr linearFromEncoded(const MediaPixelBuffer& encoded);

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
  // Asked once per frame, before a rendered source makes it, with the frame's time.
  using SettingsHandler = std::function<FrameSettings(const MediaTime& time)>;
  struct Handlers {
    FrameHandler onFrame;
    EndHandler onEnd;
    SettingsHandler settingsForFrame;
  };

  virtual ~VideoSource() = default;
  virtual const VideoSourceTraits& traits() const = 0;

  // A real camera: its frames come at the size it was started with, and its picture takes a
  // moment to settle. A rendered source draws every frame at the size of the receiver's buffer,
  // so a new size needs no restart.
  virtual bool isLive() const { return true; }

  // Starts capturing frames of about width x height (the source scales or picks the nearest
  // size it has). Fails when the camera cannot be opened.
  virtual Result<void> start(int width, int height, Handlers handlers) = 0;
  virtual void stop() = 0;
  // The newest frame; nullptr before the first.
  virtual MediaPixelBufferPtr latestFrame() const { return nullptr; }
  // A photo: by default the newest frame as it is (an error when none has come yet).
  virtual Result<MediaPixelBufferPtr> captureStill(const StillRequest& request);
  // A burst, its frames handed to `onFrame` one by one as they are taken; how many were handed
  // over, or why the burst could not be taken. By default each frame is a photo as
  // captureStill gives it, made linear.
  virtual Result<int> captureBurst(const BurstRequest& request, const BurstFrameHandler& onFrame);
  // The scheduler a rendered source makes its frames on; none for a camera on its own clock.
  virtual FrameScheduler* frameScheduler() const { return nullptr; }
  // A source that meters its own picture: the exposure its automatic exposure aims at.
  virtual std::optional<SensorExposure> autoExposureTarget(bool torch) const {
    (void)torch;
    return std::nullopt;
  }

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

#pragma once
// The live path's noise reduction stage: decides frame by frame whether the temporal denoiser
// runs and hands on either its frame or the camera's own. It runs when the user leaves it on
// (Auto) and the picture is noisy: the camera's gain is high (HIGH and MAX) or the noise the
// frame carries (or, from a camera that does not say, the noise measured in it) passes a
// threshold. In good light the camera's frames pass untouched.
//
// Threads: the mode and the gain may be set from any thread; apply() runs on one thread at a
// time (the camera's processing queue).

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "denoise/temporal_denoiser.h"
#include "platform/av/capture/noise_model.h"
#include "platform/base/geometry.h"
#include "platform/media/sample_buffer.h"

namespace umbrix::denoise {

enum class NoiseReductionMode { Auto, Off };
// "auto" / "off".
const char* noiseReductionModeName(NoiseReductionMode mode);
std::optional<NoiseReductionMode> noiseReductionModeNamed(const std::string& name);

class NoiseReduction {
 public:
  // The noise (standard deviation in 8-bit codes, at mid grey) above which Auto filters
  // whatever the gain: the built-in sensor passes it above about ISO 200; good light stays
  // below.
  static constexpr double kNoiseThreshold = 3.0;

  void setMode(NoiseReductionMode mode) { mode_ = mode; }
  NoiseReductionMode mode() const { return mode_; }
  // The camera runs at high gain (HIGH or MAX): Auto filters whatever the frame says.
  void setHighGain(bool high) { highGain_ = high; }
  bool highGain() const { return highGain_; }

  // The frame to go on with: the denoised one, or `frame` itself when the stage is off or the
  // picture is clean (or the frame is not bi-planar). With a smaller `size` (even sides) the
  // frame is first cut down to it by picking the nearest samples, as the conversion after it
  // would: the live picture and recordings use no more, and a 4K sensor's frame costs as
  // little as the view's.
  const platform::MediaPixelBuffer& apply(const platform::MediaPixelBuffer& frame,
                                          const std::optional<platform::NoiseModel>& noise,
                                          std::optional<platform::Size> size = std::nullopt);
  // Whether the last frame was denoised.
  bool active() const { return active_; }
  TemporalDenoiser& denoiser() { return denoiser_; }

 private:
  std::atomic<NoiseReductionMode> mode_{NoiseReductionMode::Auto};
  std::atomic<bool> highGain_{false};
  std::atomic<bool> active_{false};
  const platform::MediaPixelBuffer& smaller(const platform::MediaPixelBuffer& frame, int width,
                                            int height);

  TemporalDenoiser denoiser_;
  platform::MediaPixelBufferPtr small_;       // the frame cut down, made when the size changes
  std::vector<int> columns_, chromaColumns_;  // the source column of each column
};

}  // namespace umbrix::denoise

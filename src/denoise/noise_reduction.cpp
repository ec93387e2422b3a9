#include "denoise/noise_reduction.h"

namespace umbrix::denoise {

const char* noiseReductionModeName(NoiseReductionMode mode) {
  return mode == NoiseReductionMode::Off ? "off" : "auto";
}

std::optional<NoiseReductionMode> noiseReductionModeNamed(const std::string& name) {
  if (name == "auto") return NoiseReductionMode::Auto;
  if (name == "off") return NoiseReductionMode::Off;
  return std::nullopt;
}

const platform::MediaPixelBuffer& NoiseReduction::apply(
    const platform::MediaPixelBuffer& frame, const std::optional<platform::NoiseModel>& noise) {
  bool wanted = mode_ == NoiseReductionMode::Auto && frame.isPlanar();
  if (wanted && !highGain_) {
    const double sigma = noise ? noise->encodedSigma(128) : TemporalDenoiser::measureNoise(frame);
    wanted = sigma > kNoiseThreshold;
  }
  if (!wanted) {
    // Switched on again later, the estimate must not start from a picture long gone.
    if (active_) denoiser_.reset();
    active_ = false;
    return frame;
  }
  const platform::MediaPixelBuffer* out = denoiser_.process(frame, noise);
  active_ = out != nullptr;
  return out ? *out : frame;
}

}  // namespace umbrix::denoise

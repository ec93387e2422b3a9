#pragma once
// The "Noise reduction" setting (Auto / Off): kept in the user defaults, and for one run of
// the program replaced by the command line's --noise-reduction.

#include <optional>

#include "denoise/noise_reduction.h"

namespace umbrix {

inline constexpr const char* kNoiseReductionKey = "NoiseReduction";

// The mode in force: this run's, else the kept one, else Auto.
denoise::NoiseReductionMode noiseReductionSetting();
// Keeps the user's choice (a run's own mode gives way to it).
void keepNoiseReductionSetting(denoise::NoiseReductionMode mode);
// This run's mode, not kept; nullopt returns to the kept one.
void setNoiseReductionForThisRun(std::optional<denoise::NoiseReductionMode> mode);

}  // namespace umbrix

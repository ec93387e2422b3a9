/*
 * Resolves the noise-reduction mode from a per-run override held in memory under a mutex, else
 * from the string stored in the user defaults, else Auto. Storing a new choice drops the override.
 * The lock covers only the override, never the defaults read or write.
 */
#include "camera/noise_reduction_setting.h"

#include <mutex>

#include "platform/base/user_defaults.h"

namespace umbrix {

namespace {
std::mutex gMutex;
std::optional<denoise::NoiseReductionMode> gThisRun;
}  // namespace

denoise::NoiseReductionMode noiseReductionSetting() {
  {
    std::lock_guard lock(gMutex);
    if (gThisRun) return *gThisRun;
  }
  const auto kept = platform::UserDefaults::standard().stringForKey(kNoiseReductionKey);
  if (!kept) return denoise::NoiseReductionMode::Auto;
  // An unrecognized stored name also falls back to Auto.
  return denoise::noiseReductionModeNamed(*kept).value_or(denoise::NoiseReductionMode::Auto);
}

void keepNoiseReductionSetting(denoise::NoiseReductionMode mode) {
  {
    std::lock_guard lock(gMutex);
    gThisRun.reset();
  }
  platform::UserDefaults::standard().setString(kNoiseReductionKey,
                                               denoise::noiseReductionModeName(mode));
}

void setNoiseReductionForThisRun(std::optional<denoise::NoiseReductionMode> mode) {
  std::lock_guard lock(gMutex);
  gThisRun = mode;
}

}  // namespace umbrix

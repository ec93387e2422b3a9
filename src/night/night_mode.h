#pragma once
// Night mode: a photo made of a burst. The burst is taken at the mode's exposure (each frame at
// most a second, so that four fit in the four seconds a burst may last), as many frames as the
// light and the picture's movement call for: 4 for a scene at mid grey up to 15 for one 64 times
// darker, fewer when the frames move much against each other. The frames are merged as they come
// (burst_merger.h), the merge denoised (denoise.h) and handed on as the camera's photo, at the
// brightness of one frame at the mode's settings: the usual look and the JPEG follow as for any
// photo.

#include <functional>
#include <memory>
#include <optional>

#include "night/burst_merger.h"
#include "night/denoise.h"
#include "platform/av/capture/capture_session.h"

namespace umbrix::night {

inline constexpr int kMinFrames = 4, kMaxFrames = 15;
inline constexpr double kMaxBurstSeconds = 4.0;
inline constexpr double kMaxFrameSeconds = kMaxBurstSeconds / kMinFrames;

struct NightSettings {
  std::optional<int> frames;  // forced (1 .. kMaxFrames); none: chosen by the light and motion
  // Told after each frame: how many are taken and how many the burst will have.
  std::function<void(int taken, int planned)> progress;
  MergeOptions merge;
  DenoiseOptions denoise;
  bool denoiseMerge = true;
  unsigned threads = 0;
};

// The exposure each frame is taken with, for a mode's exposure: at most kMaxFrameSeconds long,
// the ISO raised (up to maxISO) for what is cut; and the most frames that fit in the burst.
struct BurstPlan {
  platform::SensorExposure exposure;
  int maxFrames = kMaxFrames;
  // What the merge is multiplied by to match a frame at the mode's exposure.
  float gain = 1;
};
BurstPlan planBurst(const platform::SensorExposure& mode, float maxISO,
                    std::optional<int> forcedFrames);

// How many frames a burst takes, for one frame's mean linear level (0 black, 1 white) and the
// median move between frames (pixels).
int framesFor(double level, double move, int maxFrames);

// What a night photo says of itself besides a photo's usual metadata.
inline constexpr const char* kFrameCountKey = "NightFrameCount";
inline constexpr const char* kTotalExposureKey = "NightTotalExposure";

class NightComposer final : public platform::StillComposer {
 public:
  explicit NightComposer(NightSettings settings = {}) : settings_(std::move(settings)) {}
  platform::Result<Composed> compose(platform::VideoSource& source,
                                     const platform::StillRequest& request,
                                     const std::atomic<bool>& cancelled) override;

 private:
  NightSettings settings_;
};

}  // namespace umbrix::night

/*
 * Plans a night burst and runs it. compose asks the source for a LinearRGB16 burst of up to
 * plan.maxFrames frames and feeds each frame to a BurstMerger as it arrives. It stops at the
 * planned count, on a merge error, or on cancel. Unless the count is forced, the planned count
 * starts at kMinFrames and is reset once from the first frame's level and the merger's measured
 * movement. The merge is then optionally denoised, encoded in the requested format with the plan's
 * gain, and tagged with the frame count and exposure.
 */
#include "night/night_mode.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace umbrix::night {

BurstPlan planBurst(const platform::SensorExposure& mode, float maxISO,
                    std::optional<int> forcedFrames) {
  BurstPlan plan;
  plan.exposure = mode;
  const int wanted = forcedFrames ? std::clamp(*forcedFrames, 1, kMaxFrames) : kMinFrames;
  // Each frame lasts at most kMaxFrameSeconds, and the wanted frames must fit in the burst. For
  // example, 10 forced frames give min(1, 0.4) = 0.4 s.
  const double longest = std::min(kMaxFrameSeconds, kMaxBurstSeconds / wanted);
  if (mode.duration > longest) {
    // What the shorter frame loses is made up by the gain, as far as the sensor goes, then in the
    // merge.
    const double cut = mode.duration / longest;
    plan.exposure.duration = longest;
    // The ISO is never lowered below the mode's, and the gain covers whatever the ISO could not.
    // For example, a 2 s, ISO 800 mode with maxISO 3200 gives 1 s at ISO 1600 and gain 1. With
    // maxISO 1000 it gives ISO 1000 and gain 1.6.
    plan.exposure.iso = float(std::min(double(std::max(maxISO, mode.iso)), mode.iso * cut));
    plan.gain = float(mode.duration * mode.iso / (plan.exposure.duration * plan.exposure.iso));
  }
  // Frames count as at least 1/30 s. The 1e-9 keeps a quotient that should be whole from flooring
  // one short; 0.25 s frames give 16, which is clamped to 15.
  const double frameTime = std::max(1.0 / 30, plan.exposure.duration);
  plan.maxFrames = forcedFrames ? wanted
                                : std::clamp(int(std::floor(kMaxBurstSeconds / frameTime + 1e-9)),
                                             kMinFrames, kMaxFrames);
  return plan;
}

int framesFor(double level, double move, int maxFrames) {
  // Mid grey gets the fewest, 64 times darker the most.
  const double darkness = std::clamp(std::log2(0.18 / std::max(level, 1e-6)) / 6, 0.0, 1.0);
  int frames = int(std::lround(kMinFrames + (kMaxFrames - kMinFrames) * darkness));
  // A picture that moves much between frames merges less of each: fewer frames.
  if (move > 4) frames = int(std::lround(frames * 4 / move));
  // The lower bound is kMinFrames even when maxFrames is smaller.
  return std::clamp(frames, kMinFrames, std::max(kMinFrames, maxFrames));
}

namespace {

// The mean of a linear frame's values, over every eighth row and column.
double meanLevel(const platform::MediaPixelBuffer& frame) {
  double sum = 0;
  long n = 0;
  // Samples every eighth row and column, taking (r + 2g + b) / 4 of the raw codes and mapping the
  // mean to 0..1 between the black and white levels. An empty frame gives 0.
  for (int y = 0; y < frame.height(); y += 8) {
    const auto* row = reinterpret_cast<const std::uint16_t*>(frame.baseAddress() +
                                                             std::size_t(y) * frame.bytesPerRow());
    for (int x = 0; x < frame.width(); x += 8) {
      sum += (row[3 * x] + 2.0 * row[3 * x + 1] + row[3 * x + 2]) / 4;
      ++n;
    }
  }
  const double mean = n ? sum / n : platform::kLinearBlackLevel;
  return (mean - platform::kLinearBlackLevel) /
         (platform::kLinearWhiteLevel - platform::kLinearBlackLevel);
}

}  // namespace

platform::Result<platform::StillComposer::Composed> NightComposer::compose(
    platform::VideoSource& source, const platform::StillRequest& request,
    const std::atomic<bool>& cancelled) {
  const BurstPlan plan =
      planBurst(request.settings.exposure, source.traits().exposure.maxISO, settings_.frames);
  platform::BurstRequest burst;
  burst.still = request;
  burst.still.format = platform::PixelFormatType::LinearRGB16;
  burst.still.settings.exposure = plan.exposure;
  burst.count = plan.maxFrames;
  MergeOptions mergeOptions = settings_.merge;
  mergeOptions.threads = settings_.threads;
  BurstMerger merger(mergeOptions);
  int planned = settings_.frames ? plan.maxFrames : std::min(plan.maxFrames, kMinFrames);
  double level = 0;
  std::optional<platform::Error> failed;
  auto taken = source.captureBurst(burst, [&](const platform::BurstFrame& frame) {
    // Returning false ends the burst, and the checks after captureBurst tell why.
    if (cancelled) return false;
    if (auto added = merger.add(frame); !added) {
      failed = added.error();
      return false;
    }
    if (frame.index == 0) level = meanLevel(*frame.pixels);
    // Once the reference is chosen, the first frames tell how much the picture moves.
    if (!settings_.frames && frame.index + 1 == std::max(2, mergeOptions.referenceCandidates))
      planned = framesFor(level, merger.meanMove(), plan.maxFrames);
    if (settings_.progress) settings_.progress(frame.index + 1, planned);
    return frame.index + 1 < planned && !cancelled;
  });
  // Cancel is checked first, so it wins over a merge error recorded in the same burst.
  if (cancelled) {
    return platform::Error{platform::kMediaErrorDomain, platform::kMediaErrorOperationInterrupted,
                           "the night photo was cancelled"};
  }
  if (failed) return *failed;
  if (!taken) return taken.error();
  auto merged = merger.finish();
  if (!merged) return merged.error();
  DenoiseOptions denoiseOptions = settings_.denoise;
  denoiseOptions.threads = settings_.threads;
  if (settings_.denoiseMerge) denoise(merged->image, denoiseOptions);
  Composed composed;
  // The plan's gain brings the merge to the brightness of one frame at the mode's exposure.
  composed.pixels = encodeFrame(merged->image, request.format, plan.gain, settings_.threads);
  if (!composed.pixels)
    return platform::Error{platform::kMediaErrorDomain, platform::kMediaErrorUnknown,
                           "the night photo could not be made in the format asked"};
  platform::setFrameUp(*composed.pixels, request.settings.up);
  char text[64];
  std::snprintf(text, sizeof text, "%d", *taken);
  composed.attachments[kFrameCountKey] = text;
  // The total exposure is the count of frames taken times each frame's duration.
  std::snprintf(text, sizeof text, "%.6f", *taken * plan.exposure.duration);
  composed.attachments[kTotalExposureKey] = text;
  std::snprintf(text, sizeof text, "%.6f", plan.exposure.duration);
  composed.attachments["ExposureTime"] = text;
  std::snprintf(text, sizeof text, "%.0f", plan.exposure.iso);
  composed.attachments["ISOSpeedRatings"] = text;
  return composed;
}

}  // namespace umbrix::night

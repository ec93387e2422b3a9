#pragma once
// The spatial denoise after the merge, tuned by the noise model: what a block holds is the light
// of its weight's worth of frames, so its noise is one frame's divided by that weight. Luminance
// and two colour differences are each smoothed by a local Wiener filter (keep of each value's
// departure from its neighbourhood's mean the share that stands above the expected noise), the
// colour differences over a wider window: the eye forgives soft colour, not soft detail.

#include "night/burst_merger.h"
#include "platform/media/sample_buffer.h"

namespace umbrix::night {

struct DenoiseOptions {
  int lumaRadius = 2;
  int chromaRadius = 6;
  // Multiplies the expected noise variance: above 1 smooths harder.
  float strength = 1.f;
  unsigned threads = 0;
};

void denoise(MergedImage& image, const DenoiseOptions& options = {});

// The merged picture as an 8-bit frame of `format` (bi-planar 4:2:0 or BGRA), sRGB-encoded,
// its linear values multiplied by `gain` first. nullptr for a format it cannot make.
platform::MediaPixelBufferPtr encodeFrame(const MergedImage& image,
                                          platform::PixelFormatType format, float gain = 1.f,
                                          unsigned threads = 0);

}  // namespace umbrix::night

#pragma once
// Noise reduction over time for the live picture and recordings: a motion-adaptive recursive
// filter on a camera's bi-planar 4:2:0 frames, before they are converted for the filter chain.
//
// Each sample keeps a running estimate; a new frame moves it by a weight that depends on how far
// the frame differs from it, measured against the noise the camera's gain implies at that
// brightness (the frame's noise model, or for a camera that does not say, the noise measured in
// its frames). Where the difference is what noise makes, the weight is small and the noise
// averages away; where it is beyond it, something moved and the new frame is taken as it is, so
// moving things leave no trail. A whole-frame shift between frames (a pan, a hand's shake) is
// found by a coarse search and followed before blending. When most of a frame moved (a cut to
// another scene), the next frame starts the estimate afresh.
//
// Speed: the rows run as integer vectors in bands on the shared concurrent queue; buffers are
// made when the frame size changes, never per frame.
//
// Threads: one frame at a time (the caller's processing queue); not for concurrent use.

#include <cstdint>
#include <optional>
#include <vector>

#include "denoise/temporal_denoiser_kernels.h"
#include "platform/av/capture/noise_model.h"
#include "platform/media/sample_buffer.h"

namespace umbrix::denoise {

struct DenoiserSettings {
  // The smallest weight a new frame gets where nothing moved: the lower, the more noise goes
  // (a still picture's noise power falls to floor / (2 - floor)) and the longer a change
  // hidden in the noise takes to show.
  double floorWeight = 0.2;
  // Where motion starts and how far beyond it the new frame is taken whole, in standard
  // deviations of each measure's noise: the sum of five neighbouring differences, and the
  // sample's own difference.
  double boxOnset = 2.0, boxRamp = 2.0;
  double pixelOnset = 3.0, pixelRamp = 2.0;
  // The chroma's noise against the luma's at the same place (a 2x2 block's colour difference).
  double chromaNoise = 0.35;
  // The largest whole-frame shift followed, in pixels (even steps keep the chroma aligned).
  int searchReach = 4;
  // The share of a frame's samples that moved for it to count as a new scene.
  double cutShare = 0.5;
};

class TemporalDenoiser {
 public:
  explicit TemporalDenoiser(DenoiserSettings settings = {});
  const DenoiserSettings& settings() const { return settings_; }

  // At most how many threads of the shared concurrent queue a frame uses, the calling one
  // among them; 0 (the default) takes UMBRIX_THREADS, else one per core.
  void setThreadLimit(unsigned threads) { threadLimit_ = threads; }

  // Filters a bi-planar 4:2:0 frame with the noise it is known to have (nullopt: measured from
  // the frames). Returns the filtered frame, a buffer of the denoiser's own that stays valid
  // until the next call; nullptr for a frame it cannot take (not bi-planar), which then
  // passes as it is.
  const platform::MediaPixelBuffer* process(const platform::MediaPixelBuffer& frame,
                                            const std::optional<platform::NoiseModel>& noise);
  // The next frame starts the estimate afresh.
  void reset() { restart_ = true; }

  // The luma noise (standard deviation, 8-bit codes) at mid grey the last frame was filtered
  // for; 0 before the first.
  double noiseAtMidGrey() const { return midGreySigma_; }
  // The whole-frame shift followed last: the estimate at (x + dx, y + dy) matched the frame's
  // (x, y).
  int shiftX() const { return shiftX_; }
  int shiftY() const { return shiftY_; }
  int framesSinceRestart() const { return framesSinceRestart_; }

  // The noise a frame's luma shows (codes), by the spread of a second-difference filter over a
  // sample of its rows: for a camera that does not tell.
  static double measureNoise(const platform::MediaPixelBuffer& frame);

 private:
  struct Job;
  static void runBand(void* context, int band);
  void prepare(const platform::MediaPixelBuffer& frame);
  void buildTables(const std::optional<platform::NoiseModel>& noise, bool fullRange);
  void findShift(const platform::MediaPixelBuffer& frame);
  void restart(const platform::MediaPixelBuffer& frame);
  unsigned threadCount() const;

  DenoiserSettings settings_;
  unsigned threadLimit_ = 0;
  int width_ = 0, height_ = 0;
  platform::PixelFormatType format_ = platform::PixelFormatType::BiPlanar420FullRange;
  int chromaCount_ = 0, chromaHeight_ = 0;  // interleaved Cb/Cr samples per row, rows
  // The estimates, in turns: the one of the frame before and the one being made.
  std::vector<std::int16_t> luma_[2], chroma_[2];
  int current_ = 0;
  std::vector<std::int16_t> differences_;  // a row's worth for each band
  platform::MediaPixelBufferPtr out_;
  BlendTable lumaTable_{}, chromaTable_{};
  std::optional<platform::NoiseModel> tableNoise_;
  double tableSigma_ = -1;
  bool tableFullRange_ = true;
  double measuredSigma_ = 0;
  double midGreySigma_ = 0;
  bool restart_ = true;
  int framesSinceRestart_ = 0;
  int shiftX_ = 0, shiftY_ = 0;
  static constexpr int kMaxBands = 64;
  std::size_t moving_[kMaxBands] = {};
};

}  // namespace umbrix::denoise

#pragma once
// A burst merged into one frame, frame by frame as the frames come.
//
// The first few frames wait until the sharpest of them is chosen as the reference; every other
// frame is then aligned against it (align.h) and merged into a running sum, block by block,
// weighted by how well the block matches the reference compared with the noise the noise model
// expects at that level: a block that differs by more than noise (something moved there) is left
// out, so a moving object leaves no ghost, and a frame of another scene is rejected whole. Only
// the reference, the sum and the frames not yet merged are kept.

#include <cstdint>
#include <memory>
#include <vector>

#include "night/align.h"
#include "platform/av/capture/capture_source.h"
#include "platform/base/result.h"

namespace umbrix::night {

// Linear RGB in three planes, in units of full scale above black (0 black, 1 white), with how
// many frames' worth of light each block of blockSize x blockSize pixels holds.
struct MergedImage {
  int width = 0, height = 0;
  Plane r, g, b;
  int blockSize = 16;
  int blocksX = 0, blocksY = 0;
  std::vector<float> weights;  // per block, row by row
  platform::NoiseModel noise;  // of one frame
  float weightAt(int x, int y) const {
    return weights[std::size_t(y / blockSize) * blocksX + x / blockSize];
  }
};

struct MergeOptions {
  int referenceCandidates = 3;  // the reference is the sharpest of this many first frames
  int levels = 4;               // of the alignment's pyramid
  AlignOptions align;
  int blockSize = 16;
  // A block counts fully while its difference from the reference is at most zLow times what
  // noise gives, and not at all from zHigh times on.
  float zLow = 1.5f, zHigh = 3.f;
  // A frame that leaves more than this share of the reference's coarse variation unexplained
  // is another scene.
  float maxUnexplained = 0.5f;
  unsigned threads = 0;
};

class BurstMerger {
 public:
  explicit BurstMerger(MergeOptions options = {});
  ~BurstMerger();
  // Takes the burst's next frame (LinearRGB16, the size of the first): merged at once, or held
  // while the reference is not chosen. An error for a frame that cannot be merged.
  platform::Result<void> add(const platform::BurstFrame& frame);

  struct Merged {
    MergedImage image;
    int reference = 0;          // the reference's index in the burst
    int merged = 0;             // frames merged, the reference included
    std::vector<int> rejected;  // frames left out whole
    double meanMove = 0;        // the frames' median tile moves, averaged
  };
  // The merge of every frame taken; an error when there was none. The merger is empty after.
  platform::Result<Merged> finish();

  int framesTaken() const { return taken_; }
  // The median move of the frames merged so far, averaged (pixels).
  double meanMove() const { return moveCount_ ? moveSum_ / moveCount_ : 0; }
  // What the reference frame alone shows (after the first few frames), for comparisons.
  const MergedImage* referenceImage() const;

 private:
  struct Held;
  void chooseReference();
  void merge(const Held& frame, const Pyramid* pyramid);
  bool isAnotherScene(const Pyramid& pyramid, const Alignment& alignment) const;

  MergeOptions options_;
  int taken_ = 0;
  std::vector<Held> candidates_;
  std::unique_ptr<Held> reference_;
  Pyramid referencePyramid_;
  MergedImage sum_;
  int merged_ = 0;
  std::vector<int> rejected_;
  double moveSum_ = 0;
  int moveCount_ = 0;
};

// A LinearRGB16 frame as planes of values above black (in units of full scale).
platform::Result<MergedImage> linearImage(const platform::MediaPixelBuffer& frame,
                                          const platform::NoiseModel& noise);

}  // namespace umbrix::night

/*
 * Merges a burst of linear RGB16 frames into one averaged image. Frames given to add wait until
 * referenceCandidates of them have arrived; the sharpest becomes the reference and seeds the
 * running sum with weight 1 in every block. The other candidates and every later frame are then
 * aligned to it tile by tile and merged. Each merged frame is resampled at its tile's shift, block
 * by block, and weighted by how far noise explains its difference from the reference; a frame that
 * fails to match the scene as a whole is only recorded as rejected. finish turns the sums into
 * means, returns them with the reference's index and statistics, and resets the merger for another
 * burst.
 */
#include "night/burst_merger.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "night/night_kernels.h"
#include "night/parallel.h"

namespace umbrix::night {

namespace {

// A frame's black code and the factor that maps a code to linear light as (code - black) * scale,
// so black gives 0 and white gives 1; the defaults are the platform's linear levels.
struct Levels {
  float black = float(platform::kLinearBlackLevel);
  float scale = 1.f / float(platform::kLinearWhiteLevel - platform::kLinearBlackLevel);
};

// Reads black and white from the frame's attachments as text, using the platform levels for an
// absent one; any format but LinearRGB16 fails, and so does white not above black, which would
// make scale infinite or negative.
platform::Result<Levels> levelsOf(const platform::MediaPixelBuffer& frame) {
  if (frame.format() != platform::PixelFormatType::LinearRGB16) {
    return platform::Error{"night", 1,
                           std::string("a burst frame must be linear RGB, not ") +
                               platform::pixelFormatName(frame.format())};
  }
  Levels levels;
  const auto number = [&](const char* key, double fallback) {
    const auto text = frame.attachment(key);
    return text ? std::atof(text->c_str()) : fallback;
  };
  const double black = number(platform::kBlackLevelKey, platform::kLinearBlackLevel);
  const double white = number(platform::kWhiteLevelKey, platform::kLinearWhiteLevel);
  if (!(white > black))
    return platform::Error{"night", 1, "a burst frame's white is not above its black"};
  levels.black = float(black);
  levels.scale = float(1 / (white - black));
  return levels;
}

// Steps by bytesPerRow rather than by width; each pixel holds three codes, read elsewhere as [3 *
// x + c].
const std::uint16_t* codeRow(const platform::MediaPixelBuffer& frame, int y) {
  return reinterpret_cast<const std::uint16_t*>(frame.baseAddress() +
                                                std::size_t(y) * frame.bytesPerRow());
}

}  // namespace

// A frame kept with its own levels, its noise model and its index in the burst, so levels may
// differ from frame to frame.
struct BurstMerger::Held {
  platform::MediaPixelBufferPtr pixels;
  Levels levels;
  platform::NoiseModel noise;
  int index = 0;

  // The full-size luminance plane that buildPyramid takes, its rows computed in bands over the
  // threads.
  Plane luma(unsigned threads) const {
    Plane p;
    p.width = pixels->width();
    p.height = pixels->height();
    p.values.resize(std::size_t(p.width) * p.height);
    inBands(p.height, threads, [&](int first, int last) {
      for (int y = first; y < last; ++y)
        lumaOfCodes(codeRow(*pixels, y), levels.black, levels.scale, p.width, p.row(y));
    });
    return p;
  }
};

// Alignment runs on the merger's thread count, and at least one candidate is needed so that the
// first frame can become the reference.
BurstMerger::BurstMerger(MergeOptions options) : options_(options) {
  options_.align.threads = options_.threads;
  options_.referenceCandidates = std::max(1, options_.referenceCandidates);
}

BurstMerger::~BurstMerger() = default;

platform::Result<void> BurstMerger::add(const platform::BurstFrame& frame) {
  if (!frame.pixels) return platform::Error{"night", 1, "a burst frame has no pixels"};
  auto levels = levelsOf(*frame.pixels);
  if (!levels) return levels.error();
  const platform::MediaPixelBuffer* first =
      reference_ ? reference_->pixels.get()
                 : (candidates_.empty() ? nullptr : candidates_.front().pixels.get());
  // Sizes are checked against the reference once there is one, else against the first waiting
  // candidate, so every frame matches the first one taken.
  if (first &&
      (first->width() != frame.pixels->width() || first->height() != frame.pixels->height())) {
    return platform::Error{"night", 1, "a burst frame is not the size of the first"};
  }
  Held held{frame.pixels, *levels, frame.noise, frame.index};
  // Counts every accepted frame, including those later rejected as another scene.
  ++taken_;
  // Before a reference exists, frames wait; the frame that brings the count to referenceCandidates
  // triggers the choice, which also merges the waiting ones.
  if (!reference_) {
    candidates_.push_back(std::move(held));
    if (int(candidates_.size()) >= options_.referenceCandidates) chooseReference();
    return {};
  }
  merge(held, nullptr);
  return {};
}

void BurstMerger::chooseReference() {
  // The sharpest of the first few: hand shake blurs some frames more than others.
  std::size_t best = 0;
  double bestSharpness = -1;
  Pyramid bestPyramid;
  for (std::size_t i = 0; i < candidates_.size(); ++i) {
    Pyramid p = buildPyramid(candidates_[i].luma(options_.threads), options_.levels);
    const double s = sharpness(p);
    // Only a strictly greater sharpness replaces the best, so a tie keeps the earlier candidate.
    if (s > bestSharpness) bestSharpness = s, best = i, bestPyramid = std::move(p);
  }
  // The chosen candidate is copied out here, before candidates_ is emptied below.
  reference_ = std::make_unique<Held>(candidates_[best]);
  referencePyramid_ = std::move(bestPyramid);
  const platform::MediaPixelBuffer& ref = *reference_->pixels;
  sum_ = MergedImage{};
  sum_.width = ref.width();
  sum_.height = ref.height();
  sum_.noise = reference_->noise;
  sum_.blockSize = options_.blockSize;
  sum_.blocksX = (sum_.width + sum_.blockSize - 1) / sum_.blockSize;
  sum_.blocksY = (sum_.height + sum_.blockSize - 1) / sum_.blockSize;
  // The reference counts as weight 1 in every block; its linear values go into the planes
  // unscaled, which matches that weight.
  sum_.weights.assign(std::size_t(sum_.blocksX) * sum_.blocksY, 1.f);
  for (Plane* p : {&sum_.r, &sum_.g, &sum_.b}) {
    p->width = sum_.width, p->height = sum_.height;
    p->values.resize(std::size_t(sum_.width) * sum_.height);
  }
  inBands(sum_.height, options_.threads, [&](int first, int last) {
    for (int y = first; y < last; ++y) {
      deinterleave(codeRow(ref, y), reference_->levels.black, reference_->levels.scale, sum_.width,
                   sum_.r.row(y), sum_.g.row(y), sum_.b.row(y));
    }
  });
  // The reference counts as the first merged frame.
  merged_ = 1;
  std::vector<Held> others;
  for (std::size_t i = 0; i < candidates_.size(); ++i) {
    if (i != best) others.push_back(std::move(candidates_[i]));
  }
  candidates_.clear();
  // The other candidates are merged only once the sum exists; merge is passed no pyramid, so it
  // builds theirs again.
  for (const Held& h : others) merge(h, nullptr);
}

bool BurstMerger::isAnotherScene(const Pyramid& pyramid, const Alignment& alignment) const {
  // At most level 2, or the coarsest level both pyramids have. At level 2, a median shift of 6.6
  // pixels becomes 6.6 / 4 = 1.65 and rounds to 2.
  const std::size_t level = std::min<std::size_t>(
      2, std::min(referencePyramid_.levels.size(), pyramid.levels.size()) - 1);
  const Plane& r = referencePyramid_.levels[level];
  const Plane& f = pyramid.levels[level];
  std::vector<float> xs, ys;
  for (const TileShift& t : alignment.tiles) xs.push_back(t.dx), ys.push_back(t.dy);
  const auto median = [](std::vector<float>& v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  const int dx = int(std::lround(median(xs) / float(1 << level)));
  const int dy = int(std::lround(median(ys) / float(1 << level)));
  double sum = 0, sum2 = 0, diff2 = 0;
  long n = 0;
  for (int y = std::max(0, -dy); y < std::min(r.height, f.height - dy); ++y) {
    for (int x = std::max(0, -dx); x < std::min(r.width, f.width - dx); ++x) {
      const double a = r.at(x, y), d = a - f.at(x + dx, y + dy);
      sum += a, sum2 += a * a, diff2 += d * d, ++n;
    }
  }
  // With fewer than 16 overlapping pixels, the frame counts as another scene.
  if (n < 16) return true;
  const double mean = sum / n, variance = sum2 / n - mean * mean;
  // The factor 2 stands for the noise of both frames; each 2 x 2 mean quarters the variance, hence
  // the division by 4 per level (16 at level 2).
  const double noise =
      2 * 0.375 * reference_->noise.linearVariance(mean) / double(1 << (2 * level));
  // Another scene when the mean squared difference, less the expected noise, is more than
  // maxUnexplained times the reference's own variance there.
  return diff2 / n - noise > options_.maxUnexplained * variance;
}

const MergedImage* BurstMerger::referenceImage() const {
  return reference_ ? &sum_ : nullptr;
}

// Builds the frame's pyramid when none is given; every call here gives none.
void BurstMerger::merge(const Held& frame, const Pyramid* given) {
  Pyramid own;
  if (!given) own = buildPyramid(frame.luma(options_.threads), options_.levels);
  const Pyramid& pyramid = given ? *given : own;
  const Alignment alignment = align(referencePyramid_, pyramid, options_.align);
  // A frame of another scene (a cut, a swing of the camera) is left out whole. Its tiles may
  // each match somewhere in the dark, where noise hides everything; what tells is the picture as
  // a whole at a coarse level, where the noise is averaged away: moved by the frame's typical
  // move, the frame must account for most of the reference's variation there.
  if (isAnotherScene(pyramid, alignment)) {
    rejected_.push_back(frame.index);
    return;
  }
  // Only frames that are merged count towards meanMove.
  moveSum_ += alignment.medianMove();
  ++moveCount_;

  const platform::NoiseModel& noise = reference_->noise;
  const platform::MediaPixelBuffer& ref = *reference_->pixels;
  const platform::MediaPixelBuffer& pix = *frame.pixels;
  const int w = sum_.width, h = sum_.height, bs = sum_.blockSize;
  const Levels rl = reference_->levels, fl = frame.levels;
  // Bands are whole block rows, so each thread writes only its own blocks' rows of the planes and
  // its own weights.
  inBands(sum_.blocksY, options_.threads, [&](int firstBlockRow, int lastBlockRow) {
    // Each band owns its scratch: refRows is bs reference rows as three planes of w, sampled and
    // refBlock are one block as three planes of n, and between is two frame rows as three planes
    // of bs + 1.
    std::vector<float> refRows(std::size_t(3) * w * bs), sampled(std::size_t(3) * bs * bs),
        refBlock(std::size_t(3) * bs * bs), between(std::size_t(6) * (bs + 1));
    for (int by = firstBlockRow; by < lastBlockRow; ++by) {
      const int y0 = by * bs, y1 = std::min(h, y0 + bs), rows = y1 - y0;
      for (int y = y0; y < y1; ++y) {
        float* o = refRows.data() + std::size_t(3) * w * (y - y0);
        deinterleave(codeRow(ref, y), rl.black, rl.scale, w, o, o + w, o + 2 * w);
      }
      for (int bx = 0; bx < sum_.blocksX; ++bx) {
        const int x0 = bx * bs, x1 = std::min(w, x0 + bs), cols = x1 - x0, n = rows * cols;
        // A block takes the shift of the tile holding its top-left pixel, clamped to the last tile
        // at the right and bottom.
        const TileShift& t = alignment.at(std::min(alignment.tilesX - 1, x0 / alignment.tileSize),
                                          std::min(alignment.tilesY - 1, y0 / alignment.tileSize));
        // Floor keeps fx and fy in [0, 1): dx = -1.25 gives ix = -2 and fx = 0.75.
        const int ix = int(std::floor(t.dx)), iy = int(std::floor(t.dy));
        const float fx = t.dx - float(ix), fy = t.dy - float(iy);
        // The frame's block where the reference's lies, bilinear between pixels.
        const auto code = [&](int x, int y, int c) {
          x = std::clamp(x, 0, w - 1), y = std::clamp(y, 0, h - 1);
          return (float(codeRow(pix, y)[3 * x + c]) - fl.black) * fl.scale;
        };
        for (int c = 0; c < 3; ++c) {
          for (int y = y0; y < y1; ++y) {
            std::copy_n(refRows.data() + std::size_t(3) * w * (y - y0) + std::size_t(c) * w + x0,
                        cols, refBlock.data() + std::size_t(c) * n + std::size_t(y - y0) * cols);
          }
        }
        // Inside requires one more column and one more row than the block, even for whole shifts,
        // because the bilinear path reads x + 1 and y + 1.
        const bool inside = x0 + ix >= 0 && x1 + ix + 1 <= w && y0 + iy >= 0 && y1 + iy + 1 <= h;
        if (fx == 0 && fy == 0 && inside) {  // whole pixels: the rows as they are
          for (int y = y0; y < y1; ++y) {
            const std::size_t at = std::size_t(y - y0) * cols;
            deinterleave(codeRow(pix, y + iy) + 3 * (x0 + ix), fl.black, fl.scale, cols,
                         sampled.data() + at, sampled.data() + n + at,
                         sampled.data() + 2 * std::size_t(n) + at);
          }
        } else if (inside) {  // between pixels: each row blended from two rows of the frame
          for (int y = y0; y < y1; ++y) {
            for (int k = 0; k < 2; ++k) {
              float* o = between.data() + std::size_t(k) * 3 * (bs + 1);
              // Reads cols + 1 pixels of rows y + iy and y + iy + 1, so that a[x + 1] and b[x + 1]
              // exist for the last column.
              deinterleave(codeRow(pix, y + iy + k) + 3 * (x0 + ix), fl.black, fl.scale, cols + 1,
                           o, o + bs + 1, o + 2 * (bs + 1));
            }
            const std::size_t at = std::size_t(y - y0) * cols;
            for (int c = 0; c < 3; ++c) {
              const float* a = between.data() + std::size_t(c) * (bs + 1);
              const float* b = a + 3 * (bs + 1);
              float* o = sampled.data() + std::size_t(c) * n + at;
              for (int x = 0; x < cols; ++x) {
                o[x] = (1 - fy) * ((1 - fx) * a[x] + fx * a[x + 1]) +
                       fy * ((1 - fx) * b[x] + fx * b[x + 1]);
              }
            }
          }
        } else {  // at the frame's edge: pixel by pixel, the edge repeated
          // Clamps each of the four neighbours to the frame, so pixels beyond the edge repeat the
          // edge.
          for (int y = y0; y < y1; ++y) {
            for (int x = x0; x < x1; ++x) {
              const std::size_t at = std::size_t(y - y0) * cols + (x - x0);
              for (int c = 0; c < 3; ++c) {
                const float v = code(x + ix, y + iy, c), right = code(x + ix + 1, y + iy, c),
                            down = code(x + ix, y + iy + 1, c),
                            across = code(x + ix + 1, y + iy + 1, c);
                sampled[std::size_t(c) * n + at] =
                    (1 - fy) * ((1 - fx) * v + fx * right) + fy * ((1 - fx) * down + fx * across);
              }
            }
          }
        }
        // How far the block is from the reference, against what the noise of both gives.
        double expected = 0, actual = 0;
        // Expected is the summed squared difference that two independent noises of variance
        // linearVariance(mean) would give over n pixels, per channel, using the reference's model
        // for both frames.
        for (int c = 0; c < 3; ++c) {
          double mean = 0;
          for (int i = 0; i < n; ++i) mean += refBlock[std::size_t(c) * n + i];
          mean /= n;
          expected += 2 * noise.linearVariance(mean) * n;
          actual += squaredDifference(sampled.data() + std::size_t(c) * n,
                                      refBlock.data() + std::size_t(c) * n, n);
        }
        // Around 1 when the difference is what noise gives; the floor of 1e-20 avoids dividing by
        // zero in a block of pure black.
        const float z = float(actual / std::max(expected, 1e-20));
        // The weight falls linearly from 1 at zLow to 0 at zHigh; with zLow 1 and zHigh 3, z = 2
        // gives 0.5.
        const float weight =
            std::clamp((options_.zHigh - z) / (options_.zHigh - options_.zLow), 0.f, 1.f);
        // A block with weight 0 leaves both the sum and the block's weight as they were.
        if (weight <= 0) continue;
        sum_.weights[std::size_t(by) * sum_.blocksX + bx] += weight;
        Plane* planes[3] = {&sum_.r, &sum_.g, &sum_.b};
        for (int c = 0; c < 3; ++c) {
          for (int y = y0; y < y1; ++y) {
            accumulate(sampled.data() + std::size_t(c) * n + std::size_t(y - y0) * cols, weight,
                       cols, planes[c]->row(y) + x0);
          }
        }
      }
    }
  });
  // Counts the frame even when every one of its blocks got weight 0.
  ++merged_;
}

platform::Result<BurstMerger::Merged> BurstMerger::finish() {
  // A burst shorter than referenceCandidates picks its reference here, from the frames that
  // arrived.
  if (!reference_ && !candidates_.empty()) chooseReference();
  if (!reference_) return platform::Error{"night", 2, "the burst has no frames"};
  Merged result;
  result.reference = reference_->index;
  result.merged = merged_ - int(0);
  result.rejected = rejected_;
  // The mean of the merged frames' median tile moves; 0 when only the reference was kept.
  result.meanMove = moveCount_ ? moveSum_ / moveCount_ : 0;
  MergedImage& image = sum_;
  inBands(image.height, options_.threads, [&](int first, int last) {
    for (int y = first; y < last; ++y) {
      for (Plane* p : {&image.r, &image.g, &image.b}) {
        float* row = p->row(y);
        // Turns each sum into a mean by dividing by weightAt for its pixel, over the weights kept
        // per block.
        for (int x = 0; x < image.width; ++x) row[x] /= image.weightAt(x, y);
      }
    }
  });
  // After the image is moved out, every member is reset so that the next add starts a new burst.
  result.image = std::move(sum_);
  sum_ = MergedImage{};
  reference_.reset();
  referencePyramid_ = Pyramid{};
  candidates_.clear();
  rejected_.clear();
  merged_ = 0;
  taken_ = 0;
  moveSum_ = 0, moveCount_ = 0;
  return result;
}

// One frame in the merged form: weight 1 in every block, the image's default block size, and
// deinterleaved on the calling thread.
platform::Result<MergedImage> linearImage(const platform::MediaPixelBuffer& frame,
                                          const platform::NoiseModel& noise) {
  auto levels = levelsOf(frame);
  if (!levels) return levels.error();
  MergedImage image;
  image.width = frame.width(), image.height = frame.height();
  image.noise = noise;
  image.blocksX = (image.width + image.blockSize - 1) / image.blockSize;
  image.blocksY = (image.height + image.blockSize - 1) / image.blockSize;
  image.weights.assign(std::size_t(image.blocksX) * image.blocksY, 1.f);
  for (Plane* p : {&image.r, &image.g, &image.b}) {
    p->width = image.width, p->height = image.height;
    p->values.resize(std::size_t(image.width) * image.height);
  }
  for (int y = 0; y < image.height; ++y) {
    deinterleave(codeRow(frame, y), levels->black, levels->scale, image.width, image.r.row(y),
                 image.g.row(y), image.b.row(y));
  }
  return image;
}

}  // namespace umbrix::night

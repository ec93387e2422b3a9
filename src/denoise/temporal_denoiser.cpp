/*
 * Runs the recursive filter, one frame per process() call. process() checks the frame, lets
 * prepare() size the buffers and updates the measured noise. It then rebuilds the blend tables if
 * the noise changed, and either restarts the estimate from the frame or finds the whole-frame
 * shift and blends rows in bands on the shared queue. The two estimate buffers take turns through
 * current_: runBand reads the other one and writes current_, and process() flips them afterwards.
 * out_ keeps the last output, which findShift compares the next frame against.
 */
#include "denoise/temporal_denoiser.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/base/dispatch.h"

namespace umbrix::denoise {

namespace {

// Thresholds of one brightness code for a sample whose noise is `sigma` codes.
void setThresholds(BlendTable& t, int code, double sigma, const DenoiserSettings& s) {
  // The difference to the estimate carries the estimate's own (smaller) noise too.
  const double difference = std::max(sigma, 0.05) * 1.1;
  // Rounds to an int16 of at least 1, so the slope divisions below never divide by zero.
  auto fit = [](double v) { return std::int16_t(std::clamp(std::lround(v), 1L, 32767L)); };
  // A five-sample sum of differences in Q4: its noise grows with the root of five.
  const double box = difference * std::sqrt(5.0) * 16;
  t.boxThreshold[code] = fit(s.boxOnset * box);
  t.boxSpan[code] = fit(s.boxRamp * box);
  // Slope times span stays at or under 32767, so the ramp, whose excess is capped at the span,
  // reaches about full Q15 weight without overflow. The box sums Q6 differences shifted right by
  // 2, which is 16 per code. With the default settings and sigma 2, the box unit is 78.7, the
  // threshold 157, the span 157 and the slope 208.
  t.boxSlope[code] = std::int16_t(32767 / t.boxSpan[code]);
  // With sigma 2 the Q6 pixel unit is 140.8, giving a threshold of 422, a span of 282 and a slope
  // of 116.
  const double pixel = difference * 64;
  t.pixelThreshold[code] = fit(s.pixelOnset * pixel);
  t.pixelSpan[code] = fit(s.pixelRamp * pixel);
  t.pixelSlope[code] = std::int16_t(32767 / t.pixelSpan[code]);
}

}  // namespace

// The context the shared queue hands to every runBand call: the denoiser, the frame, the band
// count and the floor weight in Q15.
struct TemporalDenoiser::Job {
  TemporalDenoiser* self;
  const platform::MediaPixelBuffer* frame;
  int bands;
  std::int16_t floor;
};

TemporalDenoiser::TemporalDenoiser(DenoiserSettings settings) : settings_(settings) {}

unsigned TemporalDenoiser::threadCount() const {
  return threadLimit_ ? threadLimit_ : platform::threadLimitFromEnvironment();
}

void TemporalDenoiser::prepare(const platform::MediaPixelBuffer& frame) {
  // Buffers are kept while the size and format hold. A failed allocation leaves out_ null, so the
  // next frame tries again.
  if (out_ && frame.width() == width_ && frame.height() == height_ && frame.format() == format_) {
    return;
  }
  width_ = frame.width();
  height_ = frame.height();
  format_ = frame.format();
  chromaCount_ = 2 * frame.widthOfPlane(1);
  chromaHeight_ = frame.heightOfPlane(1);
  for (int i = 0; i < 2; ++i) {
    luma_[i].assign(std::size_t(width_) * std::size_t(height_), 0);
    chroma_[i].assign(std::size_t(chromaCount_) * std::size_t(chromaHeight_), 0);
  }
  // One row of differences per possible band, wide enough for luma or for interleaved chroma, so
  // bands running together each use their own slice.
  differences_.assign(std::size_t(kMaxBands) * std::size_t(std::max(width_, chromaCount_)), 0);
  out_ = platform::MediaPixelBuffer::make(width_, height_, format_);
  // The new estimates hold zeros rather than a picture, so the next frame restarts.
  restart_ = true;
}

void TemporalDenoiser::buildTables(const std::optional<platform::NoiseModel>& noise,
                                   bool fullRange) {
  // Video range spans 219 codes where full range spans 255: the same light, fewer codes.
  const double codes = fullRange ? 1.0 : 219.0 / 255.0;
  // Without a model, the measured sigma serves every code. With a model, a video-range code is
  // mapped to full range to read the model, and the sigma is scaled back; code 128 reads the model
  // at about 130.4.
  auto sigmaAt = [&](int code) {
    if (!noise) return measuredSigma_;
    const double full = fullRange ? code : (code - 16) / codes;
    return noise->encodedSigma(std::clamp(full, 0.0, 255.0)) * codes;
  };
  midGreySigma_ = sigmaAt(128);
  // The tables are rebuilt only when the range, the model's two electron counts or the measured
  // sigma change. tableSigma_ starting at -1 and tableNoise_ starting empty force the first build.
  const bool same =
      fullRange == tableFullRange_ &&
      (noise ? tableNoise_ && tableNoise_->fullScaleElectrons == noise->fullScaleElectrons &&
                   tableNoise_->readNoiseElectrons == noise->readNoiseElectrons
             : !tableNoise_ && tableSigma_ == measuredSigma_);
  if (same) return;
  for (int code = 0; code < 256; ++code) {
    const double sigma = sigmaAt(code);
    setThresholds(lumaTable_, code, sigma, settings_);
    // Chroma tables are indexed by the luma code at the same place, but use the sigma scaled by
    // chromaNoise.
    setThresholds(chromaTable_, code, sigma * settings_.chromaNoise, settings_);
  }
  tableNoise_ = noise;
  tableSigma_ = measuredSigma_;
  tableFullRange_ = fullRange;
}

double TemporalDenoiser::measureNoise(const platform::MediaPixelBuffer& frame) {
  if (!frame.isPlanar() || frame.width() < 8 || frame.height() < 8) return 0;
  const int w = frame.width(), h = frame.height();
  const std::uint8_t* base = frame.baseAddressOfPlane(0);
  const std::size_t stride = frame.bytesPerRowOfPlane(0);
  // The Laplacian-like mask below cancels any plane and leaves 36 times the noise's variance;
  // the mean of its magnitude is sqrt(2 / pi) times its standard deviation.
  double sum = 0;
  long count = 0;
  // Samples every 16th row and every other column, skipping the border: a 1920x1080 frame gives 68
  // rows of 959 samples.
  for (int y = 1; y + 1 < h; y += 16) {
    const std::uint8_t* a = base + std::size_t(y - 1) * stride;
    const std::uint8_t* b = a + stride;
    const std::uint8_t* c = b + stride;
    for (int x = 1; x + 1 < w; x += 2) {
      const int v = a[x - 1] - 2 * a[x] + a[x + 1] - 2 * b[x - 1] + 4 * b[x] - 2 * b[x + 1] +
                    c[x - 1] - 2 * c[x] + c[x + 1];
      sum += std::abs(v);
      ++count;
    }
  }
  return count ? sum / double(count) * std::sqrt(M_PI / 2) / 6 : 0;
}

void TemporalDenoiser::findShift(const platform::MediaPixelBuffer& frame) {
  shiftX_ = shiftY_ = 0;
  // Rounded down to even, so a shift keeps Cb and Cr aligned in the interleaved chroma.
  const int reach = settings_.searchReach & ~1;
  // There is no search when the reach is zero or the frame is under eight reaches on a side; the
  // shift then stays zero.
  if (reach <= 0 || width_ < 8 * reach || height_ < 8 * reach) return;
  const std::uint8_t* in = frame.baseAddressOfPlane(0);
  const std::size_t inStride = frame.bytesPerRowOfPlane(0);
  const std::uint8_t* before = out_->baseAddressOfPlane(0);
  const std::size_t beforeStride = out_->bytesPerRowOfPlane(0);
  // The compared columns, and the rows (every 8th), leave reach samples clear at each edge, so
  // every candidate offset reads inside both planes.
  const int count = width_ - 2 * reach;
  auto sadAt = [&](int dx, int dy) {
    std::uint64_t sum = 0;
    for (int y = reach; y < height_ - reach; y += 8) {
      sum +=
          sumOfAbsoluteDifferences(in + std::size_t(y) * inStride + reach,
                                   before + std::size_t(y + dy) * beforeStride + reach + dx, count);
    }
    return sum;
  };
  const std::uint64_t still = sadAt(0, 0);
  std::uint64_t best = still;
  // Only even steps are tried: a reach of 4 tries 24 offsets besides standing still. On a tie, the
  // first offset found is kept.
  for (int dy = -reach; dy <= reach; dy += 2) {
    for (int dx = -reach; dx <= reach; dx += 2) {
      if (dx == 0 && dy == 0) continue;
      const std::uint64_t sad = sadAt(dx, dy);
      if (sad < best) best = sad, shiftX_ = dx, shiftY_ = dy;
    }
  }
  // Noise alone makes every candidate about as good: stay put unless one is clearly better.
  if (double(best) > 0.98 * double(still)) shiftX_ = shiftY_ = 0;
}

void TemporalDenoiser::restart(const platform::MediaPixelBuffer& frame) {
  // The frame is written into estimate 0. process() sets current_ to 0 before this and to 1 after,
  // so the next frame reads it as the estimate before.
  std::int16_t* luma = luma_[current_].data();
  std::int16_t* chroma = chroma_[current_].data();
  for (int y = 0; y < height_; ++y) {
    const std::uint8_t* row =
        frame.baseAddressOfPlane(0) + std::size_t(y) * frame.bytesPerRowOfPlane(0);
    restartRow(row, width_, luma + std::size_t(y) * width_);
    std::memcpy(out_->baseAddressOfPlane(0) + std::size_t(y) * out_->bytesPerRowOfPlane(0), row,
                std::size_t(width_));
  }
  for (int y = 0; y < chromaHeight_; ++y) {
    const std::uint8_t* row =
        frame.baseAddressOfPlane(1) + std::size_t(y) * frame.bytesPerRowOfPlane(1);
    restartRow(row, chromaCount_, chroma + std::size_t(y) * chromaCount_);
    std::memcpy(out_->baseAddressOfPlane(1) + std::size_t(y) * out_->bytesPerRowOfPlane(1), row,
                std::size_t(chromaCount_));
  }
  restart_ = false;
  framesSinceRestart_ = 1;
  shiftX_ = shiftY_ = 0;
}

void TemporalDenoiser::runBand(void* context, int band) {
  const Job& job = *static_cast<const Job*>(context);
  TemporalDenoiser& self = *job.self;
  const platform::MediaPixelBuffer& frame = *job.frame;
  const int before = 1 - self.current_;
  const int sx = self.shiftX_, sy = self.shiftY_;
  std::size_t moving = 0;
  RowArgs args;
  args.floor = job.floor;
  args.brightnessCount = self.width_;
  args.differences = self.differences_.data() +
                     std::size_t(band) * std::size_t(std::max(self.width_, self.chromaCount_));
  const std::uint8_t* lumaIn = frame.baseAddressOfPlane(0);
  const std::size_t lumaStride = frame.bytesPerRowOfPlane(0);
  // Luma rows of the band, then the chroma rows beside them.
  const int y0 = int(std::int64_t(self.height_) * band / job.bands);
  const int y1 = int(std::int64_t(self.height_) * (band + 1) / job.bands);
  args.table = &self.lumaTable_;
  args.count = self.width_;
  args.step = 1;
  // These are the columns x whose shifted estimate x + sx lies in the row; sx = 2 on 1920 columns
  // gives [0, 1918). Outside that range, blendRow uses the nearest readable sample.
  args.estimateFirst = std::max(0, -sx);
  args.estimateEnd = std::min(self.width_, self.width_ - sx);
  for (int y = y0; y < y1; ++y) {
    const int from = std::clamp(y + sy, 0, self.height_ - 1);
    args.in = lumaIn + std::size_t(y) * lumaStride;
    args.brightness = args.in;
    args.estimate = self.luma_[before].data() + std::size_t(from) * self.width_ + sx;
    args.estimateOut = self.luma_[self.current_].data() + std::size_t(y) * self.width_;
    args.out = self.out_->baseAddressOfPlane(0) + std::size_t(y) * self.out_->bytesPerRowOfPlane(0);
    moving += blendRow(args);
  }
  const int c0 = int(std::int64_t(self.chromaHeight_) * band / job.bands);
  const int c1 = int(std::int64_t(self.chromaHeight_) * (band + 1) / job.bands);
  args.table = &self.chromaTable_;
  args.count = self.chromaCount_;
  // Chroma bytes alternate Cb and Cr, so neighbours are two apart. An even pixel shift sx is sx
  // bytes of interleaved pairs, so sx is used unchanged, while rows move by sy / 2.
  args.step = 2;
  args.estimateFirst = std::max(0, -sx);
  args.estimateEnd = std::min(self.chromaCount_, self.chromaCount_ - sx);
  for (int y = c0; y < c1; ++y) {
    const int from = std::clamp(y + sy / 2, 0, self.chromaHeight_ - 1);
    args.in = frame.baseAddressOfPlane(1) + std::size_t(y) * frame.bytesPerRowOfPlane(1);
    // Chroma byte j sits over luma column j, so the luma row 2y picks each chroma sample's
    // thresholds.
    args.brightness = lumaIn + std::size_t(std::min(2 * y, self.height_ - 1)) * lumaStride;
    args.estimate = self.chroma_[before].data() + std::size_t(from) * self.chromaCount_ + sx;
    args.estimateOut = self.chroma_[self.current_].data() + std::size_t(y) * self.chromaCount_;
    args.out = self.out_->baseAddressOfPlane(1) + std::size_t(y) * self.out_->bytesPerRowOfPlane(1);
    // Chroma motion does not count toward the scene-cut test.
    blendRow(args);
  }
  // Each band writes only its own slot and its own rows; process() sums the slots once the queue
  // returns.
  self.moving_[band] = moving;
}

const platform::MediaPixelBuffer* TemporalDenoiser::process(
    const platform::MediaPixelBuffer& frame, const std::optional<platform::NoiseModel>& noise) {
  if (!frame.isPlanar() || frame.planeCount() < 2 || frame.width() < 1 || frame.height() < 1) {
    return nullptr;
  }
  prepare(frame);
  if (!out_) return nullptr;
  if (out_->attachments() != frame.attachments()) out_->attachments() = frame.attachments();
  if (!noise) {
    // A camera that does not say: its noise as measured, steadied over a few frames.
    const double measured = measureNoise(frame);
    // The first measurement is taken as it is; later ones blend in at 20%.
    measuredSigma_ = measuredSigma_ > 0 ? 0.8 * measuredSigma_ + 0.2 * measured : measured;
    // Thresholds follow in steps, so the tables are not rebuilt for every frame's wobble.
    measuredSigma_ = std::round(measuredSigma_ * 8) / 8;
  }
  buildTables(noise, frame.isFullRange());
  if (restart_) {
    // The first frame after a restart is copied into out_ unfiltered.
    current_ = 0;
    restart(frame);
    current_ = 1;
    return out_.get();
  }
  findShift(frame);
  // A fresh estimate averages the first frames evenly, then settles at the floor.
  const double floor = std::max(settings_.floorWeight, 1.0 / (framesSinceRestart_ + 1));
  // One band per 32 rows, between 1 and 64: 1080 rows give 33 bands and 2160 give 64. A floor of
  // 0.2 becomes 6553 in Q15.
  Job job{this, &frame, std::clamp(height_ / 32, 1, kMaxBands),
          std::int16_t(std::clamp(std::lround(floor * 32767), 0L, 32767L))};
  platform::ConcurrentQueue::shared().apply(job.bands, threadCount(), &TemporalDenoiser::runBand,
                                            &job);
  std::size_t moving = 0;
  for (int band = 0; band < job.bands; ++band) moving += moving_[band];
  current_ = 1 - current_;
  ++framesSinceRestart_;
  // Only luma samples with a weight over one half count. With cutShare 0.5, more than half of them
  // moving restarts the next frame, while this frame is still returned blended.
  if (double(moving) > settings_.cutShare * double(width_) * double(height_)) restart_ = true;
  return out_.get();
}

}  // namespace umbrix::denoise

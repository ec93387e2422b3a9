// Bursts of the simulated sensor merged, measured against its noiseless render of the reference
// frame: the gain of averaging, no ghost where something moved, a frame of another scene left out.

#include "night/burst_merger.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "platform/av/capture/capture_device.h"
#include "platform/av/capture/simulated_sensor.h"

using namespace platform;
using namespace umbrix::night;

namespace {

constexpr int kWidth = 320, kHeight = 180;
// About 75 electrons at white a frame: deep night for a phone's sensor.
const SensorExposure kExposure{1.0 / 20, 1600, false};
// The frames' spacing in the scene's time: a frame's exposure, or for the moving object a
// longer one, so that it moves well clear of where it was (at this size about 4 px a 1/20 s).
constexpr double kFrameTime = 1.0 / 20, kMovingFrameTime = 0.15;
// When the burst starts: the moving object is then well inside the picture.
constexpr double kStart = 1.5;

SimulatedSensor sensorWith(SimulationOptions options, bool noise) {
  options.noise = noise;
  options.pan = false;
  return SimulatedSensor(SimulatedCamera::defaultSensorTraits(CaptureDevicePosition::Back), 21, 1.0,
                         options);
}

BurstFrame frameOf(const SimulatedSensor& sensor, int index, SensorUp up = SensorUp::Top,
                   double frameTime = kFrameTime) {
  BurstFrame f;
  f.pixels = MediaPixelBuffer::make(kWidth, kHeight, PixelFormatType::LinearRGB16);
  sensor.render(*f.pixels, kStart + index * frameTime, kExposure, std::uint64_t(index) + 100, up);
  f.exposure = kExposure;
  f.noise = sensor.noiseModel(kExposure);
  f.index = index;
  return f;
}

// The mean squared error of `image` against `truth` over the rectangle (all of it by default).
double meanSquaredError(const MergedImage& image, const MergedImage& truth,
                        std::optional<Rect> region = std::nullopt) {
  const Rect r = region.value_or(Rect::make(0, 0, image.width, image.height));
  double sum = 0;
  long n = 0;
  for (int y = int(r.minY()); y < int(r.maxY()); ++y) {
    for (int x = int(r.minX()); x < int(r.maxX()); ++x) {
      for (auto [a, b] :
           {std::pair{&image.r, &truth.r}, {&image.g, &truth.g}, {&image.b, &truth.b}}) {
        const double d = a->at(x, y) - b->at(x, y);
        sum += d * d;
        ++n;
      }
    }
  }
  return sum / std::max(1L, n);
}

struct Burst {
  BurstMerger::Merged merged;
  MergedImage reference;  // the reference frame alone
  MergedImage truth;      // the noiseless render of the reference frame
};

// Takes `count` frames of the scene (frame `otherScene` turned upside down), merges them and
// renders the reference's ground truth.
Burst mergeBurst(SimulationOptions options, int count, int otherScene = -1,
                 double frameTime = kFrameTime) {
  const SimulatedSensor noisy = sensorWith(options, true), clean = sensorWith(options, false);
  BurstMerger merger;
  std::vector<BurstFrame> frames;
  for (int i = 0; i < count; ++i) {
    frames.push_back(
        frameOf(noisy, i, i == otherScene ? SensorUp::Bottom : SensorUp::Top, frameTime));
    EXPECT_TRUE(merger.add(frames.back()));
  }
  Burst burst;
  auto merged = merger.finish();
  EXPECT_TRUE(merged);
  burst.merged = std::move(*merged);
  const int ref = burst.merged.reference;
  burst.reference = *linearImage(*frames[std::size_t(ref)].pixels, frames[0].noise);
  burst.truth =
      *linearImage(*frameOf(clean, ref, SensorUp::Top, frameTime).pixels, frames[0].noise);
  return burst;
}

double decibels(double ratio) {
  return 10 * std::log10(ratio);
}

}  // namespace

// N frames of a still scene average their noise down by N: 10 log10(N) dB, with the hand
// shaking too, where the alignment must find each frame first.
TEST(BurstMergerTest, AStillBurstGainsTheAveragingLimit) {
  struct Case {
    int frames;
    double shake;
  };
  for (const Case c : {Case{2, 0}, Case{4, 0}, Case{8, 0}, Case{8, 2}}) {
    SCOPED_TRACE(testing::Message() << c.frames << " frames, shake " << c.shake);
    SimulationOptions options;
    options.shakePixels = c.shake;
    const Burst b = mergeBurst(options, c.frames);
    EXPECT_EQ(b.merged.merged, c.frames);
    EXPECT_TRUE(b.merged.rejected.empty());
    const double gain = decibels(meanSquaredError(b.reference, b.truth) /
                                 meanSquaredError(b.merged.image, b.truth));
    EXPECT_NEAR(gain, decibels(c.frames), 0.6);
  }
}

// The moving object: where it crossed, each frame's blocks that do not match the reference are
// left out, so the error there is no more than the reference frame's own (a plain mean smears
// the object into a ghost and is far worse).
TEST(BurstMergerTest, AMovingObjectLeavesNoGhost) {
  SimulationOptions options;
  options.movingObject = true;
  const SimulatedSensor clean = sensorWith(options, false);
  const Burst b = mergeBurst(options, 8, -1, kMovingFrameTime);
  // The region the object crossed: the union of its boxes over the burst.
  double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;
  for (int i = 0; i < 8; ++i) {
    const auto box = clean.movingObjectBox(kWidth, kHeight, SensorUp::Top,
                                           kStart + i * kMovingFrameTime, std::uint64_t(i) + 100);
    ASSERT_TRUE(box);
    x0 = std::min(x0, box->minX()), y0 = std::min(y0, box->minY());
    x1 = std::max(x1, box->maxX()), y1 = std::max(y1, box->maxY());
  }
  const Rect crossed = Rect::make(x0, y0, x1 - x0, y1 - y0);
  const double merged = meanSquaredError(b.merged.image, b.truth, crossed);
  const double alone = meanSquaredError(b.reference, b.truth, crossed);
  EXPECT_LE(merged, alone) << "merged " << merged << ", alone " << alone;
  // And away from it the burst still gains.
  EXPECT_GT(
      decibels(meanSquaredError(b.reference, b.truth) / meanSquaredError(b.merged.image, b.truth)),
      3);
}

// A frame of another scene (here the room upside down, as after a swing of the camera) matches
// the reference nowhere and is left out whole; the others are merged.
TEST(BurstMergerTest, AFrameOfAnotherSceneIsRejected) {
  const Burst b = mergeBurst({}, 6, 4);
  ASSERT_EQ(b.merged.rejected.size(), 1u);
  EXPECT_EQ(b.merged.rejected[0], 4);
  EXPECT_EQ(b.merged.merged, 5);
  EXPECT_NEAR(
      decibels(meanSquaredError(b.reference, b.truth) / meanSquaredError(b.merged.image, b.truth)),
      decibels(5), 0.6);
}

// Frames that cannot be merged are refused with a reason; the burst goes on without them.
TEST(BurstMergerTest, FramesOfAnotherFormatOrSizeAreRefused) {
  const SimulatedSensor noisy = sensorWith({}, true);
  BurstMerger merger;
  EXPECT_FALSE(merger.finish());  // nothing taken
  ASSERT_TRUE(merger.add(frameOf(noisy, 0)));
  BurstFrame encoded = frameOf(noisy, 1);
  encoded.pixels = MediaPixelBuffer::make(kWidth, kHeight, PixelFormatType::BiPlanar420FullRange);
  const auto wrongFormat = merger.add(encoded);
  ASSERT_FALSE(wrongFormat);
  EXPECT_NE(wrongFormat.error().message.find("linear"), std::string::npos);
  BurstFrame small = frameOf(noisy, 2);
  small.pixels = MediaPixelBuffer::make(64, 64, PixelFormatType::LinearRGB16);
  EXPECT_FALSE(merger.add(small));
  ASSERT_TRUE(merger.add(frameOf(noisy, 3)));
  auto merged = merger.finish();
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->merged, 2);
}

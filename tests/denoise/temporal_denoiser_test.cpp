// The temporal denoiser against frames whose noise-free picture is known: the simulated
// sensor's dark room (rendered again without noise for the truth) and small drawn scenes with
// noise of a known model. Every instruction set the processor has runs the rows.

#include "denoise/temporal_denoiser.h"

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <vector>

#include "denoise/noise_reduction.h"
#include "platform/av/capture/capture_source.h"
#include "platform/av/capture/simulated_sensor.h"

using namespace umbrix::denoise;
using platform::MediaPixelBuffer;
using platform::MediaPixelBufferPtr;
using platform::NoiseModel;
using platform::PixelFormatType;

namespace {

template <typename F>
void forEachTarget(F body) {
  const std::int64_t all = hwy::SupportedTargets();
  for (std::int64_t targets = all; targets != 0; targets &= targets - 1) {
    const std::int64_t target = targets & -targets;
    hwy::SetSupportedTargetsForTest(target);
    SCOPED_TRACE(hwy::TargetName(target));
    body();
  }
  hwy::SetSupportedTargetsForTest(0);
}

// The mean squared error of two frames' luma, over the rectangle [x0, x1) x [y0, y1).
double lumaError(const MediaPixelBuffer& a, const MediaPixelBuffer& b, int x0 = 0, int y0 = 0,
                 int x1 = -1, int y1 = -1) {
  if (x1 < 0) x1 = a.width();
  if (y1 < 0) y1 = a.height();
  double sum = 0;
  for (int y = y0; y < y1; ++y) {
    const std::uint8_t* p = a.baseAddressOfPlane(0) + y * a.bytesPerRowOfPlane(0);
    const std::uint8_t* q = b.baseAddressOfPlane(0) + y * b.bytesPerRowOfPlane(0);
    for (int x = x0; x < x1; ++x) sum += double(p[x] - q[x]) * double(p[x] - q[x]);
  }
  return sum / double(std::max(1, (x1 - x0) * (y1 - y0)));
}

std::function<double(double)> of(const NoiseModel& noise) {
  return [noise](double code) { return noise.encodedSigma(code); };
}

double decibels(double ratio) {
  return 10 * std::log10(ratio);
}

// A noise model whose read noise dominates, so a code's noise barely depends on its brightness.
NoiseModel flatNoise() {
  NoiseModel m;
  m.fullScaleElectrons = 400;
  m.readNoiseElectrons = 6;
  return m;
}

// A drawn frame: luma from `picture` (x, y) -> code, chroma grey, with noise added to the luma
// (normal deviates of `sigma` (code) codes), rounded and clipped.
MediaPixelBufferPtr drawn(int w, int h, const std::function<double(int, int)>& picture,
                          const std::function<double(double)>& sigma, std::mt19937& random) {
  auto b = MediaPixelBuffer::make(w, h, PixelFormatType::BiPlanar420FullRange);
  std::normal_distribution<double> normal;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      double v = picture(x, y);
      v += sigma(v) * normal(random);
      b->baseAddressOfPlane(0)[y * b->bytesPerRowOfPlane(0) + x] =
          std::uint8_t(std::clamp(std::lround(v), 0L, 255L));
    }
  }
  for (int y = 0; y < b->heightOfPlane(1); ++y) {
    std::fill_n(b->baseAddressOfPlane(1) + y * b->bytesPerRowOfPlane(1), 2 * b->widthOfPlane(1),
                128);
  }
  return b;
}

}  // namespace

TEST(TemporalDenoiserKernels, EveryInstructionSetBlendsLikeThePlainRows) {
  // Random rows of odd and even lengths, luma and interleaved chroma, estimates moved either
  // way: each vector build gives exactly the plain rows' samples and motion counts.
  std::mt19937 random(5);
  BlendTable table{};
  DenoiserSettings settings;
  for (int code = 0; code < 256; ++code) {
    table.boxThreshold[code] = std::int16_t(200 + code);
    table.boxSpan[code] = std::int16_t(300 + code);
    table.boxSlope[code] = std::int16_t(32767 / table.boxSpan[code]);
    table.pixelThreshold[code] = std::int16_t(600 + 2 * code);
    table.pixelSpan[code] = std::int16_t(400);
    table.pixelSlope[code] = std::int16_t(32767 / 400);
  }
  struct Case {
    int count, step, shift;
  };
  const Case cases[] = {{1, 1, 0}, {7, 1, 0},   {64, 1, 0},   {101, 1, 2},  {333, 1, -4},
                        {8, 2, 0}, {130, 2, 2}, {258, 2, -4}, {1000, 2, 4}, {517, 1, 4}};
  forEachTarget([&] {
    const int lanes = blendRowLanes();
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message()
                   << "count " << c.count << " step " << c.step << " shift " << c.shift);
      std::vector<std::uint8_t> in(c.count), brightness(c.count + 1);
      std::vector<std::int16_t> estimate(c.count);
      for (auto& v : in) v = std::uint8_t(random());
      for (auto& v : brightness) v = std::uint8_t(random());
      // Estimates near the samples, some far: both ends of the weight's ramp show.
      for (int i = 0; i < c.count; ++i) {
        const int offset = int(random() % 3 == 0 ? random() % 4000 : random() % 400) - 200;
        estimate[i] = std::int16_t(std::clamp((in[i] << 6) + offset, 0, 255 * 64));
      }
      RowArgs args;
      args.in = in.data();
      args.estimate = estimate.data() + c.shift;
      args.brightness = brightness.data();
      args.brightnessCount = int(brightness.size());
      args.count = c.count;
      args.step = c.step;
      args.estimateFirst = std::max(0, -c.shift);
      args.estimateEnd = std::min(c.count, c.count - c.shift);
      if (args.estimateEnd - args.estimateFirst < 2 * c.step) continue;
      args.table = &table;
      args.floor = 5000;
      std::vector<std::int16_t> differences(c.count);
      args.differences = differences.data();
      std::vector<std::int16_t> vectorEstimate(c.count), plainEstimate(c.count);
      std::vector<std::uint8_t> vectorOut(c.count), plainOut(c.count);
      args.estimateOut = vectorEstimate.data();
      args.out = vectorOut.data();
      const std::size_t vectorMoving = blendRow(args);
      args.estimateOut = plainEstimate.data();
      args.out = plainOut.data();
      const std::size_t plainMoving = blendRowPlain(args, lanes);
      EXPECT_EQ(vectorEstimate, plainEstimate);
      EXPECT_EQ(vectorOut, plainOut);
      EXPECT_EQ(vectorMoving, plainMoving);
    }
    std::vector<std::uint8_t> a(777), b(777);
    std::uint64_t sad = 0;
    for (int i = 0; i < 777; ++i) {
      a[i] = std::uint8_t(random()), b[i] = std::uint8_t(random());
      sad += std::uint64_t(std::abs(a[i] - b[i]));
    }
    EXPECT_EQ(sumOfAbsoluteDifferences(a.data(), b.data(), 777), sad);
  });
}

TEST(TemporalDenoiser, StillDarkRoomConvergesTowardsItsNoiseFreeRender) {
  // The sensor's room at ISO 1600 with about 64 electrons at white, the view at rest: after
  // twenty frames the noise's power is down by about what the floor weight promises for a still
  // picture (floor / (2 - floor)), less what clipping at black and the odd sample taken for
  // motion cost.
  platform::SensorTraits traits;
  traits.maxISO = 1600;
  platform::SimulationOptions noisy, clean;
  noisy.pan = clean.pan = false;
  clean.noise = false;
  const double duration = 1.0 / 30;
  const double light = 64 / (traits.photonFlux * duration);
  platform::SimulatedSensor sensor(traits, 9, light, noisy), truth(traits, 9, light, clean);
  platform::SensorExposure exposure;
  exposure.duration = duration;
  exposure.iso = 1600;
  const double expected = -decibels(0.2 / 1.8);
  forEachTarget([&] {
    TemporalDenoiser denoiser;
    auto frame = MediaPixelBuffer::make(320, 180, PixelFormatType::BiPlanar420FullRange);
    auto clear = MediaPixelBuffer::make(320, 180, PixelFormatType::BiPlanar420FullRange);
    double before = 0, after = 0;
    for (int i = 0; i < 24; ++i) {
      sensor.render(*frame, 0, exposure, std::uint64_t(i));
      truth.render(*clear, 0, exposure, std::uint64_t(i));
      const MediaPixelBuffer* out = denoiser.process(*frame, sensor.noiseModel(exposure));
      ASSERT_NE(out, nullptr);
      if (i >= 20) {
        before += lumaError(*frame, *clear);
        after += lumaError(*out, *clear);
      }
    }
    const double gain = decibels(before / after);
    EXPECT_GT(gain, expected - 2.5) << "gain " << gain << " dB";
    EXPECT_LT(gain, expected + 1.0) << "gain " << gain << " dB";
  });
}

TEST(TemporalDenoiser, MovingEdgeLeavesNoTrail) {
  // A bright bar on a dark ground, moving right by 6 pixels a frame after ten still frames:
  // in every row the filtered frame's edges lie within a pixel of the true ones, and nothing of
  // the bar stays where it was. The noise is mild, so that a sample beyond the middle level is
  // a trail, not an outlier of the frames just taken as they are.
  NoiseModel noise;
  noise.fullScaleElectrons = 2000;
  noise.readNoiseElectrons = 4;
  forEachTarget([&] {
    std::mt19937 random(3);
    TemporalDenoiser denoiser;
    const int w = 160, h = 48;
    for (int i = 0; i < 22; ++i) {
      const int left = 40 + std::max(0, i - 10) * 6, right = left + 24;
      auto picture = [&](int x, int) { return x >= left && x < right ? 180.0 : 50.0; };
      auto frame = drawn(w, h, picture, of(noise), random);
      const MediaPixelBuffer* out = denoiser.process(*frame, noise);
      ASSERT_NE(out, nullptr);
      if (i < 12) continue;
      int wrong = 0;
      for (int y = 4; y < h - 4; ++y) {
        const std::uint8_t* row = out->baseAddressOfPlane(0) + y * out->bytesPerRowOfPlane(0);
        for (int x = 0; x < w; ++x) {
          // Beyond a pixel from an edge, a sample must be nearer its own side's level.
          if (std::abs(x - left) <= 1 || std::abs(x - right) <= 1) continue;
          const bool bar = x >= left && x < right;
          if ((row[x] > 115) != bar) ++wrong;
        }
      }
      EXPECT_EQ(wrong, 0) << "frame " << i;
    }
  });
}

TEST(TemporalDenoiser, SceneCutIsCleanWithinTwoFrames) {
  // Twenty frames of one textured scene, then another: from the cut's second frame on, the
  // filtered frame's error holds nothing of the old scene (its regression on the difference of
  // the two scenes is about zero), however alike the scenes are in places.
  const NoiseModel noise = flatNoise();
  std::mt19937 random(11);
  const int w = 128, h = 64;
  std::vector<double> a(w * h), b(w * h);
  std::uniform_real_distribution<double> level(40, 200), near(-8, 8);
  for (int i = 0; i < w * h; ++i) {
    a[i] = level(random);
    // Half the new scene is close to the old one: a blend there would pass for noise.
    b[i] = (i / 7) % 2 ? a[i] + near(random) : level(random);
  }
  TemporalDenoiser denoiser;
  for (int i = 0; i < 24; ++i) {
    const std::vector<double>& scene = i < 20 ? a : b;
    auto frame = drawn(
        w, h, [&](int x, int y) { return scene[y * w + x]; }, of(noise), random);
    const MediaPixelBuffer* out = denoiser.process(*frame, noise);
    ASSERT_NE(out, nullptr);
    if (i < 21) continue;
    double covariance = 0, variance = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const double error =
            out->baseAddressOfPlane(0)[y * out->bytesPerRowOfPlane(0) + x] - b[y * w + x];
        const double ghost = a[y * w + x] - b[y * w + x];
        covariance += error * ghost;
        variance += ghost * ghost;
      }
    }
    EXPECT_LT(std::fabs(covariance / variance), 0.02) << "frame " << i - 20 << " after the cut";
  }
}

TEST(TemporalDenoiser, MeasuresTheNoiseOfACameraThatDoesNotTellIt) {
  // A smooth picture with noise of a known strength: the measure finds it within a tenth.
  std::mt19937 random(2);
  for (double sigma : {1.5, 4.0, 10.0}) {
    auto frame = drawn(
        320, 180, [](int x, int y) { return 60 + 0.3 * x + 0.2 * y; },
        [sigma](double) { return sigma; }, random);
    EXPECT_NEAR(TemporalDenoiser::measureNoise(*frame), sigma, 0.1 * sigma) << sigma;
  }
}

TEST(NoiseReduction, RunsInTheDarkOrAtHighGainAndLeavesGoodLightUntouched) {
  // The sensor's noise at ISO 100 (good light) and ISO 1600 (the dark), a camera that says
  // nothing, and the user's choice: each frame either comes back as it is (the same buffer,
  // not a copy) or denoised.
  platform::SensorTraits traits;
  NoiseModel good, dark;
  good.fullScaleElectrons = traits.fullScaleAt100;
  dark.fullScaleElectrons = traits.fullScaleAt100 / 16;
  good.readNoiseElectrons = dark.readNoiseElectrons = traits.readNoise;
  struct Row {
    const char* what;
    NoiseReductionMode mode;
    bool highGain;
    std::optional<NoiseModel> noise;
    double measuredSigma;  // the drawn frames' noise
    bool denoised;
  };
  const Row rows[] = {
      {"good light", NoiseReductionMode::Auto, false, good, 0.5, false},
      {"the dark", NoiseReductionMode::Auto, false, dark, 8, true},
      {"high gain in good light", NoiseReductionMode::Auto, true, good, 0.5, true},
      {"off in the dark", NoiseReductionMode::Off, true, dark, 8, false},
      {"a quiet camera that does not say", NoiseReductionMode::Auto, false, std::nullopt, 1, false},
      {"a noisy camera that does not say", NoiseReductionMode::Auto, false, std::nullopt, 8, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::mt19937 random(4);
    NoiseReduction stage;
    stage.setMode(row.mode);
    stage.setHighGain(row.highGain);
    for (int i = 0; i < 3; ++i) {
      auto frame = drawn(
          64, 32, [](int x, int) { return 40.0 + 2 * x; },
          [&](double) { return row.measuredSigma; }, random);
      const MediaPixelBuffer& out = stage.apply(*frame, row.noise);
      EXPECT_EQ(&out != frame.get(), row.denoised);
      EXPECT_EQ(stage.active(), row.denoised);
    }
  }
}

TEST(NoiseReduction, FramesCarryTheirNoiseModelToTheCamera) {
  // The capture session writes a frame's noise model into its sample's attachments and the
  // camera reads it back; anything that does not read as a model is no model.
  NoiseModel noise;
  noise.fullScaleElectrons = 250;
  noise.readNoiseElectrons = 3;
  platform::Attachments attachments;
  platform::attachNoise(attachments, noise);
  const auto back = platform::attachedNoise(attachments);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->fullScaleElectrons, 250);
  EXPECT_EQ(back->readNoiseElectrons, 3);
  for (auto [full, read] : {std::pair{"abc", "3"}, std::pair{"0", "3"}, std::pair{"250", "-1"},
                            std::pair{"250", ""}, std::pair{"nan", "3"}, std::pair{"inf", "3"}}) {
    platform::Attachments bad{{platform::kFrameNoiseFullScaleKey, full},
                              {platform::kFrameNoiseReadKey, read}};
    EXPECT_FALSE(platform::attachedNoise(bad)) << full << " " << read;
  }
  EXPECT_FALSE(platform::attachedNoise({}));
}

TEST(NoiseReduction, CutsAFrameDownToTheConvertedSizeByTheNearestSamples) {
  // A 4K sensor's frame shown in a small view: the stage works at the view's size, picking the
  // sample nearest each small pixel's centre as the conversion does, and the first frame of an
  // estimate is that frame as it is.
  std::mt19937 random(1);
  NoiseReduction stage;
  stage.setHighGain(true);
  const int w = 90, h = 40;
  auto frame = drawn(
      w, h, [](int x, int y) { return double(x + 2 * y); }, [](double) { return 0.0; }, random);
  for (int y = 0; y < frame->heightOfPlane(1); ++y) {
    for (int x = 0; x < frame->widthOfPlane(1); ++x) {
      frame->baseAddressOfPlane(1)[y * frame->bytesPerRowOfPlane(1) + 2 * x] = std::uint8_t(x);
      frame->baseAddressOfPlane(1)[y * frame->bytesPerRowOfPlane(1) + 2 * x + 1] =
          std::uint8_t(100 + y);
    }
  }
  const MediaPixelBuffer& out = stage.apply(*frame, flatNoise(), platform::Size{36, 16});
  ASSERT_EQ(out.width(), 36);
  ASSERT_EQ(out.height(), 16);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 36; ++x) {
      const int sx = (2 * x + 1) * w / 72, sy = (2 * y + 1) * h / 32;
      EXPECT_EQ(out.baseAddressOfPlane(0)[y * out.bytesPerRowOfPlane(0) + x], sx + 2 * sy);
    }
  }
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 18; ++x) {
      const std::uint8_t* pair = out.baseAddressOfPlane(1) + y * out.bytesPerRowOfPlane(1) + 2 * x;
      // The mean of the chroma under the four pixels' picks.
      const int left = (4 * x + 1) * w / 72 / 2, right = (4 * x + 3) * w / 72 / 2;
      const int top = (4 * y + 1) * h / 32 / 2, bottom = (4 * y + 3) * h / 32 / 2;
      EXPECT_EQ(pair[0], (2 * left + 2 * right + 2) / 4);
      EXPECT_EQ(pair[1], 100 + (2 * top + 2 * bottom + 2) / 4);
    }
  }
  // A size that is not smaller, or odd, leaves the frame at its own size.
  EXPECT_EQ(stage.apply(*frame, flatNoise(), platform::Size{90, 40}).width(), 90);
  EXPECT_EQ(stage.apply(*frame, flatNoise(), platform::Size{35, 16}).width(), 90);
}

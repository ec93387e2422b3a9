#include "platform/av/capture/simulated_sensor.h"

#include <gtest/gtest.h>

#include <cstring>

#include "capture_test_support.h"
#include "platform/av/capture/capture_device.h"

using namespace platform;
using capturetest::lumaStats;
using capturetest::noiseBetween;

namespace {

SimulatedSensor& backSensor() {
  return *CaptureDevice::devicesWithMediaType(MediaType::Video).front()->sensor();
}

MediaPixelBufferPtr renderFrame(SimulatedSensor& sensor, SensorExposure e, std::uint64_t index,
                                PixelFormatType format = PixelFormatType::BiPlanar420FullRange,
                                int w = 320, int h = 180, double t = 0) {
  auto b = MediaPixelBuffer::make(w, h, format);
  sensor.render(*b, t, e, index);
  return b;
}

bool samePixels(const MediaPixelBuffer& a, const MediaPixelBuffer& b) {
  for (std::size_t p = 0; p < a.planeCount(); ++p) {
    for (int y = 0; y < a.heightOfPlane(p); ++y) {
      if (std::memcmp(a.baseAddressOfPlane(p) + y * a.bytesPerRowOfPlane(p),
                      b.baseAddressOfPlane(p) + y * b.bytesPerRowOfPlane(p),
                      a.widthOfPlane(p) * (a.isPlanar() ? (p ? 2 : 1) : 4)) != 0) {
        return false;
      }
    }
  }
  return true;
}

class SimulatedSensorTest : public ::testing::Test {
 protected:
  void SetUp() override { capturetest::configureOnDemand(); }
};

TEST_F(SimulatedSensorTest, SameSeedAndFrameGiveTheSamePixelsOtherFramesOtherNoise) {
  const SensorExposure e{1.0 / 30, 800, false};
  auto a = renderFrame(backSensor(), e, 3);
  auto b = renderFrame(backSensor(), e, 3);
  auto c = renderFrame(backSensor(), e, 4);
  EXPECT_TRUE(samePixels(*a, *b));
  EXPECT_FALSE(samePixels(*a, *c));
  // A sensor made again with the same seed repeats itself.
  capturetest::configureOnDemand();
  auto again = renderFrame(backSensor(), e, 3);
  EXPECT_TRUE(samePixels(*a, *again));
  EXPECT_EQ(a->attachment(kYCbCrMatrixKey), std::optional<std::string>(kYCbCrMatrixITU_R_601_4));
}

TEST_F(SimulatedSensorTest, LongerExposureAndHigherIsoBrightenTheFrame) {
  // duration x ISO rising step by step must give rising mean luma, up to clipping.
  const SensorExposure steps[] = {{1.0 / 30, 100, false},
                                  {1.0 / 30, 800, false},
                                  {1.0 / 12, 1285, false},
                                  {0.5, 1600, false},
                                  {0.5, 1600 * 64, false}};
  double previous = -1;
  for (const auto& e : steps) {
    const double mean = lumaStats(*renderFrame(backSensor(), e, 1)).mean;
    EXPECT_GT(mean, previous + 5) << "iso " << e.iso << " time " << e.duration;
    previous = mean;
  }
  EXPECT_GT(previous, 240);  // clipped to white nearly everywhere
}

TEST_F(SimulatedSensorTest, ShortExposureHasMoreRelativeNoiseThanLongAtTheSameBrightness) {
  // Same duration x ISO product: the short exposure collects fewer photons and is noisier.
  const SensorExposure shortHighGain{1.0 / 60, 1600, false};
  const SensorExposure longLowGain{0.5, 1600.0f / 30, false};
  auto s1 = renderFrame(backSensor(), shortHighGain, 1),
       s2 = renderFrame(backSensor(), shortHighGain, 2);
  auto l1 = renderFrame(backSensor(), longLowGain, 1),
       l2 = renderFrame(backSensor(), longLowGain, 2);
  EXPECT_NEAR(lumaStats(*s1).mean, lumaStats(*l1).mean, 6);
  EXPECT_GT(noiseBetween(*s1, *s2), 2 * noiseBetween(*l1, *l2));
}

TEST_F(SimulatedSensorTest, VideoRangeKeepsLumaInsideSixteenTo235) {
  for (float iso : {25.f, 100000.f}) {
    auto b =
        renderFrame(backSensor(), {0.5, iso, false}, 1, PixelFormatType::BiPlanar420VideoRange);
    int lo = 255, hi = 0;
    for (int y = 0; y < b->height(); ++y) {
      for (int x = 0; x < b->width(); ++x) {
        const int v = b->baseAddressOfPlane(0)[y * b->bytesPerRowOfPlane(0) + x];
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
    }
    EXPECT_GE(lo, 16);
    EXPECT_LE(hi, 235);
  }
}

TEST_F(SimulatedSensorTest, SceneHasColourInChromaAndDetail) {
  auto b = renderFrame(backSensor(), {0.25, 1600, false}, 1);
  int far = 0;
  for (int y = 0; y < b->heightOfPlane(1); ++y) {
    for (int x = 0; x < b->widthOfPlane(1) * 2; ++x) {
      far += std::abs(int(b->baseAddressOfPlane(1)[y * b->bytesPerRowOfPlane(1) + x]) - 128) > 25;
    }
  }
  EXPECT_GT(far, b->widthOfPlane(1) * b->heightOfPlane(1) / 50);  // coloured objects
  // The scene moves slowly: 5 s later the frame differs, noise aside.
  auto later = renderFrame(backSensor(), {0.25, 1600, false}, 1,
                           PixelFormatType::BiPlanar420FullRange, 320, 180, 5.0);
  EXPECT_GT(noiseBetween(*b, *later),
            noiseBetween(*b, *renderFrame(backSensor(), {0.25, 1600, false}, 2)));
}

TEST_F(SimulatedSensorTest, TorchAndSceneLightBrighten) {
  const SensorExposure dark{1.0 / 30, 400, false};
  SensorExposure torch = dark;
  torch.torch = true;
  const double base = lumaStats(*renderFrame(backSensor(), dark, 1), 120, 60, 80, 60).mean;
  EXPECT_GT(lumaStats(*renderFrame(backSensor(), torch, 1), 120, 60, 80, 60).mean, base + 20);
  capturetest::configureOnDemand(8.0);
  EXPECT_GT(lumaStats(*renderFrame(backSensor(), dark, 1), 120, 60, 80, 60).mean, base + 20);
}

TEST_F(SimulatedSensorTest, AutoExposureCapsTheTimeSoADarkSceneStaysDark) {
  SimulatedSensor& sensor = backSensor();
  const SensorExposure ae = sensor.autoExposureTarget(false);
  EXPECT_LE(ae.duration, 1.0 / 30 + 1e-9);
  EXPECT_FLOAT_EQ(ae.iso, sensor.spec().maxISO);  // ran out of gain
  EXPECT_LT(sensor.linearLevel(sensor.meteredLuminance(false), ae), 0.18);
  auto dim = renderFrame(sensor, ae, 1);
  EXPECT_LT(lumaStats(*dim).mean, 100);
  // In bright light the automatic exposure reaches mid grey with a low ISO.
  capturetest::configureOnDemand(200.0);
  SimulatedSensor& lit = backSensor();
  const SensorExposure bright = lit.autoExposureTarget(false);
  EXPECT_NEAR(lit.linearLevel(lit.meteredLuminance(false), bright), 0.18, 0.01);
  EXPECT_LT(bright.iso, 400);
}

TEST_F(SimulatedSensorTest, BgraFramesAreOpaqueAndFollowTheLuma) {
  const SensorExposure e{0.25, 1600, false};
  auto planar = renderFrame(backSensor(), e, 1);
  auto bgra = renderFrame(backSensor(), e, 1, PixelFormatType::BGRA32);
  double sum = 0;
  for (int y = 0; y < bgra->height(); ++y) {
    const std::uint8_t* row = bgra->baseAddress() + y * bgra->bytesPerRow();
    for (int x = 0; x < bgra->width(); ++x) {
      ASSERT_EQ(row[4 * x + 3], 255);
      sum += 0.299 * row[4 * x + 2] + 0.587 * row[4 * x + 1] + 0.114 * row[4 * x];
    }
  }
  EXPECT_NEAR(sum / (bgra->width() * bgra->height()), lumaStats(*planar).mean, 4);
}

}  // namespace

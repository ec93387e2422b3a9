#include "platform/av/capture/simulated_sensor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "capture_test_support.h"
#include "platform/av/capture/capture_device.h"

using namespace platform;
using capturetest::lumaStats;
using capturetest::noiseBetween;

namespace {

SimulatedSensor& backSensor() {
  return capturetest::simulatedSensor(
      CaptureDevice::devicesWithMediaType(MediaType::Video).front());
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
  EXPECT_FLOAT_EQ(ae.iso, sensor.traits().maxISO);  // ran out of gain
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

// A plane of a raw frame turned the way the camera turns it for a sensor whose "up" is at
// `up`: a quarter turn to the right for Left, to the left for Right, a half turn for Bottom.
struct Plane {
  int width = 0, height = 0;
  std::vector<int> v;
  int at(int x, int y) const { return v[std::size_t(y) * width + x]; }
};

Plane upright(const MediaPixelBuffer& b, std::size_t plane, int component, SensorUp up) {
  const int step = plane ? 2 : 1;
  const int w = b.widthOfPlane(plane), h = b.heightOfPlane(plane);
  auto raw = [&](int x, int y) {
    return int(b.baseAddressOfPlane(plane)[y * b.bytesPerRowOfPlane(plane) + x * step + component]);
  };
  const bool sideways = up == SensorUp::Left || up == SensorUp::Right;
  Plane p;
  p.width = sideways ? h : w;
  p.height = sideways ? w : h;
  for (int v = 0; v < p.height; ++v) {
    for (int u = 0; u < p.width; ++u) {
      switch (up) {
        case SensorUp::Top:
          p.v.push_back(raw(u, v));
          break;
        case SensorUp::Left:
          p.v.push_back(raw(v, h - 1 - u));
          break;
        case SensorUp::Right:
          p.v.push_back(raw(w - 1 - v, u));
          break;
        case SensorUp::Bottom:
          p.v.push_back(raw(w - 1 - u, h - 1 - v));
          break;
      }
    }
  }
  return p;
}

// Means of `cell` x `cell` blocks: the picture without the noise.
Plane blocks(const Plane& p, int cell) {
  Plane out;
  out.width = p.width / cell;
  out.height = p.height / cell;
  for (int by = 0; by < out.height; ++by) {
    for (int bx = 0; bx < out.width; ++bx) {
      int sum = 0;
      for (int y = 0; y < cell; ++y)
        for (int x = 0; x < cell; ++x) sum += p.at(bx * cell + x, by * cell + y);
      out.v.push_back(sum / (cell * cell));
    }
  }
  return out;
}

double meanAbsDifference(const Plane& a, const Plane& b) {
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  if (a.v.size() != b.v.size()) return 1e9;
  double sum = 0;
  for (std::size_t i = 0; i < a.v.size(); ++i) sum += std::abs(a.v[i] - b.v[i]);
  return sum / double(a.v.size());
}

// However the device is held, the raw frame turned upright shows the room as a sensor held
// upright with the view's shape sees it, at the same moment of the pan, in luma and colour.
TEST_F(SimulatedSensorTest, EveryPoseTurnedUprightShowsTheRoomAsSeenUpright) {
  const SensorExposure e{0.25, 400, false};
  for (double t : {0.0, 7.0}) {
    auto wide = renderFrame(backSensor(), e, 1, PixelFormatType::BiPlanar420FullRange, 320, 180, t);
    auto tall = renderFrame(backSensor(), e, 1, PixelFormatType::BiPlanar420FullRange, 180, 320, t);
    for (SensorUp up : {SensorUp::Top, SensorUp::Left, SensorUp::Bottom, SensorUp::Right}) {
      SCOPED_TRACE(testing::Message() << "up " << int(up) << " at " << t << " s");
      auto raw = MediaPixelBuffer::make(320, 180, PixelFormatType::BiPlanar420FullRange);
      backSensor().render(*raw, t, e, 2, up);
      const bool sideways = up == SensorUp::Left || up == SensorUp::Right;
      const MediaPixelBuffer& reference = sideways ? *tall : *wide;
      EXPECT_LT(meanAbsDifference(blocks(upright(*raw, 0, 0, up), 10),
                                  blocks(upright(reference, 0, 0, SensorUp::Top), 10)),
                3);
      for (int c : {0, 1}) {
        EXPECT_LT(meanAbsDifference(blocks(upright(*raw, 1, c, up), 5),
                                    blocks(upright(reference, 1, c, SensorUp::Top), 5)),
                  3)
            << "chroma " << c;
      }
    }
  }
  // Odd sizes stay inside the scene at every point of the pan, in every pose.
  for (SensorUp up : {SensorUp::Top, SensorUp::Left, SensorUp::Bottom, SensorUp::Right}) {
    for (double t : {0.0, 10.0, 20.0}) {
      auto odd = MediaPixelBuffer::make(75, 41, PixelFormatType::BiPlanar420VideoRange);
      backSensor().render(*odd, t, e, 3, up);
      EXPECT_GT(lumaStats(*odd).mean, 16);
    }
  }
  // The comparison tells a frame from the same frame upside down.
  auto a = renderFrame(backSensor(), e, 1);
  EXPECT_GT(meanAbsDifference(blocks(upright(*a, 0, 0, SensorUp::Top), 10),
                              blocks(upright(*a, 0, 0, SensorUp::Bottom), 10)),
            15);
}

// A tall view gets a room laid out for it: the lamp in the top third, the red ball and the
// floor at the bottom, at both ends of the pan.
TEST_F(SimulatedSensorTest, TallViewKeepsTheRoomInThePicture) {
  const SensorExposure e{0.25, 400, false};
  for (double t : {0.0, 20.0}) {
    SCOPED_TRACE(testing::Message() << "at " << t << " s");
    auto b = renderFrame(backSensor(), e, 1, PixelFormatType::BiPlanar420FullRange, 180, 320, t);
    const Plane luma = blocks(upright(*b, 0, 0, SensorUp::Top), 6);
    const Plane cr = blocks(upright(*b, 1, 1, SensorUp::Top), 3);
    auto brightest = [](const Plane& p) {
      const auto it = std::max_element(p.v.begin(), p.v.end());
      const int i = int(it - p.v.begin());
      return std::pair{i % p.width, i / p.width};
    };
    const auto [lampX, lampY] = brightest(luma);
    EXPECT_LT(lampY, luma.height / 3);
    EXPECT_GT(lampX, 0);
    EXPECT_LT(lampX, luma.width - 1);
    const auto [ballX, ballY] = brightest(cr);
    EXPECT_GT(ballY, cr.height / 2);
    EXPECT_GT(ballX, 0);
    EXPECT_LT(ballX, cr.width - 1);
    double floorRed = 0;
    for (int x = 0; x < cr.width; ++x) floorRed += cr.at(x, cr.height - 1);
    EXPECT_GT(floorRed / cr.width, 136) << "a warm floor along the bottom";
  }
}

}  // namespace

namespace {

// Where the room's objects stand in a 640 x 360 frame with "up" at the top at scene time 0 (the
// ball's box takes in its rim, its only detail), and a point on each for the lens.
struct RoomObject {
  const char* name;
  int x0, y0, x1, y1;
  Point point;
};
const RoomObject kChart{"chart", 60, 165, 230, 278, {0.225, 0.615}};
const RoomObject kBall{"ball", 258, 273, 332, 347, {0.461, 0.86}};
const RoomObject kBooks{"books", 345, 128, 480, 195, {0.62, 0.47}};

// Edge contrast: the mean squared step between neighbouring luma pixels inside the object's box.
double edgeEnergy(const MediaPixelBuffer& b, const RoomObject& o) {
  double sum = 0;
  int n = 0;
  for (int y = o.y0; y < o.y1; ++y) {
    const std::uint8_t* row = b.baseAddressOfPlane(0) + y * b.bytesPerRowOfPlane(0);
    const std::uint8_t* below = row + b.bytesPerRowOfPlane(0);
    for (int x = o.x0; x < o.x1; ++x, ++n) {
      const double dx = double(row[x + 1]) - row[x], dy = double(below[x]) - row[x];
      sum += dx * dx + dy * dy;
    }
  }
  return sum / n;
}

// A brightly lit room and a long exposure at the lowest ISO: the noise does not hide the edges.
SimulatedSensor freshBackSensor() {
  return SimulatedSensor(SimulatedCamera::defaultSensorTraits(CaptureDevicePosition::Back), 1,
                         16.0);
}

SensorExposure focusedOn(Point point) {
  SensorExposure e{0.5, 25, false};
  e.focus = point;
  return e;
}

MediaPixelBufferPtr renderAt(const SimulatedSensor& sensor, Point focus, double time,
                             std::uint64_t index = 5) {
  auto b = MediaPixelBuffer::make(640, 360, PixelFormatType::BiPlanar420FullRange);
  sensor.render(*b, time, focusedOn(focus), index, SensorUp::Top);
  return b;
}

}  // namespace

TEST_F(SimulatedSensorTest, TheFocusedObjectIsSharpAndMovingTheFocusSwapsWhichIs) {
  // Pairs at different depths: the ball nearest, the chart in the middle of the room, the books
  // on the back wall.
  const std::pair<RoomObject, RoomObject> pairs[] = {
      {kChart, kBall}, {kChart, kBooks}, {kBall, kBooks}};
  for (const auto& [a, b] : pairs) {
    SCOPED_TRACE(std::string(a.name) + " and " + b.name);
    const auto sensor = freshBackSensor();
    EXPECT_NE(sensor.depthAt(640, 360, SensorUp::Top, 0, a.point),
              sensor.depthAt(640, 360, SensorUp::Top, 0, b.point));
    const auto onA = renderAt(sensor, a.point, 0);
    // The same frame's noise, the focus moved to the other object and settled.
    const auto onB = renderAt(sensor, b.point, 0.4);
    EXPECT_GT(edgeEnergy(*onA, a), 2 * edgeEnergy(*onB, a));
    EXPECT_GT(edgeEnergy(*onB, b), 2 * edgeEnergy(*onA, b));
  }
}

TEST_F(SimulatedSensorTest, ANewFocusIsFollowedOverAFewFramesByTheirTimesAndThenHolds) {
  // From the chart to the ball, frames 1/30 s apart, each with the same noise.
  const auto sensor = freshBackSensor();
  const double chart = sensor.depthAt(640, 360, SensorUp::Top, 0, kChart.point);
  const double ball = sensor.depthAt(640, 360, SensorUp::Top, 0, kBall.point);
  renderAt(sensor, kChart.point, 0);
  EXPECT_EQ(sensor.focusDioptres(), chart) << "the first frame is focused at once";
  std::vector<double> lens{chart};
  std::vector<double> ballEdges{edgeEnergy(*renderAt(sensor, kChart.point, 0), kBall)};
  for (int frame = 1; frame <= 12; ++frame) {
    const auto b = renderAt(sensor, kBall.point, frame / 30.0);
    lens.push_back(*sensor.focusDioptres());
    ballEdges.push_back(edgeEnergy(*b, kBall));
  }
  EXPECT_GT(lens[1], chart);
  EXPECT_LT(lens[1], ball) << "one frame is not enough to refocus";
  for (std::size_t i = 1; i < lens.size(); ++i) {
    EXPECT_GE(lens[i], lens[i - 1]) << "frame " << i;
    EXPECT_GE(ballEdges[i], ballEdges[i - 1] * 0.98) << "frame " << i;
  }
  EXPECT_EQ(lens[8], ball) << "settled within a quarter of a second";
  EXPECT_GT(ballEdges.back(), 2 * ballEdges.front());
  // Settled, the frame is the one a lens focused there all along gives.
  const auto settled = freshBackSensor();
  EXPECT_TRUE(samePixels(*renderAt(settled, kBall.point, 12 / 30.0),
                         *renderAt(sensor, kBall.point, 12 / 30.0)));
}

TEST_F(SimulatedSensorTest, TheLensMovesByTheFramesTimesNotByHowManyThereAre) {
  // The same move seen at 30 and at 60 frames a second, and a frame rendered twice (two outputs
  // of one frame, a still): the lens is where the time says.
  const auto at30 = freshBackSensor(), at60 = freshBackSensor();
  renderAt(at30, kChart.point, 0);
  renderAt(at60, kChart.point, 0);
  for (int frame = 1; frame <= 3; ++frame) renderAt(at30, kBall.point, frame / 30.0);
  for (int frame = 1; frame <= 6; ++frame) {
    renderAt(at60, kBall.point, frame / 60.0);
    renderAt(at60, kBall.point, frame / 60.0);
  }
  EXPECT_NEAR(*at30.focusDioptres(), *at60.focusDioptres(), 1e-9);
  EXPECT_LT(*at30.focusDioptres(), at30.depthAt(640, 360, SensorUp::Top, 0, kBall.point));
  // A frame a moment older than the last one (a still taken just before) leaves the lens alone.
  const double before = *at30.focusDioptres();
  renderAt(at30, kChart.point, 3 / 30.0 - 0.01);
  EXPECT_EQ(*at30.focusDioptres(), before);
}

TEST_F(SimulatedSensorTest, TheFocusPointIsAPointOfTheUprightPicture) {
  // Held in every pose, a point on the ball of the upright picture finds the ball's depth, and a
  // point on the chart the chart's.
  const auto sensor = freshBackSensor();
  const double ball = sensor.depthAt(640, 360, SensorUp::Top, 0, kBall.point);
  const double chart = sensor.depthAt(640, 360, SensorUp::Top, 0, kChart.point);
  for (const SensorUp up : {SensorUp::Bottom, SensorUp::Left, SensorUp::Right}) {
    const bool sideways = up == SensorUp::Left || up == SensorUp::Right;
    // A sideways 360 x 640 raw frame shows the same 640 x 360 upright picture.
    const int w = sideways ? 360 : 640, h = sideways ? 640 : 360;
    EXPECT_EQ(sensor.depthAt(w, h, up, 0, kBall.point), ball) << int(up);
    EXPECT_EQ(sensor.depthAt(w, h, up, 0, kChart.point), chart) << int(up);
  }
}

namespace {

// The mean of one component of the chroma plane (0 Cb, 1 Cr)...
double chromaMean(const MediaPixelBuffer& b, int c) {
  double sum = 0;
  for (int y = 0; y < b.heightOfPlane(1); ++y) {
    const std::uint8_t* row = b.baseAddressOfPlane(1) + y * b.bytesPerRowOfPlane(1);
    for (int x = 0; x < b.widthOfPlane(1); ++x) sum += row[2 * x + c];
  }
  return sum / (double(b.heightOfPlane(1)) * b.widthOfPlane(1));
}

// ...and its noise, as noiseBetween has it for luma.
double chromaNoise(const MediaPixelBuffer& a, const MediaPixelBuffer& b, int c) {
  double sum = 0, sum2 = 0;
  for (int y = 0; y < a.heightOfPlane(1); ++y) {
    const std::uint8_t* ra = a.baseAddressOfPlane(1) + y * a.bytesPerRowOfPlane(1);
    const std::uint8_t* rb = b.baseAddressOfPlane(1) + y * b.bytesPerRowOfPlane(1);
    for (int x = 0; x < a.widthOfPlane(1); ++x) {
      const double d = double(ra[2 * x + c]) - rb[2 * x + c];
      sum += d;
      sum2 += d * d;
    }
  }
  const double n = double(a.heightOfPlane(1)) * a.widthOfPlane(1), mean = sum / n;
  return std::sqrt(std::max(0.0, sum2 / n - mean * mean) / 2);
}

SimulatedSensor backSensorSeeded(double sceneLight = 1.0) {
  return SimulatedSensor(SimulatedCamera::defaultSensorTraits(CaptureDevicePosition::Back), 1,
                         sceneLight);
}

}  // namespace

// However many threads build the scene and render the frame, a frame is the same for its seed:
// in every pose, at sizes whose last rows make a short band, with the lens blurring part of the
// room and the torch on, in both ranges and in BGRA.
TEST_F(SimulatedSensorTest, AFrameIsTheSameWhateverTheThreadLimit) {
  struct Case {
    int width, height;
    SensorUp up;
    PixelFormatType format;
  };
  const Case cases[] = {{640, 360, SensorUp::Top, PixelFormatType::BiPlanar420FullRange},
                        {362, 642, SensorUp::Left, PixelFormatType::BiPlanar420FullRange},
                        {75, 41, SensorUp::Right, PixelFormatType::BiPlanar420VideoRange},
                        {322, 182, SensorUp::Bottom, PixelFormatType::BGRA32}};
  SensorExposure e{0.1, 400, true};
  e.focus = {0.46, 0.86};  // the ball: the wall and the chart blur
  for (const auto& c : cases) {
    auto render = [&](unsigned threads) {
      auto sensor = backSensorSeeded(4.0);
      sensor.setThreadLimit(threads);
      auto b = MediaPixelBuffer::make(c.width, c.height, c.format);
      sensor.render(*b, 3.0, e, 11, c.up);
      return b;
    };
    const auto one = render(1);
    for (unsigned threads : {2u, 3u, 8u}) {
      EXPECT_TRUE(samePixels(*one, *render(threads)))
          << c.width << "x" << c.height << " on " << threads << " threads";
    }
  }
}

// A frame's level and noise in luma and in both chroma components at a few exposures are the
// figures the sensor has always given (the two frames' means differ by up to 0.04 of a level).
TEST_F(SimulatedSensorTest, TheFramesLevelAndNoiseKeepTheirFigures) {
  struct Case {
    SensorExposure exposure;
    int width, height;
    SensorUp up;
    double sceneLight;
    double luma, cb, cr;                 // means of the first frame
    double lumaNoise, cbNoise, crNoise;  // between two frames
  };
  SensorExposure torch{1.0 / 30, 800, true};
  SensorExposure focused{0.5, 25, false};
  focused.focus = {0.461, 0.86};
  const Case cases[] = {
      {{1.0 / 30, 1600, false},
       640,
       360,
       SensorUp::Top,
       1,
       47.869,
       123.799,
       131.468,
       15.913,
       5.4554,
       5.1115},
      {{0.25, 400, false},
       640,
       360,
       SensorUp::Top,
       1,
       69.321,
       122.766,
       132.335,
       5.0522,
       1.6343,
       1.6619},
      {torch, 360, 640, SensorUp::Left, 1, 53.662, 123.609, 131.607, 9.3688, 3.0906, 3.0362},
      {focused, 640, 360, SensorUp::Top, 16, 98.213, 121.049, 133.816, 1.1064, 0.4454, 0.4518}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "ISO " << c.exposure.iso << ", " << c.exposure.duration
                                    << " s, torch " << c.exposure.torch);
    const auto sensor = backSensorSeeded(c.sceneLight);
    auto a = MediaPixelBuffer::make(c.width, c.height, PixelFormatType::BiPlanar420FullRange);
    auto b = MediaPixelBuffer::make(c.width, c.height, PixelFormatType::BiPlanar420FullRange);
    sensor.render(*a, 0, c.exposure, 1, c.up);
    sensor.render(*b, 0, c.exposure, 2, c.up);
    EXPECT_NEAR(lumaStats(*a).mean, c.luma, 0.3);
    EXPECT_NEAR(chromaMean(*a, 0), c.cb, 0.3);
    EXPECT_NEAR(chromaMean(*a, 1), c.cr, 0.3);
    EXPECT_NEAR(noiseBetween(*a, *b), c.lumaNoise, c.lumaNoise * 0.03);
    EXPECT_NEAR(chromaNoise(*a, *b, 0), c.cbNoise, c.cbNoise * 0.03);
    EXPECT_NEAR(chromaNoise(*a, *b, 1), c.crNoise, c.crNoise * 0.03);
  }
}

// Rows are rendered in separate strips, each with its own noise: the noise of no row repeats in
// any other (a strip seeded as another would repeat its draws a strip's height further down).
TEST_F(SimulatedSensorTest, NoRowsNoiseRepeatsInAnotherRow) {
  const auto sensor = backSensorSeeded();
  const SensorExposure e{1.0 / 30, 1600, false};
  auto a = MediaPixelBuffer::make(640, 360, PixelFormatType::BiPlanar420FullRange);
  auto b = MediaPixelBuffer::make(640, 360, PixelFormatType::BiPlanar420FullRange);
  sensor.render(*a, 0, e, 1);
  sensor.render(*b, 0, e, 2);
  // The noise alone: the difference of two frames of the same scene.
  std::vector<double> noise;
  for (int y = 0; y < 360; ++y) {
    for (int x = 0; x < 640; ++x) {
      noise.push_back(double(a->baseAddressOfPlane(0)[y * a->bytesPerRowOfPlane(0) + x]) -
                      b->baseAddressOfPlane(0)[y * b->bytesPerRowOfPlane(0) + x]);
    }
  }
  for (int offset = 1; offset <= 128; ++offset) {
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i + std::size_t(offset) * 640 < noise.size(); ++i) {
      const double p = noise[i], q = noise[i + std::size_t(offset) * 640];
      ab += p * q;
      aa += p * p;
      bb += q * q;
    }
    EXPECT_LT(std::fabs(ab / std::sqrt(aa * bb)), 0.05) << "rows " << offset << " apart";
  }
}

namespace {

SimulatedSensor measuredSensor(SimulationOptions options, double sceneLight = 1.0) {
  return SimulatedSensor(SimulatedCamera::defaultSensorTraits(CaptureDevicePosition::Back), 7,
                         sceneLight, options);
}

MediaPixelBufferPtr render(const SimulatedSensor& sensor, const SensorExposure& e,
                           std::uint64_t index, double t, int w = 320, int h = 180,
                           SensorUp up = SensorUp::Top) {
  auto b = MediaPixelBuffer::make(w, h, PixelFormatType::BiPlanar420FullRange);
  sensor.render(*b, t, e, index, up);
  return b;
}

std::uint8_t lumaAt(const MediaPixelBuffer& b, int x, int y) {
  return b.baseAddressOfPlane(0)[y * b.bytesPerRowOfPlane(0) + x];
}

// The whole-pixel shift (dx, dy) within +-reach that takes `a` onto `b` exactly (b(x, y) =
// a(x + dx, y + dy) over the inner part), if there is one.
std::optional<std::pair<int, int>> exactShift(const MediaPixelBuffer& a, const MediaPixelBuffer& b,
                                              int reach) {
  for (int dy = -reach; dy <= reach; ++dy) {
    for (int dx = -reach; dx <= reach; ++dx) {
      bool same = true;
      for (int y = reach; y < a.height() - reach && same; ++y) {
        for (int x = reach; x < a.width() - reach && same; ++x)
          same = lumaAt(b, x, y) == lumaAt(a, x + dx, y + dy);
      }
      if (same) return std::pair{dx, dy};
    }
  }
  return std::nullopt;
}

}  // namespace

// Without noise a frame is its noisy twin's ground truth: the same scene, pose and lens, and the
// difference between the two is what the noise model says, code by code.
TEST_F(SimulatedSensorTest, TheNoiselessFrameIsTheGroundTruthAndTheNoiseModelPredictsTheNoise) {
  SimulationOptions quiet;
  quiet.noise = false;
  const auto noisy = measuredSensor({}, 0.5), clean = measuredSensor(quiet, 0.5);
  const SensorExposure e{1.0 / 10, 1600, false};
  const auto truth = render(clean, e, 1, 0.5, 640, 360);
  EXPECT_TRUE(samePixels(*truth, *render(clean, e, 2, 0.5, 640, 360)));  // no noise to vary
  // The noise's spread by the true code, in bins of 16 codes, over a few frames.
  std::vector<double> sum(16), sum2(16), count(16);
  for (std::uint64_t i = 1; i <= 4; ++i) {
    const auto frame = render(noisy, e, i, 0.5, 640, 360);
    for (int y = 0; y < 360; ++y) {
      for (int x = 0; x < 640; ++x) {
        const int t = lumaAt(*truth, x, y);
        if (t < 8 || t > 247) continue;  // clipped noise is not the model's
        const double d = double(lumaAt(*frame, x, y)) - t;
        sum[t / 16] += d, sum2[t / 16] += d * d, ++count[t / 16];
      }
    }
  }
  const NoiseModel model = noisy.noiseModel(e);
  int binsChecked = 0;
  for (int bin = 0; bin < 16; ++bin) {
    if (count[bin] < 2000) continue;
    const double mean = sum[bin] / count[bin];
    const double spread = std::sqrt(sum2[bin] / count[bin] - mean * mean);
    const double expected = model.encodedSigma(bin * 16 + 8);
    SCOPED_TRACE(testing::Message() << "codes " << bin * 16 << "-" << bin * 16 + 15);
    EXPECT_NEAR(spread, expected, expected * 0.2);
    EXPECT_LT(std::fabs(mean), 0.25 * expected + 0.5);  // noise around the truth, not beside it
    ++binsChecked;
  }
  EXPECT_GE(binsChecked, 3);
}

// Each option changes only what it names: still, the view stays put; shaken, frames differ by a
// whole shift of a few pixels and the same frame renders again the same; the moving object
// changes its box and nothing else, and crosses at about 24 px a frame at 1080p.
TEST_F(SimulatedSensorTest, StillShakenAndMovingScenesChangeOnlyWhatTheyName) {
  const SensorExposure e{1.0 / 30, 400, false};
  SimulationOptions still;
  still.noise = false, still.pan = false;
  {
    const auto sensor = measuredSensor(still);
    EXPECT_TRUE(samePixels(*render(sensor, e, 1, 1.0), *render(sensor, e, 2, 9.0)));
    SimulationOptions panning = still;
    panning.pan = true;
    const auto moving = measuredSensor(panning);
    EXPECT_FALSE(samePixels(*render(moving, e, 1, 1.0), *render(moving, e, 2, 9.0)));
  }
  {
    SimulationOptions shaken = still;
    shaken.shakePixels = 2;
    const auto sensor = measuredSensor(shaken);
    double travelled = 0;
    int moves = 0;
    auto previous = render(sensor, e, 10, 0);
    for (std::uint64_t i = 11; i <= 30; ++i) {
      const auto frame = render(sensor, e, i, 0);
      const auto shift = exactShift(*previous, *frame, 8);
      ASSERT_TRUE(shift) << "frame " << i;
      EXPECT_EQ(shift->first % 2, 0);
      EXPECT_EQ(shift->second % 2, 0);
      travelled += std::hypot(shift->first, shift->second);
      moves += shift->first || shift->second;
      previous = frame;
    }
    EXPECT_GE(moves, 10);
    EXPECT_NEAR(travelled / 20, 2.0, 1.2);
    EXPECT_TRUE(samePixels(*render(sensor, e, 17, 0), *render(sensor, e, 17, 0)));
  }
  for (const SensorUp up : {SensorUp::Top, SensorUp::Left}) {
    SCOPED_TRACE(testing::Message() << "up " << int(up));
    SimulationOptions withObject = still;
    withObject.movingObject = true;
    const auto plain = measuredSensor(still), sensor = measuredSensor(withObject);
    const bool sideways = up == SensorUp::Left;
    const int w = sideways ? 1080 : 1920, h = sideways ? 1920 : 1080;
    const double t = 1.0;
    const auto box = sensor.movingObjectBox(w, h, up, t, 1);
    ASSERT_TRUE(box);
    const auto with = render(sensor, e, 1, t, w, h, up), without = render(plain, e, 1, t, w, h, up);
    int changedInside = 0, changedOutside = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const bool inside = x >= box->origin.x && x < box->origin.x + box->size.width &&
                            y >= box->origin.y && y < box->origin.y + box->size.height;
        const bool changed = lumaAt(*with, x, y) != lumaAt(*without, x, y);
        (inside ? changedInside : changedOutside) += changed;
      }
    }
    EXPECT_EQ(changedOutside, 0);
    EXPECT_GT(changedInside, box->size.width * box->size.height / 2);
    // About a fifth of the picture's height across, moving 24 px a frame along the upright
    // horizontal.
    const double side = sideways ? box->size.width : box->size.height;
    EXPECT_NEAR(side, 0.2 * 1080, 4);
    const auto next = sensor.movingObjectBox(w, h, up, t + 1.0 / 30, 2);
    ASSERT_TRUE(next);
    const double step = sideways ? box->origin.y - next->origin.y : next->origin.x - box->origin.x;
    EXPECT_NEAR(step, 24, 1.5);
  }
  EXPECT_FALSE(measuredSensor(still).movingObjectBox(1920, 1080, SensorUp::Top, 1.0, 1));
}

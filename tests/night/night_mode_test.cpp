// Night mode's plan for a burst and the photo it composes from the simulated camera: the frame
// count by light and motion within its bounds, the metadata, and a cancelled burst giving
// nothing.

#include "night/night_mode.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/av/capture/capture_device.h"
#include "platform/av/capture/simulated_source.h"

using namespace platform;
using namespace umbrix::night;

TEST(NightModeTest, TheBurstStaysWithinFourToFifteenFramesAndFourSeconds) {
  struct Case {
    double duration;
    std::optional<int> forced;
    int maxFrames;
    double frameSeconds;
  };
  for (const Case c : {Case{1.0 / 30, {}, 15, 1.0 / 30}, Case{0.5, {}, 8, 0.5},
                       Case{2.0, {}, 4, 1.0}, Case{0.5, 10, 10, 0.4}, Case{0.1, 2, 2, 0.1}}) {
    SCOPED_TRACE(testing::Message() << c.duration << " s, forced " << c.forced.value_or(0));
    const BurstPlan plan = planBurst({c.duration, 400, false}, 1600, c.forced);
    EXPECT_EQ(plan.maxFrames, c.maxFrames);
    EXPECT_NEAR(plan.exposure.duration, c.frameSeconds, 1e-9);
    EXPECT_LE(plan.maxFrames * std::max(1.0 / 30, plan.exposure.duration), kMaxBurstSeconds + 1e-9);
    // A shortened frame keeps the brightness: by the ISO, then by the merge's gain.
    EXPECT_NEAR(plan.exposure.duration * plan.exposure.iso * plan.gain, c.duration * 400, 1e-6);
  }
  // Darker takes more frames, motion fewer, always within bounds.
  EXPECT_EQ(framesFor(0.18, 0, 15), kMinFrames);
  EXPECT_EQ(framesFor(0.18 / 64, 0, 15), kMaxFrames);
  EXPECT_EQ(framesFor(0.18 / 64, 0, 8), 8);
  EXPECT_LT(framesFor(0.18 / 64, 12, 15), framesFor(0.18 / 64, 0, 15));
  EXPECT_GE(framesFor(0.18 / 64, 100, 15), kMinFrames);
  EXPECT_GT(framesFor(0.01, 0, 15), framesFor(0.05, 0, 15));
}

namespace {

struct Camera {
  std::shared_ptr<SimulatedSensor> sensor = std::make_shared<SimulatedSensor>(
      SimulatedCamera::defaultSensorTraits(CaptureDevicePosition::Back), 3, 0.05);
  SimulatedVideoSource source{sensor, CaptureDevicePosition::Back,
                              std::make_shared<ManualFrameScheduler>()};
  StillRequest request() const {
    StillRequest r;
    r.width = 192, r.height = 108;
    r.settings.exposure = {0.25, 1600, false};
    return r;
  }
};

}  // namespace

TEST(NightModeTest, AComposedPhotoSaysHowManyFramesAndHowLongInAll) {
  Camera camera;
  NightSettings settings;
  settings.frames = 6;
  int lastProgress = 0, planned = 0;
  settings.progress = [&](int taken, int of) { lastProgress = taken, planned = of; };
  NightComposer composer(settings);
  std::atomic<bool> cancelled{false};
  auto photo = composer.compose(camera.source, camera.request(), cancelled);
  ASSERT_TRUE(photo) << photo.error().message;
  EXPECT_EQ(photo->pixels->format(), PixelFormatType::BiPlanar420FullRange);
  EXPECT_EQ(photo->pixels->width(), 192);
  EXPECT_EQ(photo->attachments[kFrameCountKey], "6");
  EXPECT_EQ(photo->attachments[kTotalExposureKey], "1.500000");
  EXPECT_EQ(lastProgress, 6);
  EXPECT_EQ(planned, 6);

  // Chosen by the light: a dark room at a quarter second a frame takes more than the fewest.
  NightComposer chosen;
  auto automatic = chosen.compose(camera.source, camera.request(), cancelled);
  ASSERT_TRUE(automatic);
  const int frames = std::stoi(automatic->attachments[kFrameCountKey]);
  EXPECT_GT(frames, kMinFrames);
  EXPECT_LE(frames * 0.25, kMaxBurstSeconds);
}

// Cancelled during the burst (the screen left, the camera lost): the burst stops at once and
// the composer gives an error, no photo.
TEST(NightModeTest, ACancelledBurstStopsAndGivesNoPhoto) {
  Camera camera;
  std::atomic<bool> cancelled{false};
  int frames = 0;
  NightSettings settings;
  settings.frames = 8;
  settings.progress = [&](int taken, int) {
    frames = taken;
    if (taken == 2) cancelled = true;
  };
  NightComposer composer(settings);
  auto photo = composer.compose(camera.source, camera.request(), cancelled);
  ASSERT_FALSE(photo);
  EXPECT_EQ(photo.error().code, kMediaErrorOperationInterrupted);
  EXPECT_EQ(frames, 2);
}

/*
 * Runs the capture device layer against the simulated camera, set up again before each test:
 * finding the back and front video cameras and an audio device, each camera's format limits and
 * preset support, the configuration lock that every setting change needs, and custom exposure.
 * Custom exposure requests are checked against the active format's ISO and duration range, and
 * only accepted ones are counted. Each request completes through a callback that receives a frame
 * time. While a session runs, that completion waits for frames pulled through
 * exposureForNextFrame; without a session it completes without any frame being pulled.
 */
#include "platform/av/capture/capture_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "capture_test_support.h"
#include "platform/av/capture/capture_session.h"
#include "platform/base/log.h"

using namespace platform;

namespace {

class CaptureDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { capturetest::configureOnDemand(); }
  // Returns the first built-in wide-angle video camera at the position, or null when discovery
  // finds none, which is how a test sees that a camera is absent.
  CaptureDevicePtr device(CaptureDevicePosition position) {
    auto found = CaptureDevice::discoverDevices(CaptureDeviceType::BuiltInWideAngleCamera,
                                                MediaType::Video, position);
    return found.empty() ? nullptr : found.front();
  }
};

// The default configuration has exactly two video cameras, and the back one is the more capable: a
// wider ISO and exposure range, the 1080p and 4K presets, torch, flash and a focus point of
// interest.
TEST_F(CaptureDeviceTest, BackAndFrontDevicesDiffer) {
  auto videos = CaptureDevice::devicesWithMediaType(MediaType::Video);
  ASSERT_EQ(videos.size(), 2u);
  auto back = device(CaptureDevicePosition::Back), front = device(CaptureDevicePosition::Front);
  ASSERT_TRUE(back && front);
  EXPECT_NE(back->uniqueID(), front->uniqueID());
  EXPECT_EQ(back->position(), CaptureDevicePosition::Back);
  // Compares the enum's underlying integer, so this also fixes the numbering of Front.
  EXPECT_EQ(int(front->position()), 2);
  const auto bf = back->activeFormat(), ff = front->activeFormat();
  EXPECT_FLOAT_EQ(bf.minISO, 25);
  EXPECT_FLOAT_EQ(bf.maxISO, 1600);
  EXPECT_EQ(bf.maxExposureDuration, MediaTime::make(1, 2));
  EXPECT_LT(ff.maxISO, bf.maxISO);
  EXPECT_LT(ff.maxExposureDuration, bf.maxExposureDuration);
  EXPECT_TRUE(back->supportsSessionPreset(kCaptureSessionPreset1920x1080));
  EXPECT_FALSE(front->supportsSessionPreset(kCaptureSessionPreset1920x1080));
  EXPECT_TRUE(back->supportsSessionPreset(kCaptureSessionPreset3840x2160));
  EXPECT_FALSE(front->supportsSessionPreset(kCaptureSessionPreset3840x2160));
  EXPECT_TRUE(back->hasTorch() && back->hasFlash());
  EXPECT_FALSE(front->hasTorch());
  EXPECT_TRUE(back->isFocusPointOfInterestSupported());
  EXPECT_FALSE(front->isFocusPointOfInterestSupported());
  ASSERT_NE(CaptureDevice::defaultDeviceWithMediaType(MediaType::Audio), nullptr);

  // Reconfiguring with the front camera turned off makes discovery at the front position come back
  // empty.
  capturetest::configureOnDemand(1.0, /*front=*/false);
  EXPECT_EQ(device(CaptureDevicePosition::Front), nullptr);
}

// The preset is applied to the device directly, with no session, and the active format follows at
// once; High gives 1920 x 1080 and Photo gives 2592 x 1944 on the back camera.
TEST_F(CaptureDeviceTest, ActiveFormatFollowsThePreset) {
  auto back = device(CaptureDevicePosition::Back);
  const struct {
    const char* preset;
    int w, h;
  } rows[] = {{kCaptureSessionPreset640x480, 640, 480},
              {kCaptureSessionPreset1280x720, 1280, 720},
              {kCaptureSessionPreset1920x1080, 1920, 1080},
              {kCaptureSessionPresetHigh, 1920, 1080},
              {kCaptureSessionPresetPhoto, 2592, 1944}};
  for (const auto& row : rows) {
    back->applySessionPreset(row.preset);
    EXPECT_EQ(back->activeFormat().width, row.w) << row.preset;
    EXPECT_EQ(back->activeFormat().height, row.h) << row.preset;
  }
}

// Without the lock, setters return false and leave state as it was, and a refused custom exposure
// adds nothing to the request count.
TEST_F(CaptureDeviceTest, ChangesNeedTheLockAndTheLockCanBeMadeToFail) {
  auto back = device(CaptureDevicePosition::Back);
  LogCapture logs;
  EXPECT_FALSE(back->setTorchMode(TorchMode::On));
  EXPECT_EQ(back->torchMode(), TorchMode::Off);
  EXPECT_FALSE(back->setExposureModeCustom(MediaTime::make(1, 30), 100));
  EXPECT_EQ(back->customExposureRequestCount(), 0);

  // With the lock made to fail, lockForConfiguration returns an error carrying a non-empty message
  // instead of succeeding.
  back->setLockFailsForTesting(true);
  auto locked = back->lockForConfiguration();
  EXPECT_FALSE(locked);
  EXPECT_FALSE(locked.error().message.empty());
  back->setLockFailsForTesting(false);
  ASSERT_TRUE(back->lockForConfiguration());
  EXPECT_TRUE(back->setTorchMode(TorchMode::On));
  EXPECT_TRUE(back->setFocusPointOfInterest({0.25, 0.75}));
  EXPECT_EQ(back->focusPointOfInterest(), (Point{0.25, 0.75}));
  back->unlockForConfiguration();
  // The torch is still On after unlocking, so a change made under the lock outlasts it.
  EXPECT_EQ(back->torchMode(), TorchMode::On);
}

TEST_F(CaptureDeviceTest, CustomExposureOutsideTheFormatIsRefused) {
  auto back = device(CaptureDevicePosition::Back);
  ASSERT_TRUE(back->lockForConfiguration());
  LogCapture logs;
  const struct {
    MediaTime duration;
    float iso;
    bool ok;
  } rows[] = {{MediaTime::make(1, 12), 1285, true},  {MediaTime::make(1, 2), 1600, true},
              {MediaTime::make(1, 1), 100, false},   {MediaTime::make(1, 16000), 100, false},
              {MediaTime::make(1, 30), 3000, false}, {MediaTime::make(1, 30), 10, false},
              {MediaTime::invalid(), 100, false}};
  int accepted = 0;
  for (const auto& row : rows) {
    EXPECT_EQ(back->setExposureModeCustom(row.duration, row.iso), row.ok)
        << row.duration.description() << " " << row.iso;
    accepted += row.ok;
  }
  // Only the two accepted rows count, so refused requests never reach the request count.
  EXPECT_EQ(back->customExposureRequestCount(), accepted);
  back->unlockForConfiguration();
}

// While the session runs, the request stays pending. The first exposureForNextFrame call leaves
// the completion unsignalled, and the second returns 1/12 s at ISO 1285 and completes with that
// frame's time, 10.1 s.
TEST_F(CaptureDeviceTest, CustomExposureCompletesTwoFramesLaterWithThatFramesTime) {
  auto back = device(CaptureDevicePosition::Back);
  auto session = CaptureSession::make();
  auto input = CaptureDeviceInput::make(back).valueOr(nullptr);
  ASSERT_TRUE(session->addInput(input));
  session->startRunning();
  ASSERT_TRUE(back->lockForConfiguration());
  // Shared with the completion, which may still be inside signal() when the wait returns.
  auto done = std::make_shared<Semaphore>();
  // Starts at -1 so that a completion which never ran cannot pass the 10.1 check.
  auto syncTime = std::make_shared<std::atomic<double>>(-1);
  ASSERT_TRUE(back->setExposureModeCustom(MediaTime::make(1, 12), 1285,
                                          [done, syncTime](const MediaTime& t) {
                                            *syncTime = t.seconds();
                                            done->signal();
                                          }));
  back->unlockForConfiguration();
  EXPECT_EQ(back->exposureMode(), ExposureMode::Custom);
  // Straight after the request, the mode already reads Custom and the device reports it is still
  // adjusting, before any frame has applied the exposure.
  EXPECT_TRUE(back->isAdjustingExposure());

  const MediaTime first = MediaTime::makeWithSeconds(10.0, 1000);
  back->exposureForNextFrame(first);
  EXPECT_FALSE(done->tryWait());
  const MediaTime second = MediaTime::makeWithSeconds(10.1, 1000);
  const SensorExposure applied = back->exposureForNextFrame(second);
  EXPECT_DOUBLE_EQ(applied.duration, 1.0 / 12);
  EXPECT_FLOAT_EQ(applied.iso, 1285);
  // The completion may run on another thread, so the test waits on the semaphore rather than
  // reading syncTime at once.
  ASSERT_TRUE(done->waitFor(5));
  EXPECT_DOUBLE_EQ(syncTime->load(), 10.1);
  session->stopRunning();
}

// With no running session there are no frames to apply the exposure to. The completion still
// fires, and iso() and exposureDuration() already report 200 and 0.25 s.
TEST_F(CaptureDeviceTest, WithoutFramesCustomExposureAppliesAtOnce) {
  auto back = device(CaptureDevicePosition::Back);
  ASSERT_TRUE(back->lockForConfiguration());
  auto done = std::make_shared<Semaphore>();
  back->setExposureModeCustom(MediaTime::make(1, 4), 200,
                              [done](const MediaTime&) { done->signal(); });
  ASSERT_TRUE(done->waitFor(5));
  EXPECT_FLOAT_EQ(back->iso(), 200);
  EXPECT_NEAR(back->exposureDuration().seconds(), 0.25, 1e-6);
  // Back to automatic: the next frame uses the automatic exposure again.
  EXPECT_TRUE(back->setExposureMode(ExposureMode::ContinuousAutoExposure));
  back->unlockForConfiguration();
  const SensorExposure e = back->exposureForNextFrame(MediaTime::zero());
  // The tolerance absorbs rounding when the automatic duration is exactly one video frame time,
  // 1/30 s.
  EXPECT_LE(e.duration, 1.0 / 30 + 1e-9);
}

}  // namespace

// The camera controller: set-up for the device class, the amplification modes and what they
// send to the sensor, front/back, torch, focus indicator and the low-light chain, measured on
// real frames from the simulated camera.

#include "camera/camera_controller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "camera_test_support.h"
#include "platform/av/capture/capture_session.h"
#include "platform/av/capture/simulated_source.h"
#include "platform/base/log.h"
#include "platform/base/notification_center.h"
#include "platform/base/run_loop.h"
#include "platform/image/image_codec.h"

using namespace umbrix;

using cameratest::CameraTestBase;
using cameratest::FrameSink;
using cameratest::serveMainUntil;
using cameratest::settle;
using platform::CaptureDevicePosition;
using platform::ExposureMode;

namespace {

// Tests the camera controller against the simulated camera, measuring what reaches frames and the
// capture device. The fixture builds a controller on a 320x480 view and swaps in an indicator that
// records what it is told. It hands out frames one at a time so that brightness, noise and colour
// can be read from real frames. Exposure is asynchronous: a commit marks the camera exposureDirty,
// the sensor takes the new values frames later, and a main-queue message confirms them.
// applyExposure alternates frames with serving the main loop until that happens. Device class and
// sensor traits are configured before start(), and advance() steps time for the indicator's timed
// changes.
class RecordingIndicator : public CameraFocusIndicator {
 public:
  // Keeps every image name in order, so tests can check both the sequence and the latest one.
  void setImageNamed(const std::string& name) override { images.push_back(name); }
  void setHidden(bool h) override { hidden = h; }
  void setCenter(platform::Point c) override { center = c; }
  std::vector<std::string> images;
  // Starts hidden; only a focus tap should show it.
  bool hidden = true;
  platform::Point center;
};

// Returns the first video device at the position, or nullptr when there is none (for example, a
// front camera that was configured away).
platform::CaptureDevicePtr deviceAt(CaptureDevicePosition position) {
  for (auto& d : platform::CaptureDevice::devicesWithMediaType(platform::MediaType::Video)) {
    if (d->position() == position) return d;
  }
  return nullptr;
}

class CameraControllerTest : public CameraTestBase {
 protected:
  // Default small sensors; tests that need other traits reconfigure them before calling start().
  CameraControllerTest() { cameratest::configureSmallSensors(); }
  // A controller set up on a view, as the camera screen does.
  void start() {
    view_ = std::make_shared<VizelView>(platform::Rect::make(0, 0, 320, 480));
    controller_ = std::make_shared<CameraController>();
    controller_->initializeCamera(view_);
    ASSERT_TRUE(controller_->videoCamera());
    indicator_ = std::make_shared<RecordingIndicator>();
    // The indicator is attached after initializeCamera, so the controller never uses a missing
    // one.
    controller_->setImgFocus(indicator_);
  }
  std::shared_ptr<VizelStillCamera> camera() const { return controller_->videoCamera(); }
  platform::CaptureDevicePtr device() const { return camera()->inputCamera(); }
  // One frame at a time: a frame that comes while the last one is in processing is dropped.
  void deliver(int frames) {
    for (int i = 0; i < frames; ++i) {
      camera()->captureSession()->deliverVideoFrames(1);
      // Settling after each single frame keeps the next frame from landing while this one is still
      // being processed.
      settle();
    }
  }
  // Frames until the camera has confirmed what was committed (and its message has arrived).
  void applyExposure() {
    // At most five rounds; the loop ends as soon as the camera no longer reports pending exposure.
    for (int i = 0; i < 5 && camera()->exposureDirty(); ++i) {
      deliver(2);  // the sensor takes a new exposure two frames after it was asked
      // The wait is limited to 2, so a lost confirmation fails the ASSERT below instead of
      // hanging.
      serveMainUntil([&] { return !camera()->exposureDirty(); }, 2);
    }
    ASSERT_FALSE(camera()->exposureDirty());
    // Draining afterwards runs any messages queued behind the confirmation, so the device state
    // tests read is final.
    platform::RunLoop::main().drain();
  }
  // A flag set: only a launch request from the front to the back camera does it.
  void makeFrontCameraFlagSet() {
    controller_->openFrontCamera();
    controller_->openBackCamera();
    // The flag is inverted against its name: after front-then-back, isFrontCamera reads true while
    // the camera sits at position 1, the back.
    ASSERT_TRUE(controller_->isFrontCamera());
    ASSERT_EQ(camera()->cameraPosition(), 1);
  }

  // Captures log lines for the whole test, so checks like the lock-failure message can search
  // them.
  platform::LogCapture log_;
  std::shared_ptr<VizelView> view_;
  std::shared_ptr<CameraController> controller_;
  std::shared_ptr<RecordingIndicator> indicator_;
};

}  // namespace

TEST_F(CameraControllerTest, InitializeOnAPhoneUsesTheBackCameraInPortraitAndAutomaticExposure) {
  start();
  EXPECT_EQ(controller_->captureSessionPreset(), "AVCaptureSessionPreset3840x2160")
      << "the simulated back camera has a 3840x2160 format, as phones do";
  EXPECT_EQ(camera()->captureSessionPreset(), "AVCaptureSessionPreset3840x2160");
  EXPECT_EQ(camera()->cameraPosition(), 1);
  EXPECT_EQ(camera()->outputImageOrientation(), 1);
  EXPECT_TRUE(camera()->horizontallyMirrorFrontFacingCamera());
  EXPECT_EQ(camera()->delegate().get(), controller_.get());
  // 25 to 1600 is the ISO range of the simulated back sensor; the mode ISOs below are derived from
  // it.
  EXPECT_FLOAT_EQ(controller_->isoRange().low, 25);
  EXPECT_FLOAT_EQ(controller_->isoRange().high, 1600);
  EXPECT_EQ(controller_->umbrixMode(), CameraMode::Norm);
  EXPECT_EQ(device()->customExposureRequestCount(), 0)
      << "mode 0 on a fresh controller sends nothing";
  EXPECT_EQ(device()->exposureMode(), ExposureMode::ContinuousAutoExposure);
  EXPECT_TRUE(camera()->isRunning());
  EXPECT_FALSE(controller_->isFlashOn());
  EXPECT_FALSE(controller_->isFrontCamera());
  EXPECT_FALSE(controller_->isGreenFilterMode());

  // Frames reach the view, upright (portrait) and at the preset's size.
  deliver(1);
  auto frame = view_->presentedFrame();
  ASSERT_TRUE(frame);
  // Rotating right turns the sensor's landscape frames upright for portrait output.
  EXPECT_EQ(camera()->internalRotation(), kVizelRotateRight);
}

TEST_F(CameraControllerTest, InitializeChoosesThePresetByDeviceClassAndFormat) {
  struct Case {
    const char* profile;
    bool backHas4K;
    const char* preset;
  };
  // A phone takes 3840x2160 when the back camera offers it and falls back to 1920x1080 when it
  // does not; a tablet takes High even when 4K is there.
  const Case cases[] = {
      {"iphone-8", false, "AVCaptureSessionPreset1920x1080"},
      {"iphone-8", true, "AVCaptureSessionPreset3840x2160"},
      {"ipad", true, "AVCaptureSessionPresetHigh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + (c.backHas4K ? " with 4K" : ""));
    platform::Device::configure(c.profile);
    platform::SimulatedCameraSettings s = platform::SimulatedCamera::settings();
    auto back = platform::SimulatedCamera::defaultSensorTraits(CaptureDevicePosition::Back);
    if (c.backHas4K) {
      // The 4K preset is given a 640x360 size, so frames stay small while the preset still exists.
      back.presetSizes["AVCaptureSessionPreset3840x2160"] = {640, 360};
    } else {
      back.presetSizes.erase("AVCaptureSessionPreset3840x2160");
    }
    s.backSensor = back;
    platform::SimulatedCamera::configure(s);
    start();
    EXPECT_EQ(controller_->captureSessionPreset(), c.preset);
    EXPECT_EQ(camera()->captureSession()->sessionPreset(), c.preset);
    EXPECT_EQ(camera()->outputImageOrientation(), 1);
    // Each case needs its own fresh controller, since start() builds a new one from the current
    // configuration.
    controller_.reset();
  }
}

TEST_F(CameraControllerTest, ModesSetTheSensor) {
  struct Case {
    const char* name;
    bool frontFlag;  // the "NORM" variant
    std::int32_t mode;
    float iso;
    VizelExposureTime time;
    int requests;  // custom exposures the device received
    ExposureMode afterConfirmation;
  };
  // HIGH's 1285 is 25 + 1575 × 0.8 over the back range 25–1600, and MAX takes the top, 1600. The
  // front variant of NORM sends one custom request, yet once confirmed the device is back in
  // continuous automatic exposure.
  const Case cases[] = {
      {"HIGH", false, 1, 1285.0f, {1, 12}, 1, ExposureMode::Custom},
      {"MAX", false, 2, 1600.0f, {1, 2}, 1, ExposureMode::Custom},
      {"NORM", false, 0, 0, {0, 0}, 0, ExposureMode::ContinuousAutoExposure},
      {"NORM, front variant",
       true,
       0,
       549.47504f,
       {1, 64},
       1,
       ExposureMode::ContinuousAutoExposure},
      {"HIGH, front variant", true, 1, 1285.0f, {1, 12}, 1, ExposureMode::Custom},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    // The flag must be set before the mode change, since the variant rows depend on it.
    if (c.frontFlag) makeFrontCameraFlagSet();
    // Leave mode 0 first so that every case is a change; "NORM" is reached from "HIGH".
    if (c.mode == 0) {
      controller_->setUmbrixMode(CameraMode::High);
      applyExposure();
    }
    // Counting from here leaves out the HIGH request made only to step away from mode 0.
    const int before = device()->customExposureRequestCount();
    controller_->setUmbrixMode(static_cast<CameraMode>(c.mode));
    EXPECT_EQ(static_cast<std::int32_t>(controller_->umbrixMode()), c.mode);
    EXPECT_EQ(device()->customExposureRequestCount() - before, c.requests);
    if (c.requests > 0) {
      EXPECT_EQ(camera()->iso(), c.iso);  // exact: 32-bit float arithmetic
      EXPECT_EQ(camera()->time(), c.time);
      // Waits for the confirmation, since the expected exposure mode is the one after it.
      applyExposure();
    }
    EXPECT_EQ(device()->exposureMode(), c.afterConfirmation);
    controller_.reset();
  }
}

TEST_F(CameraControllerTest, TheSameModeTwiceCommitsOnceAndUnknownModesChangeNothing) {
  start();
  controller_->setUmbrixMode(CameraMode::High);
  controller_->setUmbrixMode(CameraMode::High);
  // Setting the current mode again sends nothing; only the first HIGH reaches the device.
  EXPECT_EQ(device()->customExposureRequestCount(), 1);
  applyExposure();

  // Out-of-range modes are stored as they are but send nothing, so the exposure from before stays
  // in force.
  controller_->setUmbrixMode(static_cast<CameraMode>(7));
  EXPECT_EQ(controller_->umbrixMode(), static_cast<CameraMode>(7));
  EXPECT_EQ(device()->customExposureRequestCount(), 1);
  EXPECT_EQ(device()->exposureMode(), ExposureMode::Custom) << "HIGH stays in force";
  controller_->setUmbrixMode(static_cast<CameraMode>(-1));
  EXPECT_EQ(device()->customExposureRequestCount(), 1);
}

TEST_F(CameraControllerTest, LockFailureKeepsThePreviousExposureButTheModeReadsNew) {
  start();
  device()->setLockFailsForTesting(true);
  // When the lock fails, the mode is still recorded and the exposure stays dirty, but the device
  // gets no request and keeps automatic exposure.
  controller_->setUmbrixMode(CameraMode::Max);
  EXPECT_EQ(controller_->umbrixMode(), CameraMode::Max);
  EXPECT_TRUE(log_.contains("Unable to lock device for exposure"));
  EXPECT_TRUE(camera()->exposureDirty());
  EXPECT_EQ(device()->customExposureRequestCount(), 0);
  EXPECT_EQ(device()->exposureMode(), ExposureMode::ContinuousAutoExposure);
  // Back to "NORM": automatic exposure cannot be set either, and nothing breaks.
  controller_->setUmbrixMode(CameraMode::Norm);
  EXPECT_EQ(device()->exposureMode(), ExposureMode::ContinuousAutoExposure);
  device()->setLockFailsForTesting(false);
}

TEST_F(CameraControllerTest, FixedTimesAreKeptInsideTheActiveFormat) {
  // A back camera whose longest exposure is 1/20 s and whose ISO stops at 800.
  platform::SimulatedCameraSettings s = platform::SimulatedCamera::settings();
  auto& back = *s.backSensor;
  back.maxExposureDuration = platform::MediaTime::make(1, 20);
  back.minExposureDuration = platform::MediaTime::make(1, 40);
  back.maxISO = 800;
  platform::SimulatedCamera::configure(s);
  start();
  controller_->setUmbrixMode(CameraMode::High);  // 1/12 s: too long
  applyExposure();
  // The 1/12 s HIGH time is held down to the format's longest, 1/20 s.
  EXPECT_NEAR(device()->exposureDuration().seconds(), 1.0 / 20, 1e-6);
  controller_->setUmbrixMode(CameraMode::Norm);
  makeFrontCameraFlagSet();
  // Going through MAX first makes the NORM below a change, since setting the same mode twice
  // commits only once.
  controller_->setUmbrixMode(CameraMode::Max);
  controller_->setUmbrixMode(CameraMode::Norm);  // the front variant's 1/64 s: too short
  // The camera keeps the 1/64 s it asked for, while the device is held at no less than its 1/40 s
  // minimum.
  EXPECT_EQ(camera()->time(), (VizelExposureTime{1, 64}));
  EXPECT_EQ(device()->exposureMode(), ExposureMode::Custom);
  deliver(1);
  // The tolerance of 1e-6 absorbs rounding in the time conversion.
  EXPECT_GE(device()->exposureDuration().seconds(), 1.0 / 40 - 1e-6);
  applyExposure();
}

TEST_F(CameraControllerTest, MaxTakesTheLongestExposureAlsoInAFineTimescale) {
  // 3 s in nanoseconds does not fit the 32-bit count of the time pair.
  platform::SimulatedCameraSettings s = platform::SimulatedCamera::settings();
  // 3,000,000,000 counts at a scale of 1,000,000,000 is 3 s.
  s.backSensor->maxExposureDuration = platform::MediaTime::make(3000000000, 1000000000);
  platform::SimulatedCamera::configure(s);
  start();
  controller_->setUmbrixMode(CameraMode::Max);
  const VizelExposureTime time = camera()->time();
  ASSERT_GT(time.scale, 0);
  // Whatever scale the controller picks, count over scale must come to exactly 3 s.
  EXPECT_DOUBLE_EQ(double(time.count) / time.scale, 3.0);
  applyExposure();
  EXPECT_NEAR(device()->exposureDuration().seconds(), 3.0, 1e-6);
}

TEST_F(CameraControllerTest, MaxIsBrighterThanHighAndNormOnTheSameDarkScene) {
  // A quarter of the scene light, so that the modes differ clearly in brightness.
  cameratest::configureSmallSensors(/*sceneLight=*/0.25);
  start();
  auto sink = std::make_shared<FrameSink>();
  controller_->umbrixCameraFilterGroup()->addTarget(sink);

  // Changes mode, waits for the exposure only when one was committed (NORM may not commit), then
  // lets four frames through before reading mean luma.
  auto measure = [&](CameraMode mode) {
    controller_->setUmbrixMode(mode);
    if (camera()->exposureDirty()) applyExposure();
    deliver(4);  // automatic exposure settles; fixed ones are in force
    return sink->last().meanLuma();
  };
  const double norm = measure(CameraMode::Norm);
  const double high = measure(CameraMode::High);
  const double max = measure(CameraMode::Max);
  // 2.0x and 7.5x the exposure of "NORM" (ISO 1600 at 1/30 s), seen through the gamma encoding.
  EXPECT_GT(high, 1.25 * norm) << "norm " << norm << " high " << high;
  EXPECT_GT(max, 2 * high) << "high " << high << " max " << max;

  // A still through the whole chain shows the same.
  auto still = [&](CameraMode mode) {
    controller_->setUmbrixMode(mode);
    if (camera()->exposureDirty()) applyExposure();
    deliver(4);
    std::string jpeg;
    platform::Semaphore done;
    camera()->capturePhotoAsJPEGProcessedUpToFilter(
        controller_->umbrixCameraFilterGroup(), platform::ImageOrientation::Up,
        [&](const std::string& data, const std::optional<platform::CaptureError>&) {
          jpeg = data;
          done.signal();
        });
    EXPECT_TRUE(done.waitFor(30));
    // The next still must not start while the photo output is busy.
    serveMainUntil([&] { return !camera()->photoOutput()->isCapturingStillImage(); });
    auto image = platform::decodeJPEG(jpeg);
    // A failed decode returns -1, which the ASSERT on normStill below catches.
    if (!image) return -1.0;
    double sum = 0;
    for (int y = 0; y < image->pixelHeight(); y += 4)
      for (int x = 0; x < image->pixelWidth(); x += 4) sum += image->row(y)[x * 4 + 1];
    return sum / ((image->pixelHeight() / 4) * (image->pixelWidth() / 4));
  };
  const double normStill = still(CameraMode::Norm);
  const double maxStill = still(CameraMode::Max);
  ASSERT_GT(normStill, 0);
  EXPECT_GT(maxStill, 2 * normStill) << "norm " << normStill << " max " << maxStill;
}

TEST_F(CameraControllerTest, MaxDenoisesTheLivePictureUnlessNoiseReductionIsOff) {
  // The dark room in MAX: from one live frame to the next the chain's picture changes by its
  // noise; denoised, by far less. Off, the frames stay as noisy as the sensor makes them.
  std::map<denoise::NoiseReductionMode, double> change;
  // Auto is run first, then Off, each with a fresh dark configuration and controller, so neither
  // run inherits the other's state.
  for (auto mode : {denoise::NoiseReductionMode::Auto, denoise::NoiseReductionMode::Off}) {
    SCOPED_TRACE(denoise::noiseReductionModeName(mode));
    cameratest::configureSmallSensors(/*sceneLight=*/0.25);
    start();
    controller_->setNoiseReduction(mode);
    auto sink = std::make_shared<FrameSink>();
    controller_->umbrixCameraFilterGroup()->addTarget(sink);
    controller_->setUmbrixMode(CameraMode::Max);
    applyExposure();
    // Twelve frames after the exposure let the chain settle before the pair of frames is compared.
    deliver(12);
    const cameratest::Frame before = sink->last();
    deliver(1);
    const cameratest::Frame after = sink->last();
    ASSERT_EQ(before.rgba.size(), after.rgba.size());
    ASSERT_FALSE(before.rgba.empty());
    double sum = 0;
    // Starting at 1 and stepping by 4 compares only the second channel of each pixel.
    for (std::size_t i = 1; i < before.rgba.size(); i += 4) {
      sum += std::abs(int(before.rgba[i]) - int(after.rgba[i]));
    }
    // The mean absolute change per pixel between two consecutive frames.
    change[mode] = sum / double(before.rgba.size() / 4);
    // The camera's noise reduction reports itself active only in Auto.
    EXPECT_EQ(camera()->noiseReduction().active(), mode == denoise::NoiseReductionMode::Auto);
    controller_.reset();
  }
  // Denoised frames must change by less than 60% of what undenoised frames change.
  EXPECT_LT(change[denoise::NoiseReductionMode::Auto],
            0.6 * change[denoise::NoiseReductionMode::Off])
      << "auto " << change[denoise::NoiseReductionMode::Auto] << " off "
      << change[denoise::NoiseReductionMode::Off];
}

TEST_F(CameraControllerTest, RotateCameraOnAPhoneMirrorsAndRestoresTheBackPreset) {
  start();
  controller_->rotateCamera();
  EXPECT_EQ(camera()->cameraPosition(), 2);
  // On the front camera the rear-facing mirror flag is set, and on the way back it is cleared.
  EXPECT_TRUE(camera()->horizontallyMirrorRearFacingCamera());
  EXPECT_EQ(camera()->captureSessionPreset(), "AVCaptureSessionPreset1280x720");
  EXPECT_FLOAT_EQ(controller_->isoRange().low, 20);
  EXPECT_FLOAT_EQ(controller_->isoRange().high, 1000);
  EXPECT_FALSE(controller_->isFrontCamera()) << "rotateCamera leaves the flag alone";
  // "HIGH" now uses the front camera's range: 20 + 980 x 0.8.
  controller_->setUmbrixMode(CameraMode::High);
  // 20 + 980 × 0.8 = 804, computed in float like the controller does, so exact equality holds.
  EXPECT_EQ(camera()->iso(), 20.0f + 980.0f * 0.8f);
  EXPECT_EQ(device()->position(), CaptureDevicePosition::Front);

  controller_->rotateCamera();
  EXPECT_EQ(camera()->cameraPosition(), 1);
  EXPECT_FALSE(camera()->horizontallyMirrorRearFacingCamera());
  // Rotating back restores the back preset and its 1600 ISO ceiling.
  EXPECT_EQ(camera()->captureSessionPreset(), "AVCaptureSessionPreset3840x2160");
  EXPECT_FLOAT_EQ(controller_->isoRange().high, 1600);
}

TEST_F(CameraControllerTest, RotateCameraWithoutFrontCameraChangesNothing) {
  // With no front camera configured, rotating and asking for the front camera both leave the back
  // camera in place.
  cameratest::configureCamera(1.0, /*front=*/false);
  start();
  controller_->rotateCamera();
  EXPECT_EQ(camera()->cameraPosition(), 1);
  EXPECT_EQ(camera()->captureSessionPreset(), "AVCaptureSessionPreset3840x2160");
  controller_->openFrontCamera();
  EXPECT_EQ(camera()->cameraPosition(), 1);
}

TEST_F(CameraControllerTest, LaunchRequestsSwitchCamerasAndSetTheFlagTheWayRoundItIsWritten) {
  start();
  controller_->openBackCamera();  // already there: nothing, the flag stays clear
  EXPECT_FALSE(controller_->isFrontCamera());
  controller_->openFrontCamera();  // "selfie"
  EXPECT_EQ(camera()->cameraPosition(), 2);
  EXPECT_FALSE(controller_->isFrontCamera());
  EXPECT_TRUE(camera()->horizontallyMirrorFrontFacingCamera());
  EXPECT_FLOAT_EQ(controller_->isoRange().high, 1000);
  controller_->openBackCamera();  // "photo"
  EXPECT_EQ(camera()->cameraPosition(), 1);
  // The flag is set only on this front-to-back launch request, not on the front request before it.
  EXPECT_TRUE(controller_->isFrontCamera());
  EXPECT_FALSE(camera()->horizontallyMirrorRearFacingCamera());
  EXPECT_EQ(camera()->captureSessionPreset(), "AVCaptureSessionPreset1280x720")
      << "a phone keeps the front camera's preset until the next rotateCamera";
  EXPECT_FLOAT_EQ(controller_->isoRange().high, 1600);
}

TEST_F(CameraControllerTest, LaunchRequestsOnATabletUseThePhotoPreset) {
  platform::Device::configure("ipad");
  start();
  controller_->openBackCamera();
  // A tablet switches to the Photo preset on every launch request.
  EXPECT_EQ(camera()->captureSessionPreset(), "AVCaptureSessionPresetPhoto")
      << "also when no switch was needed";
  controller_->openFrontCamera();
  EXPECT_EQ(camera()->cameraPosition(), 2);
  EXPECT_EQ(camera()->captureSessionPreset(), "AVCaptureSessionPresetPhoto");
}

TEST_F(CameraControllerTest, TorchIsTheBackCamerasWhicheverCameraIsActive) {
  start();
  // Devices are looked up by position so the torch can be checked whichever camera is active.
  auto back = deviceAt(CaptureDevicePosition::Back);
  auto front = deviceAt(CaptureDevicePosition::Front);
  controller_->switchFlash();
  EXPECT_TRUE(controller_->isFlashOn());
  EXPECT_EQ(back->torchMode(), platform::TorchMode::On);
  // The lock is released after the torch is set.
  EXPECT_FALSE(back->isLockedForConfiguration());

  controller_->rotateCamera();
  controller_->switchFlash();
  // After rotating to the front camera the flag toggles off, and the back torch goes off with it.
  EXPECT_FALSE(controller_->isFlashOn());
  EXPECT_EQ(back->torchMode(), platform::TorchMode::Off);
  EXPECT_EQ(front->torchMode(), platform::TorchMode::Off);
  controller_->switchFlash();
  EXPECT_EQ(back->torchMode(), platform::TorchMode::On);
  // The front device's torch is never touched.
  EXPECT_EQ(front->torchMode(), platform::TorchMode::Off);

  // The flag toggles even when the device cannot be locked.
  back->setLockFailsForTesting(true);
  controller_->switchFlash();
  EXPECT_FALSE(controller_->isFlashOn());
  // With the lock failing, the flag reads off but the torch stays on.
  EXPECT_EQ(back->torchMode(), platform::TorchMode::On);
  back->setLockFailsForTesting(false);
}

TEST_F(CameraControllerTest, TheTorchLightsTheScene) {
  start();
  auto sink = std::make_shared<FrameSink>();
  controller_->umbrixCameraFilterGroup()->addTarget(sink);
  // Fixed exposure keeps automatic exposure from cancelling the extra light.
  controller_->setUmbrixMode(CameraMode::High);  // fixed exposure, so the light itself is compared
  applyExposure();
  deliver(1);
  const double dark = sink->last().meanLuma();
  controller_->switchFlash();
  deliver(1);
  // The torch must raise mean luma by more than 20%.
  EXPECT_GT(sink->last().meanLuma(), dark * 1.2) << dark;
}

TEST_F(CameraControllerTest, FocusTapShowsTheIndicatorAndItsResult) {
  start();
  controller_->renderViewTap({80, 360});
  EXPECT_EQ(indicator_->images, std::vector<std::string>{"focus"});
  EXPECT_FALSE(indicator_->hidden);
  EXPECT_EQ(indicator_->center, (platform::Point{80, 360}));
  // The tap at (80, 360) in the 320x480 view is (80/320, 360/480) = (0.25, 0.75) in device
  // coordinates.
  EXPECT_DOUBLE_EQ(device()->focusPointOfInterest().x, 0.25);
  EXPECT_DOUBLE_EQ(device()->focusPointOfInterest().y, 0.75);

  // The result appears exactly 0.7 s after the tap: nothing at 0.69 s, success at 0.70 s.
  advance(0.69);
  EXPECT_EQ(indicator_->images.size(), 1u);
  advance(0.01);
  EXPECT_EQ(indicator_->images.back(), "focus_succeed");
  EXPECT_FALSE(indicator_->hidden);
  // The indicator hides 1.0 s after the result, at 1.7 s after the tap.
  advance(0.99);
  EXPECT_FALSE(indicator_->hidden);
  advance(0.01);
  EXPECT_TRUE(indicator_->hidden);

  // The front camera has no focus point: the result is a failure.
  controller_->rotateCamera();
  controller_->renderViewTap({10, 10});
  advance(0.7);
  // The front device has no focus point, so the same timed steps end in "focus_failed".
  EXPECT_EQ(indicator_->images.back(), "focus_failed");
  advance(1.0);
  EXPECT_TRUE(indicator_->hidden);
}

TEST_F(CameraControllerTest, ATapFocusesTheSimulatedLensOnWhatThePictureShowsThere) {
  start();
  deliver(1);
  const platform::SimulatedSensor& sensor =
      dynamic_cast<platform::SimulatedVideoSource&>(*device()->videoSource()).simulatedSensor();
  const platform::CaptureDeviceFormat format = device()->activeFormat();
  const platform::SensorUp up = device()->sensorUp();
  // Scene depth at a normalised point, for the active format, the sensor orientation and the
  // session's current scene time.
  auto depthAt = [&](platform::Point p) {
    return sensor.depthAt(format.width, format.height, up, camera()->captureSession()->sceneTime(),
                          p);
  };
  // Before any tap the lens focuses on the middle of the picture.
  const double centre = depthAt({0.5, 0.5});
  // Before any tap the lens focus equals the centre depth exactly.
  EXPECT_EQ(sensor.focusDioptres(), centre);
  // A spot of the 320 x 480 view that shows something at another depth.
  platform::Point tap{160, 240};
  // Scans the centres of a 10 × 10 grid of 32x48 cells and keeps the point whose depth is furthest
  // from the centre; the search starts from the view's middle.
  for (double y = 24; y < 480; y += 48) {
    for (double x = 16; x < 320; x += 32) {
      if (std::fabs(depthAt({x / 320, y / 480}) - centre) >
          std::fabs(depthAt({tap.x / 320, tap.y / 480}) - centre))
        tap = {x, y};
    }
  }
  // A difference above 0.2 dioptres makes the refocus measurable rather than a coincidence.
  ASSERT_GT(std::fabs(depthAt({tap.x / 320, tap.y / 480}) - centre), 0.2);
  controller_->renderViewTap(tap);
  deliver(12);  // 0.4 s of frames
  // After the frames the lens sits exactly at the tapped depth.
  EXPECT_EQ(sensor.focusDioptres(), depthAt({tap.x / 320, tap.y / 480}));
}

TEST_F(CameraControllerTest, FocusStepsOfAnEarlierTapStillRun) {
  start();
  // The first tap is at 0 s and the second at 0.5 s; neither cancels the other's scheduled steps.
  controller_->renderViewTap({10, 10});
  advance(0.5);
  controller_->renderViewTap({100, 100});
  advance(0.2);  // the first tap's result
  EXPECT_EQ(indicator_->images.back(), "focus_succeed");
  // The first tap's hide at 1.7 s also hides the indicator that the second tap showed.
  advance(1.0);  // the first tap's hide: the second indicator goes early
  EXPECT_TRUE(indicator_->hidden);
  advance(0.5);
  // The second tap's own steps still run after that.
  EXPECT_EQ(indicator_->images.back(), "focus_succeed");
}

TEST_F(CameraControllerTest, FocusStepsAfterTheControllerIsGoneDoNothing) {
  start();
  controller_->renderViewTap({10, 10});
  auto indicator = indicator_;
  // Once the controller is gone, its pending steps must not touch the indicator: no result and no
  // hide.
  controller_.reset();
  advance(2.0);
  EXPECT_EQ(indicator->images, std::vector<std::string>{"focus"});
  EXPECT_FALSE(indicator->hidden);
}

// With a zero-size view the tap cannot be scaled, so the focus point falls back to the centre
// (0.5, 0.5); no indicator is attached here.
TEST_F(CameraControllerTest, FocusOnAViewWithoutASizeAimsAtTheCentre) {
  view_ = std::make_shared<VizelView>();
  controller_ = std::make_shared<CameraController>();
  controller_->initializeCamera(view_);
  controller_->renderViewTap({30, 40});
  EXPECT_DOUBLE_EQ(controller_->videoCamera()->inputCamera()->focusPointOfInterest().x, 0.5);
  EXPECT_DOUBLE_EQ(controller_->videoCamera()->inputCamera()->focusPointOfInterest().y, 0.5);
}

TEST_F(CameraControllerTest, ChainStartsNeutralAndTheLooksSetTheirParameters) {
  start();
  auto raw = std::make_shared<FrameSink>();
  auto chained = std::make_shared<FrameSink>();
  camera()->addTarget(raw);
  controller_->umbrixCameraFilterGroup()->addTarget(chained);
  deliver(1);
  // The camera's raw output and the chain's output for the same frame are compared byte by byte.
  const auto a = raw->last(), b = chained->last();
  ASSERT_EQ(a.width, b.width);
  ASSERT_EQ(a.height, b.height);
  int maxDiff = 0;
  for (std::size_t i = 0; i < a.rgba.size(); ++i) {
    maxDiff = std::max(maxDiff, std::abs(int(a.rgba[i]) - int(b.rgba[i])));
  }
  // A difference of at most 1 allows for rounding in the filters.
  EXPECT_LE(maxDiff, 1) << "a fresh chain passes frames unchanged";

  // The tint is green at intensity 0, so it is present but has no effect until the green look.
  EXPECT_EQ(controller_->monochromeFilter()->color(), (VizelVector4{0, 1, 0, 1}));
  EXPECT_DOUBLE_EQ(controller_->monochromeFilter()->intensity(), 0.0);
  // The group's output comes from the exposure filter and its input is the saturation filter;
  // filterCount reads 0.
  EXPECT_EQ(controller_->umbrixCameraFilterGroup()->terminalFilter(),
            controller_->exposureFilter());
  EXPECT_EQ(controller_->umbrixCameraFilterGroup()->initialFilters(),
            std::vector<VizelInputPtr>{controller_->saturationFilter()});
  EXPECT_EQ(controller_->umbrixCameraFilterGroup()->filterCount(), 0u);

  // The green look: only the tint changes, and the picture turns green.
  controller_->saturationFilter()->setSaturation(0.3);
  controller_->gammaFilter()->setGamma(1.7);
  controller_->greenModeFilters();
  EXPECT_TRUE(controller_->isGreenFilterMode());
  EXPECT_DOUBLE_EQ(controller_->monochromeFilter()->intensity(), 1.0);
  EXPECT_DOUBLE_EQ(controller_->saturationFilter()->saturation(), 0.3);
  EXPECT_DOUBLE_EQ(controller_->gammaFilter()->gamma(), 1.7);
  // Gamma is put back to 1 before measuring, so only the tint makes the picture green.
  controller_->gammaFilter()->setGamma(1.0);
  deliver(1);
  const auto green = chained->last();
  double r = 0, g = 0;
  for (std::size_t i = 0; i < green.rgba.size(); i += 4) {
    r += green.rgba[i];
    g += green.rgba[i + 1];
  }
  // Summed green must exceed summed red by more than half.
  EXPECT_GT(g, 1.5 * r);

  // The colour look puts everything back, whatever the sliders did.
  controller_->colorModeFilters();
  EXPECT_FALSE(controller_->isGreenFilterMode());
  EXPECT_DOUBLE_EQ(controller_->monochromeFilter()->intensity(), 0.0);
  // The colour look resets saturation and gamma as well as the tint.
  EXPECT_DOUBLE_EQ(controller_->saturationFilter()->saturation(), 1.0);
  EXPECT_DOUBLE_EQ(controller_->gammaFilter()->gamma(), 1.0);
}

TEST_F(CameraControllerTest, SetupFiltersAgainReplacesTheChain) {
  start();
  auto oldGroup = controller_->umbrixCameraFilterGroup();
  auto oldExposure = controller_->exposureFilter();
  controller_->setupFilters();
  EXPECT_NE(controller_->umbrixCameraFilterGroup(), oldGroup);
  EXPECT_NE(controller_->exposureFilter(), oldExposure);
  // The old group loses its targets, so it no longer feeds the view.
  EXPECT_TRUE(oldGroup->targets().empty());
  const auto targets = camera()->targets();
  // The camera feeds only the new group; the old one is no longer among its targets.
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0],
            std::static_pointer_cast<VizelInput>(controller_->umbrixCameraFilterGroup()));
  EXPECT_TRUE(camera()->isRunning());
  deliver(1);
  // After the rebuild, frames still reach the view through the new chain.
  EXPECT_TRUE(view_->presentedFrame());
}

TEST_F(CameraControllerTest, RefreshRestartsCaptureAndNothingBreaksWithoutACamera) {
  start();
  auto sink = std::make_shared<FrameSink>();
  controller_->umbrixCameraFilterGroup()->addTarget(sink);
  controller_->refreshCamera();
  EXPECT_TRUE(camera()->isRunning());
  deliver(1);
  // Exactly one frame passes after the restart, so the sink added before it is still connected.
  EXPECT_EQ(sink->count(), 1u);

  // A controller whose camera was never made: every operation is harmless.
  auto bare = std::make_shared<CameraController>();
  bare->setUmbrixMode(CameraMode::High);
  bare->rotateCamera();
  bare->openFrontCamera();
  bare->openBackCamera();
  bare->refreshCamera();
  bare->renderViewTap({1, 1});
  bare->setupFilters();
  bare->colorModeFilters();
  bare->greenModeFilters();
  bare->setCameraOrientation(3);
  // Without a camera the mode is still stored, and no camera is created along the way.
  EXPECT_EQ(bare->umbrixMode(), CameraMode::High);
  EXPECT_FALSE(bare->videoCamera());
}

namespace {

// A camera that stops by itself is reported once: to the handler when one listens (the command
// line tells the user itself), else in the log; the session that noticed only passes it on.
TEST_F(CameraControllerTest, ACameraThatStopsIsReportedOnce) {
  start();
  const std::string why = "the stream ended";
  // A runtime-error notification naming this device, the video media type and the error text.
  const platform::Notification stopped{
      platform::kCaptureSessionRuntimeErrorNotification,
      {},
      {{"device", device()->uniqueID()}, {"mediaType", "video"}, {"error", why}}};
  // The first pass has no handler; the second sets one, which then stays set.
  for (const bool handled : {false, true}) {
    SCOPED_TRACE(handled ? "a handler listens" : "nobody listens");
    std::vector<std::string> told;
    if (handled)
      controller_->setDeviceLostHandler(
          [&](const std::string& text, const std::optional<CameraController::CaptureResult>&) {
            told.push_back(text);
          });
    // A fresh log capture each pass, so the count covers only this pass.
    platform::LogCapture log;
    platform::NotificationCenter::defaultCenter().post(stopped);
    // The report reaches the handler or the log only once the main queue is drained.
    platform::RunLoop::main().drain();
    int logged = 0;
    for (const auto& line : log.lines())
      if (line.find(why) != std::string::npos) ++logged;
    // Across the log and the handler, the error text appears exactly once.
    EXPECT_EQ(logged + int(told.size()), 1);
    EXPECT_EQ(told.size(), handled ? 1u : 0u);
    if (handled) {
      EXPECT_NE(told[0].find(why), std::string::npos);
    }
  }
  // The handler refers to told, which ended with its loop pass, so it is removed here.
  controller_->setDeviceLostHandler(nullptr);
}

}  // namespace

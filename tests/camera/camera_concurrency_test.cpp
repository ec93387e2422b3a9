// The camera with frames arriving on its own threads in real time while the main thread drives
// it: modes, switches, looks, photos, and tearing the camera down mid-stream.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "camera/camera_controller.h"
#include "camera_test_support.h"

using namespace umbrix;

using cameratest::CameraTestBase;
using cameratest::FrameSink;

namespace {

// Drives the camera while frames arrive on the camera's own threads in real time, and checks that
// nothing stalls or breaks. The fixture sets up small simulated sensors with real-time pacing, so
// frames come without being asked for. Its helpers serve the main run loop, which is where
// exposure messages arrive. Tests wait on frame counts with a time limit instead of sleeping for
// fixed times. One test, which needs no fixture, checks that the shared controller is a single
// instance across threads.
class CameraConcurrencyTest : public CameraTestBase {
 protected:
  CameraConcurrencyTest() {
    // Scene light 1.0 with real-time pacing: the simulated source pushes frames by itself, so no
    // test calls deliver.
    cameratest::configureSmallSensors(1.0, platform::FramePacing::RealTime);
  }
  // Serves the main queue (exposure messages) while real time passes.
  static void serveMainFor(double seconds) {
    // The deadline is on the steady clock, so the loop keeps serving for the whole span however
    // much or little work comes in.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) platform::RunLoop::main().runOnce(0.01);
  }
  // Returns false when done is still false after the limit (30 s by default), so callers can
  // ASSERT on it.
  static bool waitFor(const std::function<bool()>& done, double seconds = 30) {
    return platform::RunLoop::main().runUntil(done, seconds);
  }
};

}  // namespace

// Eight threads ask for the shared controller at once; every one of them, and a later call from
// the main thread, must get the same pointer.
TEST(CameraControllerShared, OneInstanceForEveryCaller) {
  std::vector<std::shared_ptr<CameraController>> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes only its own slot, and the vector is sized before any thread starts, so
    // no lock is needed.
    threads.emplace_back([&seen, i] { seen[i] = CameraController::sharedController(); });
  }
  for (auto& t : threads) t.join();
  for (auto& c : seen) EXPECT_EQ(c, seen[0]);
  EXPECT_EQ(CameraController::sharedController(), seen[0]);
}

TEST_F(CameraConcurrencyTest, TheMainThreadDrivesTheControllerWhileFramesFlow) {
  auto view = std::make_shared<VizelView>(platform::Rect::make(0, 0, 160, 240));
  auto controller = std::make_shared<CameraController>();
  controller->initializeCamera(view);
  auto camera = controller->videoCamera();
  ASSERT_TRUE(camera);
  // Two processed frames show the pipeline is live before the main thread starts changing it under
  // the frames.
  ASSERT_TRUE(waitFor([&] { return camera->processedFrameCount() >= 2; }));

  for (int round = 0; round < 6; ++round) {
    // round % 3 gives modes 0, 1, 2, 0, 1, 2, so each mode is entered twice while frames flow.
    controller->setUmbrixMode(static_cast<CameraMode>(round % 3));
    controller->switchFlash();
    if (round % 2) {
      controller->greenModeFilters();
      // Odd rounds set gammas of 1.1, 1.3 and 1.5 on the green look; even rounds use the colour
      // look with half saturation.
      controller->gammaFilter()->setGamma(1.0 + 0.1 * round);
    } else {
      controller->colorModeFilters();
      controller->saturationFilter()->setSaturation(0.5);
    }
    controller->exposureFilter()->setExposure(0.25 * round);
    controller->transformFilter()->setAffineTransform(
        platform::AffineTransform::makeScale(1 + 0.2 * round, 1 + 0.2 * round));
    controller->renderViewTap({40, 60});
    // The single rotate (round 3) and refresh (round 4) swap and restart the session while the
    // other settings keep changing.
    if (round == 3) controller->rotateCamera();
    if (round == 4) controller->refreshCamera();
    // Exposure confirmations come back as main-queue messages, so the main queue is served between
    // rounds.
    serveMainFor(0.15);
  }
  // A new frame after all the changes shows that the camera did not stall.
  const int before = camera->processedFrameCount();
  EXPECT_TRUE(waitFor([&] { return camera->processedFrameCount() > before; }));
  EXPECT_TRUE(view->presentedFrame());
  controller.reset();  // tears the camera down while frames are on their way
}

TEST_F(CameraConcurrencyTest, CamerasGoAwayMidStream) {
  for (int i = 0; i < 4; ++i) {
    // The second argument alternates 1 and 2, so back-position and front-position cameras are both
    // torn down.
    auto camera = VizelStillCamera::create("AVCaptureSessionPreset640x480", 1 + i % 2);
    ASSERT_TRUE(camera);
    auto sink = std::make_shared<FrameSink>();
    camera->addTarget(sink);
    camera->startCameraCapture();
    ASSERT_TRUE(waitFor([&] { return sink->count() >= 1; }));
    camera->commitExposureIsoAndTime(200, {1, 30});  // its completion may come after the end
  }
  // Serves the main queue after every camera is gone, so late completions arrive for cameras that
  // no longer exist.
  serveMainFor(0.1);
}

TEST_F(CameraConcurrencyTest, AStillBetweenLiveFramesIsTheOneReadBack) {
  auto camera = VizelStillCamera::create("AVCaptureSessionPreset640x480", 1);
  ASSERT_TRUE(camera);
  auto exposure = std::make_shared<VizelExposureFilter>();
  auto sink = std::make_shared<FrameSink>();
  camera->addTarget(exposure);
  exposure->addTarget(sink);
  camera->startCameraCapture();
  ASSERT_TRUE(waitFor([&] { return sink->count() >= 2; }));
  for (int i = 0; i < 3; ++i) {
    std::string jpeg;
    std::optional<platform::CaptureError> error;
    // The callback may run off the main thread, so a semaphore hands the result back.
    platform::Semaphore done;
    camera->capturePhotoAsJPEGProcessedUpToFilter(
        exposure, platform::ImageOrientation::Up,
        [&](const std::string& data, const std::optional<platform::CaptureError>& e) {
          jpeg = data;
          error = e;
          done.signal();
        });
    ASSERT_TRUE(done.waitFor(60));
    // error->description() is only evaluated when the expectation fails, that is, when an error
    // was set.
    EXPECT_FALSE(error) << error->description();
    EXPECT_FALSE(jpeg.empty());
    // The next still starts only once the photo output reports that it is idle.
    ASSERT_TRUE(waitFor([&] { return !camera->photoOutput()->isCapturingStillImage(); }));
  }
  const auto frames = sink->count();
  // After three stills, live frames must still reach the sink through the exposure filter.
  EXPECT_TRUE(waitFor([&] { return sink->count() > frames; })) << "live frames carry on";
}

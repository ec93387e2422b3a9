// The camera's frames into a frame graph that draws with the OpenGL ES 2 back end, whose
// textures have no main-memory pixels to convert into: each frame is converted aside and
// uploaded. GLES is chosen before the process's shared context exists.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "camera/vizel_video_camera.h"
#include "camera_test_support.h"
#include "pipeline/filters/vizel_exposure_filter.h"
#include "pipeline/render/gles_backend.h"
#include "pipeline/vizel_context.h"

using namespace umbrix;

using cameratest::CameraTestBase;
using cameratest::FrameSink;
using cameratest::settle;

namespace {

// Before anything makes the shared context.
const bool kChoseGles = setenv("UMBRIX_RENDER", "gles", 1) == 0;

class VizelCameraGles : public CameraTestBase {};

}  // namespace

TEST_F(VizelCameraGles, SensorFramesAreUploadedToTheDriver) {
  ASSERT_TRUE(kChoseGles);
  const auto gles = umbrix::render::makeGlesBackend();
  if (!gles) GTEST_SKIP() << gles.error().message;
  const std::string backend = VizelContext::sharedImageProcessingContext().backend().name();
  ASSERT_EQ(backend, "gles");

  auto camera = VizelVideoCamera::create("AVCaptureSessionPreset640x480", 1);
  ASSERT_TRUE(camera);
  auto exposure = std::make_shared<VizelExposureFilter>();
  auto plain = std::make_shared<FrameSink>();
  auto brightened = std::make_shared<FrameSink>();
  camera->addTarget(plain);
  camera->addTarget(exposure);
  exposure->addTarget(brightened);
  camera->startCameraCapture();
  exposure->setExposure(1.0);
  for (int i = 0; i < 2; ++i) {
    camera->captureSession()->deliverVideoFrames(1);
    settle();
  }
  ASSERT_EQ(plain->count(), 2u);
  ASSERT_EQ(brightened->count(), 2u);
  const auto frame = plain->last();
  EXPECT_EQ(frame.width, 640);
  EXPECT_EQ(frame.height, 480);
  // The simulated room: dim but not black, and the gain doubles it.
  EXPECT_GT(frame.meanLuma(), 2.0);
  EXPECT_GT(brightened->last().meanLuma(), 1.6 * frame.meanLuma());
  camera->stopCameraCapture();
}

// The frame graph drawing with the OpenGL ES 2 back end, whose pixels stay in the driver: the
// frames a source uploads, a captured photo and the picture the view presents all come back
// through read-back. Each test chooses GLES before the process's shared context exists.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "pipeline/filters/vizel_exposure_filter.h"
#include "pipeline/render/gles_backend.h"
#include "pipeline/vizel_filter_group.h"
#include "pipeline/vizel_view.h"
#include "pipeline_test_support.h"
#include "platform/base/clock.h"

using namespace umbrix;

using namespace pipelinetest;

namespace {

// True when the shared context draws with GLES; else the test is skipped, saying why.
bool sharedContextOnGles(std::string& why) {
  const auto gles = umbrix::render::makeGlesBackend();
  if (!gles) {
    why = gles.error().message;
    return false;
  }
  setenv("UMBRIX_RENDER", "gles", 1);
  const std::string name = VizelContext::sharedImageProcessingContext().backend().name();
  why = "the shared context draws with " + name;
  return name == "gles";
}

}  // namespace

TEST(VizelGles, CapturedPhotoIsReadBackFromTheDriver) {
  std::string why;
  if (!sharedContextOnGles(why)) GTEST_SKIP() << why;
  platform::ScopedManualClock clock(0);
  auto source = std::make_shared<FrameSource>();
  auto group = std::make_shared<VizelFilterGroup>();
  auto exposure = std::make_shared<VizelExposureFilter>();
  exposure->setExposure(1);
  group->setInitialFilters({exposure});
  group->setTerminalFilter(exposure);
  source->addTarget(group);

  group->useNextFrameForImageCapture();
  Picture frame(3, 5);  // rows of 12 bytes, 5 of them
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 3; ++x)
      frame.set(x, y, {std::uint8_t(40 * x), std::uint8_t(20 * y), 60, 255});
  source->pushFrame(frame);
  auto image = group->imageFromCurrentFramebufferWithOrientation(platform::ImageOrientation::Up);
  ASSERT_NE(image, nullptr) << "no photo from a GLES framebuffer";
  ASSERT_EQ(image->pixelWidth(), 3);
  ASSERT_EQ(image->pixelHeight(), 5);
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 3; ++x) {
      const std::uint8_t* p = image->row(y) + x * 4;
      EXPECT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}),
                (std::vector<int>{80 * x, 40 * y, 120, 255}))
          << "(" << x << "," << y << ")";
    }
  }
  image.reset();
  source->removeAllTargets();
}

TEST(VizelGles, ViewPresentsTheFrameReadBackFromTheDriver) {
  std::string why;
  if (!sharedContextOnGles(why)) GTEST_SKIP() << why;
  auto view = std::make_shared<VizelView>();
  view->setContentScaleFactor(1);
  view->setBounds(platform::Rect::make(0, 0, 4, 3));
  view->setFillMode(kVizelFillModeStretch);
  auto source = std::make_shared<FrameSource>();
  source->addTarget(view);
  Picture frame(4, 3);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x)
      frame.set(x, y, {std::uint8_t(x * 50), std::uint8_t(y * 100), 7, 255});
  source->pushFrame(frame);
  auto presented = view->presentedFrame();
  ASSERT_NE(presented, nullptr);
  ASSERT_EQ(presented->width, 4);
  ASSERT_EQ(presented->height, 3);
  EXPECT_EQ(presented->rgba, frame.rgba);  // upright, top row first
  source->removeAllTargets();
}

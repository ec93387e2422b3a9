// Frames flowing from a camera thread while the main thread changes parameters, the graph, the
// view and asks for still images: everything must stay consistent and nothing may be left locked.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pipeline/filters/vizel_exposure_filter.h"
#include "pipeline/filters/vizel_gamma_filter.h"
#include "pipeline/filters/vizel_monochrome_filter.h"
#include "pipeline/filters/vizel_saturation_filter.h"
#include "pipeline/filters/vizel_transform_filter.h"
#include "pipeline/vizel_filter_group.h"
#include "pipeline/vizel_view.h"
#include "pipeline_test_support.h"

using namespace umbrix;

using namespace pipelinetest;

// Builds saturation, monochrome, gamma, transform and exposure into a group shown in a 24 by 16
// view, then lets a second thread push frames without pause while this thread changes every filter
// parameter, the view, the group's targets and asks for captures.
TEST(VizelConcurrency, FramesKeepFlowingWhileTheMainThreadChangesEverything) {
  auto saturation = std::make_shared<VizelSaturationFilter>();
  auto monochrome = std::make_shared<VizelMonochromeFilter>();
  auto gamma = std::make_shared<VizelGammaFilter>();
  auto transform = std::make_shared<VizelTransformFilter>();
  auto exposure = std::make_shared<VizelExposureFilter>();
  // The tint starts neutral with intensity 0; the loop then switches it between 0 and 1 on
  // alternate rounds.
  monochrome->setIntensity(0);
  monochrome->setColor({0, 1, 0, 1});
  saturation->addTarget(monochrome);
  monochrome->addTarget(gamma);
  gamma->addTarget(transform);
  transform->addTarget(exposure);
  auto group = std::make_shared<VizelFilterGroup>();
  group->setInitialFilters({saturation});
  group->setTerminalFilter(exposure);
  auto view = std::make_shared<VizelView>();
  view->setContentScaleFactor(1);
  view->setBounds(platform::Rect::make(0, 0, 24, 16));
  group->addTarget(view);
  auto source = std::make_shared<FrameSource>();
  source->addTarget(group);

  // The frame has odd sides (31 by 19). Red reaches 30 * 8 = 240 and green 18 * 13 = 234, so
  // neither wraps a byte.
  Picture frame(31, 19);
  for (int y = 0; y < frame.height; ++y)
    for (int x = 0; x < frame.width; ++x)
      frame.set(x, y, {std::uint8_t(x * 8), std::uint8_t(y * 13), 90, 255});

  std::atomic<bool> stop{false};
  std::atomic<int> delivered{0};
  // Pushes the same frame until `stop` is set; `delivered` counts only pushes that have returned.
  std::thread camera([&] {
    while (!stop) {
      source->pushFrame(frame);
      ++delivered;
    }
  });
  // Waits for `count` more returned pushes. A push already under way at the call may be one of
  // them, so only later pushes are sure to see the changes.
  auto awaitFrames = [&](int count) {
    const int target = delivered + count;
    while (delivered < target) std::this_thread::yield();
  };

  int images = 0;
  for (int round = 0; round < 40; ++round) {
    saturation->setSaturation(0.5 + (round % 3) * 0.25);
    monochrome->setIntensity(round % 2);
    gamma->setGamma(0.7 + round % 2);
    transform->setAffineTransform(
        platform::AffineTransform::makeScale(1 + round % 3, 1 + round % 3));
    exposure->setExposure((round % 5) * 0.25 - 0.5);
    view->setFillMode(static_cast<VizelFillMode>(round % 3));
    // Widens the view on rounds 5, 15, 25 and 35 only.
    if (round % 10 == 5) view->setBounds(platform::Rect::make(0, 0, 24 + round, 16));

    // A second target is attached for at least one frame and then detached, so the group's target
    // list changes while frames are in flight; with the view it makes two targets.
    auto extra = std::make_shared<RecordingInput>();
    group->addTarget(extra);
    EXPECT_EQ(group->targets().size(), 2u);
    awaitFrames(1);
    group->removeTarget(extra);
    EXPECT_EQ(extra->endProcessingCount, 1);

    // Captures on rounds 0, 8, 16, 24 and 32, which is why five images are expected after the
    // loop.
    if (round % 8 == 0) {
      group->useNextFrameForImageCapture();
      auto image = group->imageFromCurrentFramebuffer();
      ASSERT_NE(image, nullptr) << "frames were flowing, the capture must come";
      // Scaling by the transform keeps the output size, so the capture is as wide as the pushed
      // frame; the alpha checked is that of the first pixel of the last row.
      EXPECT_EQ(image->pixelWidth(), frame.width);
      EXPECT_EQ(image->row(image->pixelHeight() - 1)[3], 255);
      ++images;
    }
    // Nothing may have been presented yet. When a frame is there, its buffer must hold exactly
    // height rows of bytesPerRow bytes.
    if (auto shown = view->presentedFrame()) {
      EXPECT_EQ(shown->rgba.size(), shown->bytesPerRow() * std::size_t(shown->height));
    }
  }
  // The camera thread is stopped and joined before targets are removed, so no push overlaps the
  // teardown.
  stop = true;
  camera.join();
  EXPECT_EQ(images, 5);

  // Every frame went home: nothing in the chain is still locked once the stream stops.
  source->removeAllTargets();
  group->removeAllTargets();
  // The checks run on the video processing queue, so they come in order after work already queued
  // there.
  runSynchronouslyOnVideoProcessingQueue([&] {
    EXPECT_EQ(source->lastFramebuffer->framebufferReferenceCount(), 0);
    for (VizelFilter* filter : std::initializer_list<VizelFilter*>{
             saturation.get(), monochrome.get(), gamma.get(), transform.get(), exposure.get()}) {
      EXPECT_EQ(filter->framebufferForOutput(), nullptr);
    }
  });
}

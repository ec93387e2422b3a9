// The on-screen view: fill-mode quads, pixel size, the upright black-cleared picture it
// presents, and its drawing surface.

#include <gtest/gtest.h>

#include "pipeline/vizel_view.h"
#include "pipeline_test_support.h"
#include "platform/ui/render.h"

using namespace umbrix;

using namespace pipelinetest;

namespace {

std::shared_ptr<VizelView> makeView(double w, double h, double scale) {
  auto view = std::make_shared<VizelView>();
  view->setContentScaleFactor(scale);
  view->setBounds(platform::Rect::make(0, 0, w, h));
  return view;
}

void expectQuad(const std::array<float, 8>& quad, double x, double y) {
  const std::array<double, 8> expected{-x, -y, x, -y, -x, y, x, y};
  for (std::size_t i = 0; i < 8; ++i) EXPECT_NEAR(quad[i], expected[i], 1e-5) << "corner " << i / 2;
}

}  // namespace

TEST(VizelView, FillModeQuads) {
  auto view = makeView(320, 480, 2);
  EXPECT_EQ(view->fillMode(), kVizelFillModePreserveAspectRatio);
  EXPECT_EQ(view->sizeInPixels(), (platform::Size{640, 960}));
  runSynchronouslyOnVideoProcessingQueue([&] { view->setInputSize({1080, 1920}, 0); });

  struct Case {
    VizelFillMode mode;
    double x, y;
  };
  // I = 270 x 480 inside 320 x 480.
  for (const Case& c : {Case{kVizelFillModeStretch, 1, 1},
                        Case{kVizelFillModePreserveAspectRatio, 270.0 / 320.0, 1},
                        Case{kVizelFillModePreserveAspectRatioAndFill, 1, 320.0 / 270.0}}) {
    view->setFillMode(c.mode);
    SCOPED_TRACE(int(c.mode));
    expectQuad(view->imageVertices(), c.x, c.y);
  }
  EXPECT_NEAR(view->imageVertices()[7], 1.185185, 1e-5);

  // A landscape input in the same view, and an input turned by the view's rotation.
  view->setFillMode(kVizelFillModePreserveAspectRatio);
  runSynchronouslyOnVideoProcessingQueue([&] { view->setInputSize({480, 320}, 0); });
  expectQuad(view->imageVertices(), 1, (320.0 * 320.0 / 480.0) / 480.0);
  runSynchronouslyOnVideoProcessingQueue([&] {
    view->setInputRotation(kVizelRotateRight, 0);
    view->setInputSize({480, 320}, 0);  // turned: 320 x 480, the view's own shape
  });
  expectQuad(view->imageVertices(), 1, 1);
}

TEST(VizelView, PresentsTheFrameUprightOnBlack) {
  auto view = makeView(4, 2, 1);
  auto source = std::make_shared<FrameSource>();
  source->addTarget(view);

  // Stretch, same size: the presented picture is the frame itself, top row first.
  view->setFillMode(kVizelFillModeStretch);
  Picture frame(4, 2);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x)
      frame.set(x, y, {std::uint8_t(x * 50), std::uint8_t(y * 100), 7, 255});
  source->pushFrame(frame);
  auto presented = view->presentedFrame();
  ASSERT_NE(presented, nullptr);
  ASSERT_EQ(presented->width, 4);
  ASSERT_EQ(presented->height, 2);
  EXPECT_EQ(presented->rgba, frame.rgba);

  // Preserve aspect ratio: a square frame in a 4 x 2 view leaves black bars left and right.
  view->setFillMode(kVizelFillModePreserveAspectRatio);
  source->pushFrame(Picture(2, 2, {200, 100, 50, 255}));
  presented = view->presentedFrame();
  Picture shown(4, 2);
  shown.rgba = presented->rgba;
  for (int y = 0; y < 2; ++y) {
    EXPECT_EQ(shown.at(0, y), (Rgba{0, 0, 0, 255}));
    EXPECT_EQ(shown.at(1, y), (Rgba{200, 100, 50, 255}));
    EXPECT_EQ(shown.at(2, y), (Rgba{200, 100, 50, 255}));
    EXPECT_EQ(shown.at(3, y), (Rgba{0, 0, 0, 255}));
  }
  EXPECT_GT(presented->frameNumber, 1u);
  source->removeAllTargets();
}

TEST(VizelView, SurfaceIsRebuiltWhenTheBoundsChange) {
  auto view = makeView(10, 20, 2);
  EXPECT_EQ(view->sizeInPixels(), (platform::Size{20, 40}));
  int presentations = 0;
  view->setPresentationHandler([&] { ++presentations; });
  auto source = std::make_shared<FrameSource>();
  source->addTarget(view);
  source->pushFrame(Picture(5, 5, {1, 2, 3, 255}));
  EXPECT_EQ(view->presentedFrame()->width, 20);

  view->setBounds(platform::Rect::make(0, 0, 30, 15));
  EXPECT_EQ(view->sizeInPixels(), (platform::Size{60, 30}));
  source->pushFrame(Picture(5, 5, {1, 2, 3, 255}));
  EXPECT_EQ(view->presentedFrame()->width, 60);
  EXPECT_EQ(view->presentedFrame()->height, 30);

  // A zero size keeps the surface it has.
  view->setBounds(platform::Rect::make(0, 0, 0, 0));
  source->pushFrame(Picture(5, 5, {1, 2, 3, 255}));
  EXPECT_EQ(view->presentedFrame()->width, 60);
  EXPECT_EQ(presentations, 3);
  source->removeAllTargets();
}

TEST(VizelView, WithoutBoundsThereIsNoSurfaceAndFramesAreDropped) {
  auto view = std::make_shared<VizelView>();
  EXPECT_EQ(view->sizeInPixels(), (platform::Size{0, 0}));
  auto source = std::make_shared<FrameSource>();
  source->addTarget(view);
  source->pushFrame(Picture(5, 5));
  EXPECT_EQ(view->presentedFrame(), nullptr);
  // The frame's buffer still went back (no lock left behind).
  runSynchronouslyOnVideoProcessingQueue(
      [&] { EXPECT_EQ(source->lastFramebuffer->framebufferReferenceCount(), 0); });
  source->removeAllTargets();
}

TEST(VizelViewDeathTest, SurfaceThatCannotBeBuiltStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto view = std::make_shared<VizelView>();
        view->setContentScaleFactor(1);
        view->setBounds(platform::Rect::make(0, 0, 40000, 10));
      },
      "Failure with display framebuffer generation for display of size: 40000.000000, "
      "10.000000");
}

TEST(VizelView, IsAViewWhosePixelsTheUILayerComposites) {
  // A 6 x 4 window, white, with the camera view on its right 4 x 4 points.
  auto root = platform::View::create(platform::Rect::make(0, 0, 6, 4));
  root->setBackgroundColor(platform::Color::white());
  auto view = std::make_shared<VizelView>(platform::Rect::make(0, 0, 1, 1));
  view->setContentScaleFactor(1);
  root->addSubview(view);
  view->setFrame(platform::Rect::make(2, 0, 4, 4));  // a new size: the surface follows
  EXPECT_EQ(view->typeName(), "VizelView");
  EXPECT_EQ(view->sizeInPixels(), (platform::Size{4, 4}));
  EXPECT_FALSE(view->contentPixels().has_value()) << "nothing presented yet";

  // A square frame, red on top and blue below, as the chain delivers it (top row first).
  auto source = std::make_shared<FrameSource>();
  source->addTarget(view);
  Picture frame(2, 2);
  frame.set(0, 0, {255, 0, 0, 255});
  frame.set(1, 0, {255, 0, 0, 255});
  frame.set(0, 1, {0, 0, 255, 255});
  frame.set(1, 1, {0, 0, 255, 255});
  source->pushFrame(frame);

  auto pixels = view->contentPixels();
  ASSERT_TRUE(pixels.has_value());
  EXPECT_EQ(pixels->width, 4);
  EXPECT_EQ(pixels->height, 4);

  auto surface = platform::renderViewTree(*root, {6, 4}, 1.0);
  const std::vector<std::uint8_t> shown = platform::rgbaFromSurface(surface.get());
  auto at = [&](int x, int y) {
    const std::uint8_t* p = &shown[(std::size_t(y) * 6 + std::size_t(x)) * 4];
    return Rgba{p[0], p[1], p[2], p[3]};
  };
  for (int y = 0; y < 4; ++y) {
    EXPECT_EQ(at(0, y), (Rgba{255, 255, 255, 255})) << "left of the view, row " << y;
    EXPECT_EQ(at(1, y), (Rgba{255, 255, 255, 255})) << "left of the view, row " << y;
  }
  // Nearest-looking corners of each half: the top stays on top in the window.
  EXPECT_EQ(at(2, 0), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(at(5, 0), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(at(2, 3), (Rgba{0, 0, 255, 255}));
  EXPECT_EQ(at(5, 3), (Rgba{0, 0, 255, 255}));
  source->removeAllTargets();
}

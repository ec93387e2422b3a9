// A small scene drawn headless, checked pixel by pixel where the drawing must (and must not) be.

#include "platform/ui/render.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "platform/ui/controls.h"
#include "test_support.h"
#include "ui_test_support.h"

namespace {

using namespace platform;
using uitest::describe;
using uitest::near;
using uitest::pixelAt;

class UiRenderTest : public testsupport::MainLoopTest {};

std::shared_ptr<View> coloured(Rect frame, Color color) {
  auto v = View::create(frame);
  v->setBackgroundColor(color);
  return v;
}

// A slider turned by 270° stands upright with its minimum at the bottom: the thumb of a
// slider at its minimum is drawn low on the vertical track, not where the unturned slider
// would have put it.
TEST_F(UiRenderTest, TurnedSliderDrawsItsThumbAlongTheTurnedTrack) {
  auto root = coloured(Rect::make(0, 0, 300, 300), Color::black());
  auto slider = View::create<Slider>(Rect::make(50, 130, 200, 40));
  slider->setThumbImage(uitest::solidImage(20, 20, 255, 0, 0));
  slider->setMinimumTrackTintColor(std::nullopt);
  slider->setMaximumTrackTintColor(std::nullopt);
  slider->setTransform(AffineTransform::makeRotation(270 * M_PI / 180));
  root->addSubview(slider);

  struct Case {
    float value;
    Point thumb;      // where the thumb must be
    Point elsewhere;  // the other end of the turned track, and the unturned thumb's place
  };
  const Case cases[] = {
      {0.0f, {150, 240}, {150, 60}},
      {1.0f, {150, 60}, {150, 240}},
  };
  for (const Case& c : cases) {
    slider->setValue(c.value);
    auto surface = renderViewTree(*root, {300, 300}, 1.0);
    SCOPED_TRACE("value " + std::to_string(c.value));
    auto at = pixelAt(surface.get(), int(c.thumb.x), int(c.thumb.y));
    EXPECT_TRUE(near(at, 255, 0, 0)) << describe(at);
    auto other = pixelAt(surface.get(), int(c.elsewhere.x), int(c.elsewhere.y));
    EXPECT_TRUE(near(other, 0, 0, 0)) << describe(other);
    // Unturned, the thumb would sit at the left or right end of a horizontal track.
    for (int x : {60, 240}) {
      auto flat = pixelAt(surface.get(), x, 150);
      EXPECT_TRUE(near(flat, 0, 0, 0)) << x << " " << describe(flat);
    }
  }
}

// A rounded view that masks to its bounds clips its subviews to the rounded shape: the
// corner stays the background below, a child reaching out of the view is cut off.
TEST_F(UiRenderTest, MaskedRoundedViewClipsItsSubviewsToTheRoundedShape) {
  auto root = coloured(Rect::make(0, 0, 200, 200), Color::black());
  auto rounded = coloured(Rect::make(50, 50, 100, 100), Color::rgba(0, 1, 0));
  rounded->layer().setCornerRadius(40);
  rounded->layer().setMasksToBounds(true);
  rounded->addSubview(coloured(Rect::make(-30, -30, 160, 160), Color::rgba(1, 0, 0)));
  root->addSubview(rounded);

  auto surface = renderViewTree(*root, {200, 200}, 1.0);
  auto inside = pixelAt(surface.get(), 100, 100);
  EXPECT_TRUE(near(inside, 255, 0, 0)) << describe(inside);
  auto corner = pixelAt(surface.get(), 53, 53);  // inside the frame, outside the rounding
  EXPECT_TRUE(near(corner, 0, 0, 0)) << describe(corner);
  auto outside = pixelAt(surface.get(), 30, 100);  // the child's overhang
  EXPECT_TRUE(near(outside, 0, 0, 0)) << describe(outside);
  auto edge = pixelAt(surface.get(), 52, 100);  // straight edge, inside
  EXPECT_TRUE(near(edge, 255, 0, 0)) << describe(edge);

  // Without the mask the child's overhang shows.
  rounded->layer().setMasksToBounds(false);
  auto unmasked = renderViewTree(*root, {200, 200}, 1.0);
  auto overhang = pixelAt(unmasked.get(), 30, 100);
  EXPECT_TRUE(near(overhang, 255, 0, 0)) << describe(overhang);
}

TEST_F(UiRenderTest, HiddenViewAndItsSubviewsAreNotDrawn) {
  auto root = coloured(Rect::make(0, 0, 100, 100), Color::black());
  auto hidden = coloured(Rect::make(0, 0, 50, 100), Color::rgba(0, 0, 1));
  hidden->addSubview(coloured(Rect::make(10, 10, 20, 20), Color::white()));
  hidden->setHidden(true);
  auto shown = coloured(Rect::make(50, 0, 50, 100), Color::rgba(0, 0, 1));
  root->addSubview(hidden);
  root->addSubview(shown);

  auto surface = renderViewTree(*root, {100, 100}, 1.0);
  EXPECT_TRUE(near(pixelAt(surface.get(), 5, 50), 0, 0, 0));
  EXPECT_TRUE(near(pixelAt(surface.get(), 20, 20), 0, 0, 0));
  EXPECT_TRUE(near(pixelAt(surface.get(), 75, 50), 0, 0, 255));
}

// A translucent view is composed as a whole: its opaque child covers it and the pair is then
// blended once, so the parent's colour does not show through the child.
TEST_F(UiRenderTest, AlphaBlendsTheViewAndItsSubviewsAsOneGroup) {
  auto root = coloured(Rect::make(0, 0, 100, 100), Color::black());
  auto parent = coloured(Rect::make(0, 0, 100, 100), Color::white());
  parent->setAlpha(0.5);
  parent->addSubview(coloured(Rect::make(50, 0, 50, 100), Color::rgba(1, 0, 0)));
  root->addSubview(parent);

  auto surface = renderViewTree(*root, {100, 100}, 1.0);
  auto white = pixelAt(surface.get(), 25, 50);
  EXPECT_TRUE(near(white, 128, 128, 128)) << describe(white);
  auto red = pixelAt(surface.get(), 75, 50);
  EXPECT_TRUE(near(red, 128, 0, 0)) << describe(red);
}

// The surface is the point size times the scale, and the scene is drawn at that scale.
TEST_F(UiRenderTest, RendersAtTheScreenScale) {
  auto root = coloured(Rect::make(0, 0, 40, 30), Color::black());
  root->addSubview(coloured(Rect::make(20, 0, 20, 30), Color::white()));
  auto surface = renderViewTree(*root, {40, 30}, 2.0);
  EXPECT_EQ(cairo_image_surface_get_width(surface.get()), 80);
  EXPECT_EQ(cairo_image_surface_get_height(surface.get()), 60);
  EXPECT_TRUE(near(pixelAt(surface.get(), 38, 30), 0, 0, 0));
  EXPECT_TRUE(near(pixelAt(surface.get(), 42, 30), 255, 255, 255));
}

// The columns and rows with ink (anything brighter than the black background).
struct Ink {
  int minX = 1 << 30, maxX = -1, minY = 1 << 30, maxY = -1;
};
Ink inkOf(cairo_surface_t* surface) {
  Ink ink;
  for (int y = 0; y < cairo_image_surface_get_height(surface); ++y)
    for (int x = 0; x < cairo_image_surface_get_width(surface); ++x)
      if (pixelAt(surface, x, y).r > 100) {
        ink.minX = std::min(ink.minX, x);
        ink.maxX = std::max(ink.maxX, x);
        ink.minY = std::min(ink.minY, y);
        ink.maxY = std::max(ink.maxY, y);
      }
  return ink;
}

// Text measured in points fits its measured rectangle at every scale: a button title sized
// to its text is drawn whole on a 2× and a 3× screen, not cut to an ellipsis.
TEST_F(UiRenderTest, MeasuredTextFitsItsRectangleAtEveryScale) {
  const Font font = Font::systemFont(17);
  for (const char* text : {"OK", "Show alert", "Delete"}) {
    const Size size = measureText(text, font);
    auto root = coloured(Rect{{0, 0}, size}, Color::black());
    auto label = View::create<Label>(Rect{{0, 0}, size});
    label->setText(text);
    label->setFont(font);
    label->setTextColor(Color::white());
    root->addSubview(label);
    auto one = renderViewTree(*root, size, 1.0);
    const Ink base = inkOf(one.get());
    for (double scale : {2.0, 3.0}) {
      auto big = renderViewTree(*root, size, scale);
      const Ink ink = inkOf(big.get());
      EXPECT_NEAR(ink.maxX - ink.minX, (base.maxX - base.minX) * scale, 2 * scale)
          << text << " at " << scale;
    }
  }
}

// A label of any number of lines wraps its text over as many lines as its height holds.
TEST_F(UiRenderTest, LabelOfAnyNumberOfLinesWraps) {
  auto root = coloured(Rect::make(0, 0, 120, 200), Color::black());
  auto label = View::create<Label>(Rect::make(0, 0, 120, 200));
  label->setText("The camera screens come next. This window draws, animates and answers.");
  label->setFont(Font::systemFont(13));
  label->setTextColor(Color::white());
  label->setNumberOfLines(0);
  root->addSubview(label);
  auto surface = renderViewTree(*root, {120, 200}, 1.0);
  const Ink ink = inkOf(surface.get());
  EXPECT_GT(ink.maxY - ink.minY, 3 * 13);  // four lines or more, not one
  EXPECT_LT(ink.maxX, 120);
}

// A view that supplies its own pixels has them fitted into its bounds by its content mode.
class PixelSource : public View {
 public:
  using View::View;
  std::optional<PixelBuffer> contentPixels() override {
    // 2×1 pixels: red, then blue.
    static const std::uint8_t rgba[] = {255, 0, 0, 255, 0, 0, 255, 255};
    return PixelBuffer{2, 1, 8, rgba, nullptr};
  }
};

TEST_F(UiRenderTest, ViewSuppliedPixelsAreFittedByContentMode) {
  auto root = coloured(Rect::make(0, 0, 100, 100), Color::black());
  auto source = View::create<PixelSource>(Rect::make(0, 0, 100, 100));
  source->setContentMode(ContentMode::ScaleAspectFit);
  root->addSubview(source);
  auto surface = renderViewTree(*root, {100, 100}, 1.0);
  // Fitted: 100×50 in the middle, red on the left, blue on the right; clean bands above and
  // below, and the picture's edge rows as strong as its middle.
  struct Case {
    int x, y, r, g, b;
  };
  const Case cases[] = {{10, 50, 255, 0, 0}, {90, 50, 0, 0, 255}, {10, 26, 255, 0, 0},
                        {90, 73, 0, 0, 255}, {50, 10, 0, 0, 0},   {50, 90, 0, 0, 0},
                        {10, 24, 0, 0, 0},   {90, 76, 0, 0, 0}};
  for (const Case& c : cases) {
    auto p = pixelAt(surface.get(), c.x, c.y);
    EXPECT_TRUE(near(p, c.r, c.g, c.b)) << c.x << "," << c.y << " " << describe(p);
  }
}

}  // namespace

// Animations: the model value changes at once, what is drawn moves on the run loop's clock,
// completions run when the time is up, and a new animation takes over from what is drawn.

#include <gtest/gtest.h>

#include <optional>

#include "platform/ui/render.h"
#include "platform/ui/view.h"
#include "test_support.h"
#include "ui_test_support.h"

namespace {

using namespace platform;

class UiAnimationTest : public testsupport::MainLoopTest {};

TEST_F(UiAnimationTest, ModelChangesAtOnceAndTheDrawnValueFollowsTheClock) {
  auto view = View::create(Rect::make(0, 0, 10, 10));
  std::optional<bool> finished;
  View::animate(
      1.0, 0, AnimationCurve::Linear, [&] { view->setAlpha(0); }, [&](bool f) { finished = f; });
  EXPECT_EQ(view->alpha(), 0);
  EXPECT_EQ(view->presentationAlpha(), 1);
  advance(0.25);
  EXPECT_NEAR(view->presentationAlpha(), 0.75, 1e-9);
  EXPECT_FALSE(finished.has_value());
  advance(0.74);
  EXPECT_FALSE(finished.has_value());
  advance(0.02);
  ASSERT_TRUE(finished.has_value());
  EXPECT_TRUE(*finished);
  EXPECT_EQ(view->presentationAlpha(), 0);
  EXPECT_FALSE(view->hasAnimations());
}

TEST_F(UiAnimationTest, DelayHoldsTheDrawnValueAndPostponesTheCompletion) {
  auto view = View::create(Rect::make(0, 0, 10, 10));
  bool done = false;
  View::animate(
      1.0, 0.5, AnimationCurve::Linear,
      [&] {
        view->setCenter({100, 5});
      },
      [&](bool) { done = true; });
  EXPECT_EQ(view->center().x, 100);
  advance(0.4);
  EXPECT_EQ(view->presentationCenter().x, 5);
  advance(0.6);  // half-way through the movement
  EXPECT_NEAR(view->presentationCenter().x, 52.5, 1e-9);
  advance(0.45);
  EXPECT_FALSE(done);
  advance(0.1);
  EXPECT_TRUE(done);
}

TEST_F(UiAnimationTest, CurvesShapeTheProgress) {
  struct Case {
    AnimationCurve curve;
    double at25;  // expected eased progress at a quarter of the time (±0.02)
  };
  const Case cases[] = {
      {AnimationCurve::Linear, 0.25},
      {AnimationCurve::EaseInOut, 0.129},
      {AnimationCurve::EaseOut, 0.378},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(applyAnimationCurve(c.curve, 0.25), c.at25, 0.02);
    EXPECT_NEAR(applyAnimationCurve(c.curve, 0.5), c.curve == AnimationCurve::EaseOut ? 0.685 : 0.5,
                0.02);
    EXPECT_EQ(applyAnimationCurve(c.curve, 0), 0);
    EXPECT_EQ(applyAnimationCurve(c.curve, 1), 1);
  }
  // The default of the short form is ease-in-out.
  auto view = View::create(Rect::make(0, 0, 10, 10));
  View::animate(1.0, [&] { view->setAlpha(0); });
  advance(0.25);
  EXPECT_NEAR(view->presentationAlpha(), 1 - applyAnimationCurve(AnimationCurve::EaseInOut, 0.25),
              1e-9);
}

// Starting a new animation of the same property half-way moves on from the drawn value, and
// the first animation's completion hears that it did not finish.
TEST_F(UiAnimationTest, NewAnimationTakesOverFromTheDrawnValue) {
  auto view = View::create(Rect::make(0, 0, 10, 10));
  std::vector<std::pair<int, bool>> completions;
  View::animate(
      1.0, 0, AnimationCurve::Linear,
      [&] {
        view->setCenter({105, 5});
      },
      [&](bool f) { completions.emplace_back(1, f); });
  advance(0.5);
  EXPECT_NEAR(view->presentationCenter().x, 55, 1e-9);
  View::animate(
      1.0, 0, AnimationCurve::Linear,
      [&] {
        view->setCenter({5, 5});
      },
      [&](bool f) { completions.emplace_back(2, f); });
  EXPECT_NEAR(view->presentationCenter().x, 55, 1e-9);  // no jump
  advance(0.5);
  EXPECT_NEAR(view->presentationCenter().x, 30, 1e-9);
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0], std::make_pair(1, false));
  advance(0.5);
  ASSERT_EQ(completions.size(), 2u);
  EXPECT_EQ(completions[1], std::make_pair(2, true));
  EXPECT_EQ(view->presentationCenter().x, 5);
}

// A block that changes nothing still completes, finished, after its duration; a change made
// without animation inside an animation block is drawn at once.
TEST_F(UiAnimationTest, EmptyBlocksCompleteAndUnanimatedChangesShowAtOnce) {
  auto view = View::create(Rect::make(0, 0, 10, 10));
  std::optional<bool> finished;
  View::animate(
      0.3, [] {}, [&](bool f) { finished = f; });
  advance(0.2);
  EXPECT_FALSE(finished.has_value());
  advance(0.2);
  EXPECT_EQ(finished, std::optional<bool>(true));

  View::animate(1.0, [&] {
    View::performWithoutAnimation([&] { view->setAlpha(0.2); });
    view->setTag(4);
  });
  EXPECT_EQ(view->presentationAlpha(), 0.2);
  EXPECT_FALSE(view->hasAnimations());
}

// What is rendered is the drawn value, not the model value.
TEST_F(UiAnimationTest, RenderingShowsTheDrawnValue) {
  auto root = View::create(Rect::make(0, 0, 20, 10));
  root->setBackgroundColor(Color::black());
  auto box = View::create(Rect::make(0, 0, 10, 10));
  box->setBackgroundColor(Color::white());
  root->addSubview(box);
  View::animate(1.0, 0, AnimationCurve::Linear, [&] { box->setCenter({15, 5}); });
  advance(0.5);  // the box is drawn at x 5..15
  auto surface = renderViewTree(*root, {20, 10}, 1.0);
  EXPECT_TRUE(uitest::near(uitest::pixelAt(surface.get(), 2, 5), 0, 0, 0));
  EXPECT_TRUE(uitest::near(uitest::pixelAt(surface.get(), 12, 5), 255, 255, 255));
  EXPECT_TRUE(uitest::near(uitest::pixelAt(surface.get(), 17, 5), 0, 0, 0));
}

}  // namespace

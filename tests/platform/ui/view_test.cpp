// The view tree: hit testing and coordinate conversion through transforms, the tree
// operations, autoresizing, the exact class of a view, and touches reaching controls and
// gestures through the window.

#include <gtest/gtest.h>

#include <cmath>

#include "platform/ui/controls.h"
#include "platform/ui/gestures.h"
#include "platform/ui/scroll.h"
#include "platform/ui/window.h"
#include "test_support.h"

namespace {

using namespace platform;

class UiViewTest : public testsupport::MainLoopTest {};

// A 200×40 bar turned by 270° about its centre (150, 150) stands from y 50 to 250; its
// first 40 points (its "start" cap) end up at the bottom.
struct TurnedScene {
  std::shared_ptr<Window> window = std::make_shared<Window>(Rect::make(0, 0, 300, 300));
  std::shared_ptr<View> bar = View::create(Rect::make(50, 130, 200, 40));
  std::shared_ptr<View> cap = View::create(Rect::make(0, 0, 40, 40));
  TurnedScene() {
    bar->setTransform(AffineTransform::makeRotation(270 * M_PI / 180));
    bar->addSubview(cap);
    window->addSubview(bar);
  }
};

TEST_F(UiViewTest, HitTestingLooksThroughA270DegreeTurn) {
  TurnedScene s;
  struct Case {
    Point at;
    View* expected;
  };
  const Case cases[] = {
      {{150, 230}, s.cap.get()},     // the cap, now at the bottom
      {{150, 70}, s.bar.get()},      // the far end of the bar, now at the top
      {{150, 150}, s.bar.get()},     // the middle
      {{70, 150}, s.window.get()},   // where the unturned cap would have been
      {{230, 150}, s.window.get()},  // where the unturned far end would have been
      {{150, 20}, s.window.get()},   // above the turned bar
  };
  for (const Case& c : cases)
    EXPECT_EQ(s.window->hitTest(c.at), c.expected) << c.at.x << ", " << c.at.y;

  // The frame is the turned box; converting there and back returns the point.
  const Rect frame = s.bar->frame();
  EXPECT_NEAR(frame.minX(), 130, 1e-9);
  EXPECT_NEAR(frame.minY(), 50, 1e-9);
  EXPECT_NEAR(frame.width(), 40, 1e-9);
  EXPECT_NEAR(frame.height(), 200, 1e-9);
  const Point inCap = s.cap->convertPointFromView({150, 230}, s.window.get());
  EXPECT_NEAR(inCap.x, 20, 1e-9);
  EXPECT_NEAR(inCap.y, 20, 1e-9);
  const Point back = s.cap->convertPointToView(inCap, s.window.get());
  EXPECT_NEAR(back.x, 150, 1e-9);
  EXPECT_NEAR(back.y, 230, 1e-9);
}

TEST_F(UiViewTest, HitTestingSkipsHiddenTransparentAndNonInteractiveViews) {
  TurnedScene s;
  const Point onCap{150, 230};
  s.cap->setHidden(true);
  EXPECT_EQ(s.window->hitTest(onCap), s.bar.get());
  s.cap->setHidden(false);
  s.cap->setAlpha(0);
  EXPECT_EQ(s.window->hitTest(onCap), s.bar.get());
  s.cap->setAlpha(1);
  s.bar->setUserInteractionEnabled(false);  // takes its subviews with it
  EXPECT_EQ(s.window->hitTest(onCap), s.window.get());
}

TEST_F(UiViewTest, SubviewOrderAndRemoval) {
  auto root = View::create();
  auto a = View::create(), b = View::create(), c = View::create();
  root->addSubview(a);
  root->addSubview(b);
  root->insertSubview(c, 1);
  ASSERT_EQ(root->subviews().size(), 3u);
  EXPECT_EQ(root->subviews()[1], c);
  root->insertSubview(a, 99);  // moves it to the top
  EXPECT_EQ(root->subviews().back(), a);

  // Moving a view to another parent takes it out of the first.
  auto other = View::create();
  other->addSubview(b);
  EXPECT_EQ(root->subviews().size(), 2u);
  EXPECT_EQ(b->superview(), other.get());

  // A view cannot become its own ancestor's child.
  b->addSubview(other);
  EXPECT_EQ(other->superview(), nullptr);

  // Removing the last owner's reference inside removeFromSuperview is safe.
  std::weak_ptr<View> weak = c;
  c.reset();
  weak.lock()->removeFromSuperview();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(root->subviews().size(), 1u);
}

TEST_F(UiViewTest, TellsTheExactClassFromSubclasses) {
  auto plain = View::create();
  auto label = View::create<Label>();
  auto button = View::create<Button>();
  EXPECT_TRUE(plain->isMemberOfClass<View>());
  EXPECT_FALSE(label->isMemberOfClass<View>());
  EXPECT_TRUE(label->isKindOfClass<View>());
  EXPECT_FALSE(button->isMemberOfClass<Control>());
  EXPECT_TRUE(button->isKindOfClass<Control>());
}

TEST_F(UiViewTest, AutoresizingFollowsTheMask) {
  auto parent = View::create(Rect::make(0, 0, 100, 100));
  struct Case {
    unsigned mask;
    Rect expected;  // the child's frame after the parent grows to 200×150
  };
  const Case cases[] = {
      {AutoresizingNone, Rect::make(10, 10, 20, 20)},
      {AutoresizingFlexibleWidth | AutoresizingFlexibleHeight, Rect::make(10, 10, 120, 70)},
      {AutoresizingFlexibleLeftMargin | AutoresizingFlexibleTopMargin, Rect::make(110, 60, 20, 20)},
      // Left and right margins share the growth in proportion to their sizes (10 and 70).
      {AutoresizingFlexibleLeftMargin | AutoresizingFlexibleRightMargin,
       Rect::make(22.5, 10, 20, 20)},
  };
  for (const Case& c : cases) {
    parent->setFrame(Rect::make(0, 0, 100, 100));
    auto child = View::create(Rect::make(10, 10, 20, 20));
    child->setAutoresizingMask(c.mask);
    parent->addSubview(child);
    parent->setFrame(Rect::make(0, 0, 200, 150));
    EXPECT_EQ(child->frame(), c.expected) << "mask " << c.mask;
    child->removeFromSuperview();
  }
}

// A layout pass runs layoutSubviews once per request, parents before children.
TEST_F(UiViewTest, LayoutPassRunsOncePerRequest) {
  struct Counting : View {
    std::vector<std::string>* log;
    std::string name;
    Counting(std::vector<std::string>* l, std::string n) : log(l), name(std::move(n)) {}
    void layoutSubviews() override { log->push_back(name); }
  };
  std::vector<std::string> log;
  auto parent = std::make_shared<Counting>(&log, "parent");
  auto child = std::make_shared<Counting>(&log, "child");
  parent->addSubview(child);
  parent->layoutIfNeeded();
  EXPECT_EQ(log, (std::vector<std::string>{"parent", "child"}));
  parent->layoutIfNeeded();
  EXPECT_EQ(log.size(), 2u);
  child->setFrame(Rect::make(0, 0, 10, 10));  // a new size asks for layout again
  parent->layoutIfNeeded();
  EXPECT_EQ(log.back(), "child");
  EXPECT_EQ(log.size(), 3u);
}

// Touches from the window reach a button inside a turned parent; touch-up inside fires the
// action, a touch dragged far away and released does not.
TEST_F(UiViewTest, WindowTouchesDriveAButtonInsideATurnedView) {
  TurnedScene s;
  auto button = View::create<Button>(Rect::make(0, 0, 40, 40));
  s.bar->addSubview(button);
  int upInside = 0, upOutside = 0;
  button->addTarget(ControlEvent::TouchUpInside, [&](View*) { ++upInside; });
  button->addTarget(ControlEvent::TouchUpOutside, [&](View*) { ++upOutside; });

  s.window->tapAt({150, 230});
  EXPECT_EQ(upInside, 1);

  s.window->sendTouch(7, TouchPhase::Began, {150, 230});
  EXPECT_TRUE(button->isHighlighted());
  s.window->sendTouch(7, TouchPhase::Moved, {150, 60});
  EXPECT_FALSE(button->isHighlighted());
  s.window->sendTouch(7, TouchPhase::Ended, {150, 60});
  EXPECT_EQ(upInside, 1);
  EXPECT_EQ(upOutside, 1);

  s.window->tapAt({150, 100});  // the bar, not the button
  EXPECT_EQ(upInside, 1);
}

// Dragging the thumb of a slider turned by 270° upwards raises the value, with value-changed
// sent while the finger moves, and the value stays in the range past the end of the track.
TEST_F(UiViewTest, TurnedSliderFollowsTheFingerAndReportsWhileDragging) {
  auto window = std::make_shared<Window>(Rect::make(0, 0, 300, 300));
  auto slider = View::create<Slider>(Rect::make(50, 130, 200, 40));
  slider->setTransform(AffineTransform::makeRotation(270 * M_PI / 180));
  slider->setMinimumValue(1);
  slider->setMaximumValue(5);
  slider->setValue(1);
  window->addSubview(slider);
  std::vector<float> reported;
  slider->addTarget(ControlEvent::ValueChanged, [&](View* sender) {
    reported.push_back(static_cast<Slider*>(sender)->value());
  });

  // The thumb (28 points) of the minimum value is centred 14 points from the bottom end.
  window->sendTouch(1, TouchPhase::Began, {150, 236});
  window->sendTouch(1, TouchPhase::Moved, {150, 150});
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_NEAR(reported[0], 3.0, 0.05);
  window->sendTouch(1, TouchPhase::Moved, {150, -400});
  window->sendTouch(1, TouchPhase::Ended, {150, -400});
  EXPECT_FLOAT_EQ(slider->value(), 5);
  EXPECT_EQ(reported.back(), 5);

  // A value set from code is clamped and sends nothing.
  const auto before = reported.size();
  slider->setValue(9);
  EXPECT_FLOAT_EQ(slider->value(), 5);
  EXPECT_EQ(reported.size(), before);
}

TEST_F(UiViewTest, TapAndLongPressRecognisersOnTheTestClock) {
  auto window = std::make_shared<Window>(Rect::make(0, 0, 100, 100));
  auto target = View::create(Rect::make(0, 0, 100, 100));
  window->addSubview(target);
  int taps = 0;
  std::vector<GestureState> press;
  auto tap = std::make_shared<TapGestureRecognizer>([&](GestureRecognizer&) { ++taps; });
  auto hold = std::make_shared<LongPressGestureRecognizer>(
      [&](GestureRecognizer& g) { press.push_back(g.state()); });
  hold->setMinimumPressDuration(0.5);
  target->addGestureRecognizer(tap);
  target->addGestureRecognizer(hold);

  window->tapAt({50, 50});
  EXPECT_EQ(taps, 1);
  EXPECT_TRUE(press.empty());

  window->sendTouch(3, TouchPhase::Began, {50, 50});
  advance(0.4);
  EXPECT_TRUE(press.empty());
  advance(0.2);
  EXPECT_EQ(press, std::vector<GestureState>{GestureState::Began});
  window->sendTouch(3, TouchPhase::Moved, {60, 55});
  window->sendTouch(3, TouchPhase::Ended, {60, 55});
  EXPECT_EQ(press, (std::vector<GestureState>{GestureState::Began, GestureState::Changed,
                                              GestureState::Ended}));
  EXPECT_EQ(taps, 1);  // the long press took the touch from the tap
}

// A recogniser that delays touches holds them back from the view until it fails.
TEST_F(UiViewTest, DelayingRecogniserHoldsTouchesBackFromTheView) {
  auto window = std::make_shared<Window>(Rect::make(0, 0, 100, 100));
  auto button = View::create<Button>(Rect::make(0, 0, 100, 100));
  window->addSubview(button);
  int presses = 0;
  button->addTarget(ControlEvent::TouchUpInside, [&](View*) { ++presses; });
  std::vector<GestureState> held;
  auto hold = std::make_shared<LongPressGestureRecognizer>(
      [&](GestureRecognizer& g) { held.push_back(g.state()); });
  hold->setDelaysTouchesBegan(true);
  button->addGestureRecognizer(hold);

  window->sendTouch(1, TouchPhase::Began, {50, 50});
  EXPECT_FALSE(button->isHighlighted());  // held back
  window->sendTouch(1, TouchPhase::Ended, {50, 50});
  EXPECT_EQ(presses, 1);  // the press failed; the held touches reached the button
  EXPECT_TRUE(held.empty());

  window->sendTouch(2, TouchPhase::Began, {50, 50});
  advance(1.0);
  window->sendTouch(2, TouchPhase::Ended, {50, 50});
  EXPECT_EQ(presses, 1);  // recognised: the button never saw the touch
  EXPECT_EQ(held.front(), GestureState::Began);
}

// A paging scroll view dragged by a touch: the delegate hears every scroll, the view settles
// on a page boundary on the test clock, and hears once that the deceleration ended.
TEST_F(UiViewTest, PagingScrollViewSettlesOnAPage) {
  struct Recorder : ScrollViewDelegate {
    int scrolls = 0, ended = 0;
    void scrollViewDidScroll(ScrollView*) override { ++scrolls; }
    void scrollViewDidEndDecelerating(ScrollView*) override { ++ended; }
  };
  struct Case {
    const char* name;
    double to;          // where the finger is lifted (it starts at x 90)
    double fingerTime;  // how long the drag took
    double page;        // the offset it settles on
  };
  const Case cases[] = {
      {"past half a page", 20, 1.0, 100},
      {"short of half a page", 60, 1.0, 0},
      {"a quick flick", 70, 0.02, 100},
  };
  for (const Case& c : cases) {
    auto window = std::make_shared<Window>(Rect::make(0, 0, 100, 100));
    auto pager = View::create<ScrollView>(Rect::make(0, 0, 100, 100));
    pager->setContentSize({300, 100});
    pager->setPagingEnabled(true);
    Recorder recorder;
    pager->setDelegate(&recorder);
    window->addSubview(pager);

    window->sendTouch(1, TouchPhase::Began, {90, 50});
    window->sendTouch(1, TouchPhase::Moved, {85, 50});  // within the slop: no scroll yet
    EXPECT_EQ(pager->contentOffset().x, 0) << c.name;
    advance(c.fingerTime);
    window->sendTouch(1, TouchPhase::Moved, {c.to, 50});
    EXPECT_TRUE(pager->isDragging()) << c.name;
    EXPECT_EQ(pager->contentOffset().x, 90 - c.to) << c.name;
    window->sendTouch(1, TouchPhase::Ended, {c.to, 50});
    EXPECT_EQ(recorder.ended, 0) << c.name;
    advance(0.5);
    EXPECT_EQ(pager->contentOffset().x, c.page) << c.name;
    EXPECT_EQ(pager->presentationBounds().origin.x, c.page) << c.name;
    EXPECT_EQ(recorder.ended, 1) << c.name;
    EXPECT_GE(recorder.scrolls, 2) << c.name;
  }
}

}  // namespace

// What a desktop adds to the touch screens: key commands reaching the screen on top (and an
// alert keeping them), the mouse wheel scrolling and paging, and what the window's redraws rely
// on: animations in flight, the count of off-thread changes, drawing into a reused surface and
// pixel buffers converted once per picture.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/alert.h"
#include "platform/ui/application.h"
#include "platform/ui/controller.h"
#include "platform/ui/render.h"
#include "platform/ui/scroll.h"
#include "platform/ui/window.h"
#include "test_support.h"
#include "ui_test_support.h"

namespace {

using namespace platform;

// A screen that records the key commands it is given and takes only those it is told to.
class KeyScreen : public ViewController {
 public:
  KeyScreen(std::string name, std::vector<std::string>* log, std::vector<KeyCommand> takes)
      : name_(std::move(name)), log_(log), takes_(std::move(takes)) {}
  bool handleKeyCommand(KeyCommand command) override {
    const bool taken = std::find(takes_.begin(), takes_.end(), command) != takes_.end();
    if (taken) log_->push_back(name_ + ":" + std::to_string(static_cast<int>(command)));
    return taken;
  }

 private:
  std::string name_;
  std::vector<std::string>* log_;
  std::vector<KeyCommand> takes_;
};

class DesktopInputTest : public testsupport::MainLoopTest {
 protected:
  std::shared_ptr<Window> window = std::make_shared<Window>(Rect::make(0, 0, 320, 480));
  std::vector<std::string> log;
  static std::string entry(const char* name, KeyCommand command) {
    return std::string(name) + ":" + std::to_string(static_cast<int>(command));
  }
};

// The top screen of the navigation stack hears a key first; one presented over it hears it
// before that; a key nobody takes is reported as not handled; nothing acts mid-slide.
TEST_F(DesktopInputTest, KeyCommandsReachTheScreenOnTopThenTheOnesUnderIt) {
  auto root = std::make_shared<KeyScreen>("root", &log, std::vector{KeyCommand::Shutter});
  auto pushed = std::make_shared<KeyScreen>("pushed", &log, std::vector{KeyCommand::Back});
  auto navigation = std::make_shared<NavigationController>(root);
  window->setRootViewController(navigation);
  window->makeKeyAndVisible();

  EXPECT_TRUE(window->handleKeyCommand(KeyCommand::Shutter));
  navigation->pushViewController(pushed, true);
  EXPECT_TRUE(window->handleKeyCommand(KeyCommand::Shutter));  // swallowed while sliding
  advance(1);
  EXPECT_TRUE(window->handleKeyCommand(KeyCommand::Back));
  // The pushed screen has no use for the shutter, and the one under it in the stack is not
  // shown: nobody takes it.
  EXPECT_FALSE(window->handleKeyCommand(KeyCommand::Shutter));

  auto presented = std::make_shared<KeyScreen>("presented", &log, std::vector{KeyCommand::Delete});
  navigation->presentViewController(presented, false);
  EXPECT_TRUE(window->handleKeyCommand(KeyCommand::Delete));
  EXPECT_TRUE(window->handleKeyCommand(KeyCommand::Back));  // passed on to the stack under it
  EXPECT_FALSE(window->handleKeyCommand(KeyCommand::NextPage));

  EXPECT_EQ(log, (std::vector<std::string>{
                     entry("root", KeyCommand::Shutter), entry("pushed", KeyCommand::Back),
                     entry("presented", KeyCommand::Delete), entry("pushed", KeyCommand::Back)}));
}

// An alert keeps every key from the screens under it: it stays up until answered, so the
// shutter's press while it is shown goes to nobody. Escape chooses its cancelling action; an
// alert without one stays.
TEST_F(DesktopInputTest, AnAlertKeepsTheKeysAndEscapeCancelsIt) {
  const struct {
    const char* label;
    bool hasCancel;
  } cases[] = {{"with Cancel", true}, {"without Cancel", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    log.clear();
    auto root = std::make_shared<KeyScreen>(
        "root", &log, std::vector{KeyCommand::Shutter, KeyCommand::Back, KeyCommand::Delete});
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    std::vector<std::string> chosen;
    auto alert = AlertController::alertControllerWithTitle("Title", "Message");
    alert->addAction(
        AlertAction::actionWithTitle("Delete", AlertActionStyle::Destructive,
                                     [&](AlertAction&) { chosen.push_back("Delete"); }));
    if (c.hasCancel)
      alert->addAction(AlertAction::actionWithTitle(
          "Cancel", AlertActionStyle::Cancel, [&](AlertAction&) { chosen.push_back("Cancel"); }));
    root->presentViewController(alert, false);
    advance(0.5);

    for (auto command : {KeyCommand::Shutter, KeyCommand::Delete, KeyCommand::NextPage})
      EXPECT_TRUE(window->handleKeyCommand(command));
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(window->topViewController(), alert.get());
    EXPECT_TRUE(chosen.empty());

    EXPECT_TRUE(window->handleKeyCommand(KeyCommand::Back));
    advance(1);
    if (c.hasCancel) {
      EXPECT_EQ(chosen, std::vector<std::string>{"Cancel"});
      EXPECT_EQ(window->topViewController(), root.get());
      EXPECT_TRUE(window->handleKeyCommand(KeyCommand::Shutter));
      EXPECT_EQ(log, std::vector<std::string>{entry("root", KeyCommand::Shutter)});
    } else {
      EXPECT_TRUE(chosen.empty());
      EXPECT_EQ(window->topViewController(), alert.get());
    }
    window->setRootViewController(nullptr);
  }
}

class PageCounter : public ScrollViewDelegate {
 public:
  void scrollViewDidEndDecelerating(ScrollView*) override { ++ended; }
  int ended = 0;
};

// The wheel moves a scroll view by steps within its content; a pager turns one page a notch
// (the ordinary wheel turns a horizontal pager too) and tells its delegate as a swipe does;
// at either end nothing moves and the wheel is left to the views around.
TEST_F(DesktopInputTest, TheWheelScrollsWithinTheContentAndTurnsPagerPages) {
  auto outer = std::make_shared<ScrollView>(Rect::make(0, 0, 320, 480));
  outer->setContentSize({320, 1000});
  auto pager = std::make_shared<ScrollView>(Rect::make(0, 0, 320, 200));
  pager->setContentSize({960, 200});
  pager->setPagingEnabled(true);
  PageCounter counter;
  pager->setDelegate(&counter);
  outer->addSubview(pager);
  window->addSubview(outer);

  const Point overPager{100, 100}, belowPager{100, 300};
  const struct {
    const char* label;
    Point at;
    double dx, dy;
    bool moved;
    Point outerOffset, pagerOffset;
    int pagesTurned;
  } steps[] = {
      {"down over the text", belowPager, 0, 2, true, {0, 2 * ScrollView::kWheelStep}, {0, 0}, 0},
      {"up past the top", belowPager, 0, -5, true, {0, 0}, {0, 0}, 0},
      {"up at the top", belowPager, 0, -1, false, {0, 0}, {0, 0}, 0},
      {"down over the pager", overPager, 0, 1, true, {0, 0}, {320, 0}, 1},
      {"right over the pager", overPager, 1, 0, true, {0, 0}, {640, 0}, 2},
      // The pager is at its last page: the wheel scrolls what holds it.
      {"down at the last page", overPager, 0, 1, true, {0, ScrollView::kWheelStep}, {640, 0}, 2},
      {"back a page", overPager, 0, -3, true, {0, ScrollView::kWheelStep}, {320, 0}, 3},
      {"far down", belowPager, 0, 100, true, {0, 520}, {320, 0}, 3},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.label);
    EXPECT_EQ(window->scrollWheel(s.at, s.dx, s.dy), s.moved);
    EXPECT_EQ(outer->contentOffset(), s.outerOffset);
    EXPECT_EQ(pager->contentOffset(), s.pagerOffset);
    EXPECT_EQ(counter.ended, s.pagesTurned);
  }
}

// Key commands page a pager the same way, and stop at its ends.
TEST_F(DesktopInputTest, TurningPagesStopsAtTheEnds) {
  auto pager = std::make_shared<ScrollView>(Rect::make(0, 0, 320, 200));
  pager->setContentSize({960, 200});
  pager->setPagingEnabled(true);
  EXPECT_FALSE(pager->turnPage(-1));
  EXPECT_TRUE(pager->turnPage(1));
  EXPECT_TRUE(pager->turnPage(1));
  EXPECT_FALSE(pager->turnPage(1));
  EXPECT_EQ(pager->contentOffset(), (Point{640, 0}));
  pager->setPagingEnabled(false);
  EXPECT_FALSE(pager->turnPage(-1));
}

// An animation is in flight from its start until its end (a view's drawn values change with
// time alone), whatever it animates; a block that moves nothing is not.
TEST_F(DesktopInputTest, AnimationsAreInFlightUntilTheirEnd) {
  auto view = std::make_shared<View>(Rect::make(0, 0, 10, 10));
  auto holder = std::make_shared<View>(Rect::make(0, 0, 10, 10));
  holder->addSubview(view);
  window->addSubview(holder);
  EXPECT_FALSE(View::animationsInFlight());
  View::animate(0.3, [&] { view->setAlpha(0.5); });
  EXPECT_TRUE(View::animationsInFlight());
  advance(0.2);
  EXPECT_TRUE(View::animationsInFlight());
  advance(0.2);
  EXPECT_FALSE(View::animationsInFlight());
  View::animate(0.3, [] {});
  EXPECT_FALSE(View::animationsInFlight());
  // Superseded by a change without animation: nothing moves any more.
  View::animate(0.3, [&] { view->setAlpha(1); });
  View::performWithoutAnimation([&] { view->setAlpha(0.2); });
  EXPECT_FALSE(View::animationsInFlight());

  // What cannot be seen does not count: hidden itself or inside a hidden view, or out of any
  // window.
  View::animate(1, [&] { view->setAlpha(0.7); });
  EXPECT_TRUE(View::animationsInFlight());
  holder->setHidden(true);
  EXPECT_FALSE(View::animationsInFlight());
  holder->setHidden(false);
  view->setHidden(true);
  EXPECT_FALSE(View::animationsInFlight());
  view->setHidden(false);
  holder->removeFromSuperview();
  EXPECT_FALSE(View::animationsInFlight());
}

// A view supplying numbered pictures, as the camera's view does.
class PictureView : public View {
 public:
  using View::View;
  std::optional<PixelBuffer> contentPixels() override { return pixels; }
  PixelBuffer pixels;
};

// The window draws into the surface it drew into before, and a pixel buffer drawn again with
// the same generation is not read again: only a new generation (a new picture in the same
// memory) shows new pixels.
TEST_F(DesktopInputTest, RedrawsReuseTheSurfaceAndConvertEachPictureOnce) {
  auto view = std::make_shared<PictureView>(Rect::make(0, 0, 4, 4));
  std::vector<std::uint8_t> rgba(4 * 4 * 4, 255);
  auto fill = [&](std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
      rgba[i] = r;
      rgba[i + 1] = g;
      rgba[i + 2] = b;
    }
  };
  fill(255, 0, 0);
  view->pixels = PixelBuffer{4, 4, 16, rgba.data(), nullptr, 1};
  window->setFrame(Rect::make(0, 0, 4, 4));
  window->addSubview(view);

  SurfacePtr first = window->snapshot(1);
  cairo_surface_t* memory = first.get();
  EXPECT_TRUE(uitest::near(uitest::pixelAt(first.get(), 1, 1), 255, 0, 0));

  // Same memory, same generation: the picture drawn before is used.
  fill(0, 0, 255);
  SurfacePtr second = window->snapshot(1, std::move(first));
  EXPECT_EQ(second.get(), memory);
  EXPECT_TRUE(uitest::near(uitest::pixelAt(second.get(), 1, 1), 255, 0, 0));

  // A new generation shows the new pixels; a different size gets a new surface.
  view->pixels.generation = 2;
  SurfacePtr third = window->snapshot(1, std::move(second));
  EXPECT_EQ(third.get(), memory);
  EXPECT_TRUE(uitest::near(uitest::pixelAt(third.get(), 1, 1), 0, 0, 255))
      << uitest::describe(uitest::pixelAt(third.get(), 1, 1));
  SurfacePtr doubled = window->snapshot(2, std::move(third));
  EXPECT_EQ(cairo_image_surface_get_width(doubled.get()), 8);

  // Without a generation every drawing reads the pixels.
  view->pixels.generation = 0;
  fill(0, 255, 0);
  SurfacePtr unnumbered = window->snapshot(1);
  EXPECT_TRUE(uitest::near(uitest::pixelAt(unnumbered.get(), 1, 1), 0, 255, 0));
}

TEST_F(DesktopInputTest, OffThreadChangesAreCounted) {
  const auto before = displayChanges();
  std::thread([] { setNeedsDisplay(); }).join();
  EXPECT_EQ(displayChanges(), before + 1);
}

}  // namespace

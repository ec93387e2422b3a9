// The share sheet and the movie player screen.

#include <gtest/gtest.h>

#include "platform/base/notification_center.h"
#include "platform/ui/application.h"
#include "platform/ui/player_screen.h"
#include "platform/ui/render.h"
#include "platform/ui/share_sheet.h"
#include "test_support.h"
#include "ui_test_support.h"

namespace {

using namespace platform;

class UiMediaScreensTest : public testsupport::MainLoopTest {
 protected:
  UiMediaScreensTest() {
    // Resetting before installing the root means each test starts with no screens presented by an
    // earlier test; the destructor resets again for the next one.
    Application::shared().reset();
    root = std::make_shared<ViewController>();
    Application::shared().setRootViewController(root);
  }
  ~UiMediaScreensTest() override { Application::shared().reset(); }
  // Taps the button of the presented sheet with this title.
  void choose(AlertController& sheet, const std::string& title) {
    // Lays the window out first so the button frames are current before they are converted and
    // tapped.
    Window* window = Application::shared().keyWindow();
    window->layoutIfNeeded();
    for (Button* b : sheet.actionButtons()) {
      if (b->currentTitle() != title) continue;
      // With nullptr the rect is converted out of the button's own coordinates into the
      // coordinates that tapAt takes, so the tap lands on the button's middle.
      const Rect r = b->convertRectToView(b->bounds(), nullptr);
      window->tapAt({r.midX(), r.midY()});
      // One second lets the sheet's dismissal finish before the caller checks the result.
      advance(1.0);
      return;
    }
    // Reached only when no action button has this title; the test is marked failed but goes on.
    ADD_FAILURE() << "no button " << title;
  }
  std::shared_ptr<ViewController> root;
};

TEST_F(UiMediaScreensTest, ShareSheetOpensAFileOrIsCancelled) {
  std::vector<std::string> opened;
  // Records each URL instead of opening it, and returns true so the open counts as succeeded.
  Application::shared().setURLOpener([&](const std::string& url) {
    opened.push_back(url);
    return true;
  });
  struct Case {
    std::string choice;
    std::string activity;
    bool completed;
    std::size_t opens;
  };
  // "Open" must report ("Open", true) and open the file URL once; "Cancel" must report an empty
  // activity with false and open nothing.
  const Case cases[] = {{"Open", "Open", true, 1}, {"Cancel", "", false, 0}};
  for (const Case& c : cases) {
    // The opener is shared by both cases, so the count starts again for each one.
    opened.clear();
    auto sheet = std::make_shared<ShareSheetController>(
        std::vector<ShareItem>{ShareItem::fileURL("file:///tmp/1700000000.m4v")});
    // Collects every completion call, so the comparison below also proves the handler ran exactly
    // once.
    std::vector<std::pair<std::string, bool>> told;
    sheet->setCompletionHandler(
        [&](const std::string& a, bool done) { told.emplace_back(a, done); });
    root->presentViewController(sheet, true);
    // Lets the presentation finish, so the sheet's buttons are on screen before one is tapped.
    advance(1.0);
    choose(*sheet, c.choice);
    EXPECT_EQ(told, (std::vector<std::pair<std::string, bool>>{{c.activity, c.completed}}))
        << c.choice;
    EXPECT_EQ(opened.size(), c.opens);
    // Either choice dismisses the sheet from the root.
    EXPECT_EQ(root->presentedViewController(), nullptr);
  }

  // A picture has nothing to open; added activities come before the cancel choice.
  auto sheet = std::make_shared<ShareSheetController>(
      std::vector<ShareItem>{ShareItem::picture(uitest::solidImage(2, 2, 0, 0, 0))});
  // The predicate accepts a single item, so Save applies to the one picture.
  sheet->addActivity("Save", [](const std::vector<ShareItem>& items) { return items.size() == 1; });
  ASSERT_EQ(sheet->actions().size(), 2u);
  EXPECT_EQ(sheet->actions()[0]->title(), "Save");
  EXPECT_EQ(sheet->actions()[1]->title(), "Cancel");
}

// A source whose every frame is one opaque red pixel, so any point the picture covers renders red;
// play and pause only flip a flag the test reads.
class StillSource : public PlaybackSource {
 public:
  void play() override { playing = true; }
  void pause() override { playing = false; }
  bool isPlaying() const override { return playing; }
  std::optional<PixelBuffer> currentFrame() override {
    // Static, so the pixel data the returned buffer points at outlives the call.
    static const std::uint8_t red[] = {255, 0, 0, 255};
    return PixelBuffer{1, 1, 4, red, nullptr};
  }
  bool playing = false;
};

TEST_F(UiMediaScreensTest, PlayerScreenShowsFramesAndReportsTheEnd) {
  auto source = std::make_shared<StillSource>();
  auto player = std::make_shared<PlayerScreenController>(source);
  root->presentViewController(player, false);
  source->play();

  // Rendering the whole screen checks that the player draws the source's current frame where the
  // picture sits.
  auto surface = Application::shared().renderScreen(1.0);
  auto p = uitest::pixelAt(surface.get(), 187, 400);
  EXPECT_TRUE(uitest::near(p, 255, 0, 0)) << uitest::describe(p);

  int ended = 0;
  auto token = NotificationCenter::defaultCenter().addObserver(
      kPlayerItemDidPlayToEndTimeNotification, [&](const Notification& n) {
        // Counts only notifications whose object is this source; the object is expected to hold a
        // PlaybackSource*.
        ended += std::any_cast<PlaybackSource*>(n.object) == source.get();
      });
  source->didPlayToEnd();
  // Checked with no time advanced, so the notification is delivered during didPlayToEnd.
  EXPECT_EQ(ended, 1);
  // Removing the observer keeps the lambda, which captures locals, from being called after this
  // test.
  NotificationCenter::defaultCenter().removeObserver(token);

  Application::shared().keyWindow()->tapAt({187, 400});  // a tap on the picture pauses
  EXPECT_FALSE(source->playing);
  source->play();
  // Lays out before reading the Done button's frame, since play() has just been called and the
  // frame must be current.
  Application::shared().keyWindow()->layoutIfNeeded();
  const Rect done =
      player->doneButton()->convertRectToView(player->doneButton()->bounds(), nullptr);
  Application::shared().keyWindow()->tapAt({done.midX(), done.midY()});
  // Lets the dismissal finish before checking that nothing is presented.
  advance(1.0);
  EXPECT_EQ(root->presentedViewController(), nullptr);
  EXPECT_FALSE(source->playing);  // closing the screen stops playback
}

// A source that knows its length: the scrubber follows its position and moves it.
class TimedSource : public StillSource {
 public:
  // Starts at 10 of 75 seconds, so the labels read 0:10 elapsed and -1:05 remaining (75 − 10 = 65
  // s).
  double position() const override { return at; }
  double duration() const override { return 75; }
  void seek(double seconds) override {
    at = seconds;
    // Every seek is kept, so the test can check where the drag sent playback.
    seeks.push_back(seconds);
  }
  double at = 10;
  std::vector<double> seeks;
};

TEST_F(UiMediaScreensTest, PlayerScrubberShowsTheTimesAndSeeks) {
  auto still = std::make_shared<PlayerScreenController>(std::make_shared<StillSource>());
  root->presentViewController(still, false);
  // StillSource overrides no duration, so this screen must hide its scrubber.
  EXPECT_TRUE(still->scrubber()->isHidden()) << "no length, no scrubber";
  // Dismissed without animation, so the next screen can be presented at once.
  still->dismissViewController(false);

  auto source = std::make_shared<TimedSource>();
  auto player = std::make_shared<PlayerScreenController>(source);
  root->presentViewController(player, false);
  Window* window = Application::shared().keyWindow();
  window->layoutIfNeeded();
  EXPECT_FALSE(player->scrubber()->isHidden());
  EXPECT_EQ(player->elapsedLabel()->text(), "0:10");
  EXPECT_EQ(player->remainingLabel()->text(), "-1:05");
  source->at = 42;
  // The position changed under the screen; 0.3 s gives its timer time to poll and update the
  // slider and label.
  advance(0.3);  // the screen's timer catches up with playback
  EXPECT_EQ(player->scrubber()->value(), 42.0f);
  EXPECT_EQ(player->elapsedLabel()->text(), "0:42");

  // Dragged from its thumb to the middle of the track: the movie goes there.
  Slider* scrubber = player->scrubber();
  const Rect thumb = scrubber->convertRectToView(scrubber->thumbRect(), nullptr);
  const Rect track = scrubber->convertRectToView(scrubber->trackRect(), nullptr);
  window->sendTouch(1, TouchPhase::Began, {thumb.midX(), thumb.midY()});
  // Keeps the finger's y and moves it to the track's middle, so only the value changes.
  window->sendTouch(1, TouchPhase::Moved, {track.midX(), thumb.midY()});
  source->at = 50;  // playback moving on meanwhile does not move the thumb under the finger
  advance(0.3);
  window->sendTouch(1, TouchPhase::Ended, {track.midX(), thumb.midY()});
  ASSERT_FALSE(source->seeks.empty());
  // The track spans 0–75 s, so its middle is 37.5; the 2 s tolerance allows for where the thumb's
  // centre can reach on the track.
  EXPECT_NEAR(source->seeks.back(), 37.5, 2.0);
  EXPECT_NEAR(player->scrubber()->value(), 37.5, 2.0);
  player->dismissViewController(false);

  // 59.6 becomes 1:00, so seconds are rounded to the nearest; past an hour the text gains an hour
  // field (3723 s = 1:02:03); negatives show as 0:00.
  const std::pair<double, const char*> times[] = {
      {0, "0:00"}, {7.4, "0:07"}, {59.6, "1:00"}, {3723, "1:02:03"}, {-3, "0:00"}};
  for (const auto& [seconds, text] : times)
    EXPECT_EQ(PlayerScreenController::formatTime(seconds), text) << seconds;

  // Elapsed and remaining add up to the length shown, and neither runs ahead of the picture.
  const struct {
    double at, length;
    const char *elapsed, *remaining;
  } progress[] = {
      {0, 5.25, "0:00", "-0:05"},    {2.625, 5.25, "0:02", "-0:03"}, {4.99, 5.25, "0:04", "-0:01"},
      {5.25, 5.25, "0:05", "-0:00"}, {5.0, 5.6, "0:05", "-0:01"},    {5.6, 5.6, "0:06", "-0:00"},
      {59.9, 120, "0:59", "-1:01"},  {0.4, 0.4, "0:00", "-0:00"},
  };
  // Elapsed is floored and the length rounded, and remaining is their difference: 4.99 of 5.25
  // gives 4 elapsed and 5 − 4 = 1 remaining; 5.0 of 5.6 gives 5 and 6 − 5 = 1.
  for (const auto& p : progress) {
    const auto [elapsed, remaining] = PlayerScreenController::progressTexts(p.at, p.length);
    EXPECT_EQ(elapsed, p.elapsed) << p.at << " of " << p.length;
    EXPECT_EQ(remaining, p.remaining) << p.at << " of " << p.length;
  }
}

}  // namespace

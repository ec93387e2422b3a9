// The application: launching the root screen, the screenshot of the screen, the application
// events, the turning of the simulated device, URL hand-off and alerts.

#include "platform/ui/application.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/base/device.h"
#include "platform/base/notification_center.h"
#include "platform/base/paths.h"
#include "platform/ui/alert.h"
#include "platform/ui/demo.h"
#include "platform/ui/host.h"
#include "platform/ui/layout.h"
#include "test_support.h"
#include "ui_test_support.h"

namespace {

using namespace platform;

class UiApplicationTest : public testsupport::MainLoopTest {
 protected:
  UiApplicationTest() {
    // Every test starts on this simulated device in portrait; it gives the 375 by 667 point screen
    // the assertions rely on. The shared application is reset here and in the destructor, so one
    // test's delegate, windows and launch do not carry into the next.
    Device::configure("iphone-8");
    Device::setOrientation(DeviceOrientation::Portrait);
    Application::shared().reset();
  }
  ~UiApplicationTest() override { Application::shared().reset(); }
};

// Appends each application callback to events as a string in call order, so a test can compare the
// whole sequence at once; mask lets a test choose which interface orientations the delegate
// allows.
struct RecordingDelegate : ApplicationDelegate {
  std::vector<std::string> events;
  InterfaceOrientationMask mask = kOrientationMaskAll;
  bool didFinishLaunchingWithOptions(Application&, const LaunchOptions&) override {
    events.push_back("launch");
    return true;
  }
  bool openURL(Application&, const std::string& url) override {
    events.push_back("open " + url);
    return true;
  }
  InterfaceOrientationMask supportedInterfaceOrientationsForWindow(Application&, Window*) override {
    return mask;
  }
  void willResignActive(Application&) override { events.push_back("resign"); }
  void didEnterBackground(Application&) override { events.push_back("background"); }
  void willEnterForeground(Application&) override { events.push_back("foreground"); }
  void didBecomeActive(Application&) override { events.push_back("active"); }
};

TEST_F(UiApplicationTest, LaunchesTheFallbackScreenAndWritesAScreenshot) {
  Application& app = Application::shared();
  RecordingDelegate delegate;
  app.setDelegate(&delegate);
  LaunchOptions options;
  options.url = "umbrix-korvane://photo";
  // The first layout name does not exist, so launch builds the second, and the demo screen becomes
  // the key window's root. The URL in the options reaches openURL after the launch callback and
  // before the application becomes active.
  ASSERT_TRUE(app.launch(options, "NoSuchLayout", "Demo"));
  EXPECT_EQ(delegate.events,
            (std::vector<std::string>{"launch", "open umbrix-korvane://photo", "active"}));
  ASSERT_NE(app.keyWindow(), nullptr);
  EXPECT_NE(dynamic_cast<DemoViewController*>(app.keyWindow()->rootViewController()), nullptr);

  testsupport::TempDir out;
  const std::string path = out.file("screen.png");
  ASSERT_TRUE(app.writeScreenshot(path));
  cairo_surface_t* png = cairo_image_surface_create_from_png(path.c_str());
  ASSERT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS);
  // The screen is 375 by 667 points at scale 2, so the picture is 750 by 1334 pixels.
  EXPECT_EQ(cairo_image_surface_get_width(png), 750);  // 375 points at scale 2
  EXPECT_EQ(cairo_image_surface_get_height(png), 1334);
  // The demo's dark background, and its green box in the middle.
  EXPECT_TRUE(uitest::near(uitest::pixelAt(png, 700, 700), 0x14, 0x16, 0x1a));
  EXPECT_TRUE(uitest::near(uitest::pixelAt(png, 375, 480), 0x2b, 0xd9, 0x5a));
  cairo_surface_destroy(png);

  // A folder that does not exist is not created; writing there returns false.
  EXPECT_FALSE(app.writeScreenshot(out.file("missing-folder/screen.png")));
}

// A root screen installed before the host runs is kept by launch.
TEST_F(UiApplicationTest, LaunchKeepsAnInstalledRootScreen) {
  Application& app = Application::shared();
  auto root = std::make_shared<ViewController>();
  app.setRootViewController(root);
  // Neither layout exists, yet launch succeeds because a root screen is already installed; compare
  // LaunchWithoutAnyScreenFails, where nothing is installed.
  ASSERT_TRUE(app.launch({}, "NoSuchLayout", "NoSuchLayoutEither"));
  EXPECT_TRUE(app.hasLaunched());
  EXPECT_EQ(app.rootViewController(), root.get());
  // The kept root is sized to the whole simulated screen and has appeared.
  EXPECT_EQ(root->view()->frame().size, (Size{375, 667}));
  EXPECT_EQ(root->appearance(), ViewController::Appearance::Appeared);
}

// A main layout that cannot be built (a screen class not there yet) falls back to the demo.
TEST_F(UiApplicationTest, BrokenMainLayoutFallsBackToTheDemoScreen) {
  // The temporary directory holds a main layout whose only scene names a controller class nobody
  // registered, plus a copy of the real demo layout, so the fallback is found in the same
  // directory.
  testsupport::TempDir layouts;
  testsupport::writeBytes(layouts.file("Main.json"),
                          R"({"scenes": {"A": {"controller": "NotBuiltYet", "view": {}}}})");
  std::filesystem::copy_file(Paths::resourcesDirectory() + "/layouts/Demo.json",
                             layouts.file("Demo.json"));
  Layout::setDirectory(layouts.path());
  const bool launched = Application::shared().launch({}, "Main", "Demo");
  // The directory is restored before any ASSERT can return early, so a failure does not leave
  // Layout pointing into a temporary directory that is about to be removed.
  Layout::setDirectory({});
  ASSERT_TRUE(launched);
  EXPECT_NE(dynamic_cast<DemoViewController*>(Application::shared().rootViewController()), nullptr);
}

// A headless screenshot waits for the screen's content; when it never comes the picture is
// still written but the run fails, saying what was missing.
TEST_F(UiApplicationTest, HeadlessScreenshotWaitsForTheContentAndFailsWithoutIt) {
  testsupport::TempDir out;
  struct Case {
    int readyAfterChecks;  // -1: never
    int expectedStatus;
  };
  // Ready after three checks gives status 0; never ready gives status 1. Each case writes its own
  // picture, named after the expected status.
  for (const Case& c : {Case{3, 0}, Case{-1, 1}}) {
    Application::shared().reset();
    ASSERT_TRUE(Application::shared().launch({}, "NoSuchLayout", "Demo"));
    HostOptions host;
    host.screenshot = out.file("shot" + std::to_string(c.expectedStatus) + ".png");
    host.settleSeconds = 0;
    // The never-ready case gets no waiting time at all, so the run gives up without sitting
    // through a long timeout.
    host.readyTimeoutSeconds = c.readyAfterChecks < 0 ? 0 : 60;
    int checks = 0;
    // For readyAfterChecks 3, checks 1 to 3 return false and the fourth returns true, so checks
    // ends at 4. For -1 the && short-circuits and checks never grows.
    host.contentReady = [&] { return c.readyAfterChecks >= 0 && ++checks > c.readyAfterChecks; };
    host.contentReadyDescription = "the test's content";
    // stderr is captured so the test can find the failure message built from
    // contentReadyDescription.
    testing::internal::CaptureStderr();
    EXPECT_EQ(runHeadless(host), c.expectedStatus);
    const std::string said = testing::internal::GetCapturedStderr();
    // The picture is written in both cases, even when the content never arrived.
    EXPECT_TRUE(std::filesystem::exists(*host.screenshot));
    EXPECT_EQ(said.find("the test's content did not arrive") != std::string::npos,
              c.expectedStatus != 0)
        << said;
    if (c.readyAfterChecks >= 0) {
      EXPECT_EQ(checks, c.readyAfterChecks + 1);
    }
  }
}

TEST_F(UiApplicationTest, LaunchWithoutAnyScreenFails) {
  EXPECT_FALSE(Application::shared().launch({}, "NoSuchLayout", "NoSuchLayoutEither"));
}

// The first becomeActive gives "active". Backgrounding gives "resign" then "background". The
// second enterBackground adds no event and posts no second notification. Becoming active from the
// background gives "foreground" then "active".
TEST_F(UiApplicationTest, EventsComeInTheirOrderAndOnlyOnce) {
  Application& app = Application::shared();
  RecordingDelegate delegate;
  app.setDelegate(&delegate);
  int posted = 0;
  auto token = NotificationCenter::defaultCenter().addObserver(
      kApplicationDidEnterBackgroundNotification, [&](const Notification&) { ++posted; });
  app.becomeActive();
  app.enterBackground();  // the window was minimised
  app.enterBackground();
  app.becomeActive();  // restored and focused
  EXPECT_EQ(delegate.events,
            (std::vector<std::string>{"active", "resign", "background", "foreground", "active"}));
  EXPECT_EQ(posted, 1);
  NotificationCenter::defaultCenter().removeObserver(token);
}

// Records every size it is asked to turn to and registers both an alongside block and a
// completion, so the test can see when each runs; mask sets which orientations the screen itself
// accepts.
class TurningScreen : public ViewController {
 public:
  InterfaceOrientationMask mask = kOrientationMaskAll;
  std::vector<Size> sizes;
  bool alongside = false, completed = false;
  InterfaceOrientationMask supportedInterfaceOrientations() const override { return mask; }
  void viewWillTransitionToSize(Size size, TransitionCoordinator& coordinator) override {
    sizes.push_back(size);
    coordinator.animateAlongsideTransition([this] { alongside = true; },
                                           [this] { completed = true; });
  }
};

TEST_F(UiApplicationTest, TurningTheDeviceTurnsTheWindowWhereAllowed) {
  Application& app = Application::shared();
  RecordingDelegate delegate;
  app.setDelegate(&delegate);
  auto screen = std::make_shared<TurningScreen>();
  auto window = app.makeWindow();
  window->setRootViewController(screen);
  app.setKeyWindow(window);

  // A device turned LandscapeLeft gives an interface of LandscapeRight, and the 375 by 667 size
  // swaps to 667 by 375. The alongside block runs during the call; the completion runs only after
  // the run loop advances.
  app.deviceOrientationDidChange(DeviceOrientation::LandscapeLeft);
  EXPECT_EQ(Device::orientation(), DeviceOrientation::LandscapeLeft);
  EXPECT_EQ(app.interfaceOrientation(), InterfaceOrientation::LandscapeRight);
  ASSERT_EQ(screen->sizes.size(), 1u);
  EXPECT_EQ(screen->sizes[0], (Size{667, 375}));
  EXPECT_EQ(window->bounds().size, (Size{667, 375}));
  EXPECT_TRUE(screen->alongside);
  EXPECT_FALSE(screen->completed);
  advance(1.0);
  EXPECT_TRUE(screen->completed);
  EXPECT_EQ(screen->view()->frame().size, (Size{667, 375}));

  // The screen refuses upside down, the delegate refuses landscape: the window stays.
  screen->mask = kOrientationMaskAll & ~kOrientationMaskPortraitUpsideDown;
  app.deviceOrientationDidChange(DeviceOrientation::PortraitUpsideDown);
  EXPECT_EQ(app.interfaceOrientation(), InterfaceOrientation::LandscapeRight);
  app.deviceOrientationDidChange(DeviceOrientation::Portrait);
  EXPECT_EQ(window->bounds().size, (Size{375, 667}));
  // The delegate now allows only portrait, so LandscapeRight is refused and the count of recorded
  // sizes stays at 2.
  delegate.mask = kOrientationMaskPortrait;
  app.deviceOrientationDidChange(DeviceOrientation::LandscapeRight);
  EXPECT_EQ(app.interfaceOrientation(), InterfaceOrientation::Portrait);
  EXPECT_EQ(screen->sizes.size(), 2u);
}

TEST_F(UiApplicationTest, OpenURLGoesToTheOpenerAndStatusBarFades) {
  Application& app = Application::shared();
  std::vector<std::string> opened;
  app.setURLOpener([&](const std::string& url) {
    opened.push_back(url);
    return true;
  });
  // URLs go to the closure set by setURLOpener; the empty URL returns false without reaching it.
  EXPECT_TRUE(app.openURL("https://example.org/help"));
  EXPECT_FALSE(app.openURL(""));
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.org/help"});

  // The hidden flag changes at once, but the drawn alpha fades and reaches 0 only after the clock
  // advances.
  app.setStatusBarHidden(true, true);
  EXPECT_TRUE(app.isStatusBarHidden());
  EXPECT_GT(app.statusBarAlpha(), 0.9);
  advance(1.0);
  EXPECT_EQ(app.statusBarAlpha(), 0);
}

// Choosing an alert action dismisses the alert, then runs the handler.
TEST_F(UiApplicationTest, AlertActionDismissesThenRunsItsHandler) {
  Application& app = Application::shared();
  auto root = std::make_shared<ViewController>();
  auto window = app.makeWindow();
  window->setRootViewController(root);
  app.setKeyWindow(window);

  std::vector<std::string> order;
  auto alert = AlertController::alertControllerWithTitle("Delete?", "This cannot be undone.");
  alert->addAction(AlertAction::actionWithTitle("Cancel", AlertActionStyle::Cancel));
  alert->addAction(
      AlertAction::actionWithTitle("Delete", AlertActionStyle::Destructive, [&](AlertAction& a) {
        // Records the title, plus whether root still presents something when the handler runs;
        // "Delete gone" shows the alert was dismissed first.
        order.push_back(a.title() + (root->presentedViewController() ? " shown" : " gone"));
      }));
  root->presentViewController(alert, true);
  advance(1.0);
  ASSERT_EQ(alert->actionButtons().size(), 2u);
  EXPECT_EQ(alert->actionButtons()[1]->currentTitle(), "Delete");
  EXPECT_EQ(root->appearance(), ViewController::Appearance::Appeared);  // still below

  // Tap the button through the window.
  window->layoutIfNeeded();
  Button* del = alert->actionButtons()[1];
  const Rect frame = del->convertRectToView(del->bounds(), nullptr);
  window->tapAt({frame.midX(), frame.midY()});
  advance(1.0);
  EXPECT_EQ(order, std::vector<std::string>{"Delete gone"});
  EXPECT_EQ(root->presentedViewController(), nullptr);
}

}  // namespace

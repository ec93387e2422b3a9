// The camera screen built from its layout and driven through its controls and the application
// notifications on the test clock, over a camera controller on the simulated camera.

#include "screens/camera/view_controller.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/app_delegate.h"
#include "camera_screen_fixture.h"
#include "pipeline/vizel_context.h"
#include "platform/av/capture/capture_device.h"
#include "platform/base/device.h"
#include "platform/base/log.h"
#include "platform/image/image_codec.h"
#include "platform/ui/application.h"
#include "platform/ui/layout.h"
#include "platform/ui/window.h"
#include "screens/settings/settings_view_controller.h"
#include "test_support.h"

using namespace umbrix;

namespace {

struct LaunchCase {
  const char* request;
  std::int64_t position;
  const char* mode;
  bool maxSelected;
  bool video;
  bool timeShown;
};

// Each request after moving the sliders and choosing HIGH; the capture mode starts as photo.
TEST_F(CameraScreenTest, LaunchRequestsAreCarriedOutOnceWhenTheAppBecomesActive) {
  const LaunchCase cases[] = {
      {"video", kBack, "MAX", true, true, true},
      {"photo", kBack, "MAX", true, false, false},
      {"selfie", kFront, "NORM", false, false, false},
      {"Video", kBack, "HIGH", false, false, false},
      {"camera", kBack, "HIGH", false, false, false},
      {"../../etc/passwd", kBack, "HIGH", false, false, false},
  };
  for (const LaunchCase& c : cases) {
    SCOPED_TRACE(c.request);
    show();
    ASSERT_EQ(position(), kBack);
    slide(screen_->zoomSlider, 3);
    slide(screen_->amplificationSlider, 2);
    tap(screen_->btnHigh);
    const std::string request = c.request;
    const bool known = request == "video" || request == "photo" || request == "selfie";

    platform::LogCapture log;
    activate(c.request);
    advance(0.5);
    EXPECT_EQ(app().widgetType(), "");
    // The log says what was done: a request is carried out, or it is said that nothing was.
    EXPECT_EQ(log.contains("Launch request carried out: " + request), known);
    EXPECT_EQ(log.contains("The launch request \"" + request +
                           "\" is not photo, video or selfie; nothing was done"),
              !known);
    EXPECT_EQ(position(), c.position);
    EXPECT_EQ(screen_->modeLabel->text(), c.mode);
    EXPECT_EQ(screen_->btnMax->isSelected(), c.maxSelected);
    EXPECT_EQ(screen_->videoCaptureMode(), c.video);
    EXPECT_EQ(!screen_->viewTime->isHidden(), c.timeShown);
    EXPECT_EQ(screen_->btnPhotoVideo->isSelected(), c.video);
    // A request switches the camera, which resets and applies the sliders.
    EXPECT_EQ(screen_->zoomSlider->value(), known ? 1.0f : 3.0f);
    EXPECT_EQ(exposure(), known ? 0.0 : 2.0);
    EXPECT_EQ(camera_->umbrixMode(), std::string(c.mode) == "MAX" ? CameraMode::Max
                                     : c.mode[0] == 'N'           ? CameraMode::Norm
                                                                  : CameraMode::High);

    // Carried out once: becoming active again changes nothing.
    slide(screen_->zoomSlider, 2);
    platform::NotificationCenter::defaultCenter().post(
        platform::kApplicationDidBecomeActiveNotification);
    EXPECT_EQ(screen_->zoomSlider->value(), 2.0f);
    if (c.position == kFront) camera_->openBackCamera();
  }
}

TEST_F(CameraScreenTest, ZoomBelowOneShowsAndAppliesOne) {
  show();
  const struct {
    float value;
    const char* text;
    double scale;
  } cases[] = {{0.5f, "x 1.0", 1.0}, {1.5f, "x 1.5", 1.5}, {4.96f, "x 5.0", 4.96f}};
  screen_->zoomSlider->setMinimumValue(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    slide(screen_->zoomSlider, c.value);
    EXPECT_EQ(screen_->lblZoom->text(), c.text);
    EXPECT_DOUBLE_EQ(zoom().a, c.scale);
    EXPECT_DOUBLE_EQ(zoom().d, c.scale);
  }
}

TEST_F(CameraScreenTest, SwitchingOrRefreshingTheCameraResetsTheSliders) {
  show();
  const struct {
    const char* name;
    void (ViewController::*action)(platform::View*);
    const char* mode;
  } cases[] = {{"rotate", &ViewController::rotateCamera, "NORM"},
               {"refresh", &ViewController::refreshCamera, "MAX"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tap(screen_->btnMax);
    slide(screen_->zoomSlider, 2.5f);
    slide(screen_->colorSlider, 0.3f);
    slide(screen_->amplificationSlider, 1.7f);
    ((*screen_).*c.action)(nullptr);
    EXPECT_EQ(screen_->zoomSlider->value(), 1.0f);
    EXPECT_EQ(screen_->colorSlider->value(), 1.0f);
    EXPECT_EQ(screen_->amplificationSlider->value(), 0.0f);
    EXPECT_EQ(zoom(), platform::AffineTransform::identity());
    EXPECT_EQ(camera_->saturationFilter()->saturation(), 1.0);
    EXPECT_EQ(exposure(), 0.0);
    EXPECT_EQ(screen_->modeLabel->text(), c.mode);
    EXPECT_EQ(screen_->btnNorm->isSelected(), std::string(c.mode) == "NORM");
  }
}

// The looks move the amplification slider to 0 without applying it.
TEST_F(CameraScreenTest, LooksKeepTheExposureWhileTheSliderShowsZero) {
  show();
  slide(screen_->amplificationSlider, 1.5f);
  tap(screen_->btnGreenCamera);
  EXPECT_EQ(screen_->amplificationSlider->value(), 0.0f);
  EXPECT_EQ(exposure(), 1.5);
  EXPECT_EQ(screen_->colorLabel->text(), "GAMMA");
  EXPECT_TRUE(screen_->btnGreenCamera->isSelected());
  EXPECT_FALSE(screen_->btnColorCamera->isSelected());
  EXPECT_TRUE(camera_->isGreenFilterMode());
  // In the green look the colour slider sets the gamma, not the saturation.
  slide(screen_->colorSlider, 1.8f);
  EXPECT_DOUBLE_EQ(camera_->gammaFilter()->gamma(), static_cast<double>(1.8f));
  EXPECT_EQ(camera_->saturationFilter()->saturation(), 1.0);

  tap(screen_->btnColorCamera);
  EXPECT_EQ(screen_->colorLabel->text(), "COLOR");
  EXPECT_FALSE(camera_->isGreenFilterMode());
  slide(screen_->colorSlider, 0.4f);
  EXPECT_DOUBLE_EQ(camera_->saturationFilter()->saturation(), static_cast<double>(0.4f));
  EXPECT_EQ(exposure(), 1.5);
}

TEST_F(CameraScreenTest, TorchLabelFollowsTheTorch) {
  show();
  tap(screen_->btnFlash);
  EXPECT_TRUE(camera_->isFlashOn());
  EXPECT_TRUE(screen_->btnFlash->isSelected());
  EXPECT_EQ(screen_->flashLabel->text(), "ON");
  EXPECT_EQ(screen_->flashLabel->textColor(), Color::rgba(240.0 / 255.0, 1.0, 0.0, 1.0));
  tap(screen_->btnFlash);
  EXPECT_FALSE(screen_->btnFlash->isSelected());
  EXPECT_EQ(screen_->flashLabel->text(), "OFF");
  EXPECT_EQ(screen_->flashLabel->textColor(), Color::white());
}

// The front camera has no torch: its label says so and the button does nothing there, while the
// back camera's torch keeps its state for when the back camera comes back.
TEST_F(CameraScreenTest, TheTorchIsUnavailableOnTheFrontCamera) {
  show();
  tap(screen_->btnFlash);
  ASSERT_TRUE(camera_->isFlashOn());
  screen_->rotateCamera(nullptr);
  ASSERT_EQ(position(), kFront);
  EXPECT_EQ(screen_->flashLabel->text(), ViewController::kTorchUnavailable);
  EXPECT_FALSE(screen_->btnFlash->isSelected());
  EXPECT_FALSE(screen_->btnFlash->isEnabled());
  screen_->switchFlash(nullptr);
  EXPECT_TRUE(camera_->isFlashOn());
  screen_->rotateCamera(nullptr);
  ASSERT_EQ(position(), kBack);
  EXPECT_EQ(screen_->flashLabel->text(), "ON");
  EXPECT_TRUE(screen_->btnFlash->isEnabled());
  EXPECT_TRUE(screen_->btnFlash->isSelected());

  // A selfie launch request opens the front camera the same way.
  activate("selfie");
  EXPECT_EQ(screen_->flashLabel->text(), ViewController::kTorchUnavailable);
}

// Escape closes the help first, then the settings, and is not the camera screen's once they
// are closed; the shutter key is the capture button's.
TEST_F(CameraScreenTest, EscapeClosesTheHelpThenTheSettings) {
  show();
  screen_->settingsButton(nullptr);
  SettingsViewController* settings = screen_->settingsScreen();
  ASSERT_TRUE(settings);
  settings->howToUseModeButton(nullptr);
  ASSERT_FALSE(settings->howToUseView->isHidden());
  EXPECT_TRUE(window_->handleKeyCommand(platform::KeyCommand::Back));
  EXPECT_TRUE(settings->howToUseView->isHidden());
  EXPECT_TRUE(screen_->settingsOpened());
  EXPECT_TRUE(window_->handleKeyCommand(platform::KeyCommand::Back));
  EXPECT_FALSE(screen_->settingsOpened());
  EXPECT_FALSE(window_->handleKeyCommand(platform::KeyCommand::Back));
}

TEST_F(CameraScreenTest, ModePanelOpensClosesAndClosesOnAChoice) {
  show();
  const double s = Device::screenScaleFactor();
  const double bar = screen_->topBar->frame().height();
  auto* panel = screen_->viewMods;
  screen_->btnPowerTap(nullptr);
  advance(0.31);
  EXPECT_EQ(panel->frame().minY(), bar);
  EXPECT_DOUBLE_EQ(screen_->viewTime->frame().minY(), panel->frame().height() + 55 * s);
  screen_->btnPowerTap(nullptr);
  advance(0.31);
  EXPECT_EQ(panel->frame().minY(), 0);
  EXPECT_DOUBLE_EQ(screen_->viewTime->frame().minY(), 55 * s);

  screen_->btnPowerTap(nullptr);
  advance(0.31);
  tap(screen_->btnHigh);
  advance(0.31);
  EXPECT_EQ(panel->frame().minY(), 0);
  EXPECT_EQ(screen_->modeLabel->text(), "HIGH");
  EXPECT_EQ(camera_->umbrixMode(), CameraMode::High);
  EXPECT_TRUE(screen_->btnHigh->isSelected());
  EXPECT_FALSE(screen_->btnNorm->isSelected() || screen_->btnMax->isSelected());

  // An unknown mode closes the panel and changes nothing else.
  screen_->btnPowerTap(nullptr);
  advance(0.31);
  screen_->drawerClosedWithMode(7);
  advance(0.31);
  EXPECT_EQ(panel->frame().minY(), 0);
  EXPECT_EQ(screen_->modeLabel->text(), "HIGH");
  EXPECT_EQ(camera_->umbrixMode(), CameraMode::High);
}

TEST_F(CameraScreenTest, SettingsPanelOpensAndCloses) {
  show();
  screen_->settingsButton(nullptr);
  EXPECT_TRUE(screen_->settingsOpened());
  EXPECT_FALSE(screen_->viewSettings->isHidden());
  screen_->btnBackSettingsTap(nullptr);
  EXPECT_FALSE(screen_->settingsOpened());
  EXPECT_TRUE(screen_->viewSettings->isHidden());
}

TEST_F(CameraScreenTest, AppearanceShowsTheLastThumbnailAndSetsUpTheScreen) {
  testsupport::TempDir media;
  const std::string photo = media.file("100.000000.jpeg");
  auto image = platform::Image::make(4, 4, std::vector<std::uint8_t>(64, 200));
  testsupport::writeBytes(photo + ".thumb", platform::encodeJPEG(*image, 0.9));
  app().setAllAssetPathsCache({media.file("099.000000.jpeg"), photo});
  show();
  ASSERT_TRUE(screen_->previewImageView->image());
  EXPECT_EQ(screen_->previewImageView->image()->pixelWidth(), 4);
  EXPECT_EQ(screen_->previewImageView->layer().cornerRadius(),
            screen_->previewImageView->frame().height() / 2);
  EXPECT_EQ(app().orientation(), 2u);
  EXPECT_TRUE(platform::Application::shared().isIdleTimerDisabled());
  EXPECT_TRUE(screen_->positioned());
  // The iPhone layout was fitted: on the 667-point screen the bottom bar ends at 667.
  EXPECT_EQ(screen_->viewBottom->frame().maxY(), 667);
  EXPECT_EQ(screen_->cameraView->fillMode(), kVizelFillModePreserveAspectRatioAndFill);
}

// At launch the cache is in folder order; the round thumbnail still shows the newest capture,
// the one a tap opens.
TEST_F(CameraScreenTest, TheThumbnailShowsTheNewestCaptureWhateverTheCacheOrder) {
  testsupport::TempDir media;
  // Told apart by their thumbnails' widths: the newest is 4 wide.
  const struct {
    const char* name;
    int width;
  } captures[] = {
      {"1700000100.000000.jpeg", 2}, {"1700000300.000000.m4v", 4}, {"1700000200.000000.jpeg", 3}};
  for (const auto& c : captures) {
    auto image = platform::Image::make(c.width, 2, std::vector<std::uint8_t>(c.width * 2 * 4, 90));
    testsupport::writeBytes(media.file(std::string(c.name) + ".thumb"),
                            platform::encodeJPEG(*image, 0.9));
  }
  const std::vector<std::vector<int>> orders = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}};
  show();
  for (const auto& order : orders) {
    std::vector<std::string> paths;
    for (int i : order) paths.push_back(media.file(captures[i].name));
    SCOPED_TRACE(paths.back());
    app().setAllAssetPathsCache(paths);
    screen_->viewWillAppear(false);
    ASSERT_TRUE(screen_->previewImageView->image());
    EXPECT_EQ(screen_->previewImageView->image()->pixelWidth(), 4);
  }
}

TEST_F(CameraScreenTest, UnreadableThumbnailLeavesTheThumbnailEmpty) {
  testsupport::TempDir media;
  testsupport::writeBytes(media.file("1.jpeg.thumb"), "not a picture");
  app().setAllAssetPathsCache({media.file("1.jpeg")});
  show();
  EXPECT_FALSE(screen_->previewImageView->image());
}

// A named pipe in place of the thumbnail used to hold the screen in open() as it appeared.
TEST_F(CameraScreenTest, AThumbnailThatIsANamedPipeLeavesTheThumbnailEmpty) {
  testsupport::TempDir media;
  const std::string pipe = testsupport::makeNamedPipe(media.file("1.jpeg.thumb"));
  app().setAllAssetPathsCache({media.file("1.jpeg")});
  ASSERT_TRUE(testsupport::finishesWithin(10, [&] { show(); }, {pipe}));
  EXPECT_FALSE(screen_->previewImageView->image());
}

TEST_F(CameraScreenTest, ScreenGoneBeforeTheNotificationsIsLeftAlone) {
  show();
  window_->setRootViewController(nullptr);
  navigation_.reset();
  screen_.reset();
  advance(3);
  activate("video");  // nobody listens any more
  EXPECT_EQ(app().widgetType(), "video");
}

// A tap on the picture focuses where it lands; taps on the controls and their bars do not, and
// the controls still get their taps.
TEST_F(CameraScreenTest, TapOnThePictureFocusesAndControlsKeepTheirTaps) {
  show();
  platform::ImageView* marker = screen_->imgFocus;
  auto centreOf = [](platform::View* v) {
    const Rect r = v->convertRectToView(v->bounds(), nullptr);
    return platform::Point{r.midX(), r.midY()};
  };
  window_->tapAt(centreOf(screen_->btnFlash));
  advance(0.1);
  EXPECT_TRUE(camera_->isFlashOn());
  EXPECT_TRUE(marker->isHidden());
  window_->tapAt({215, 22});  // the top bar between its controls
  advance(0.1);
  EXPECT_TRUE(marker->isHidden());

  window_->tapAt({187, 300});
  advance(0.1);
  EXPECT_FALSE(marker->isHidden());
  EXPECT_EQ(marker->center(), (platform::Point{187, 300}));
  EXPECT_EQ(marker->superview(), screen_->view());
}

// The application builds the camera screen as its root from the device's layout and carries out
// a launch request as it becomes active; the live picture reaches the screen.
TEST_F(CameraScreenTest, ApplicationLaunchShowsTheCameraScreen) {
  auto& application = platform::Application::shared();
  application.reset();
  app().setWidgetType("video");
  ASSERT_TRUE(application.launch({}, "Main", "Demo"));
  advance(0.5);
  auto* navigation =
      dynamic_cast<platform::NavigationController*>(application.keyWindow()->rootViewController());
  ASSERT_TRUE(navigation);
  auto* screen = dynamic_cast<ViewController*>(navigation->topViewController());
  ASSERT_TRUE(screen);
  EXPECT_TRUE(application.isStatusBarHidden());
  EXPECT_EQ(app().widgetType(), "");
  EXPECT_TRUE(screen->videoCaptureMode());
  EXPECT_EQ(screen->modeLabel->text(), "MAX");

  camera_->videoCamera()->captureSession()->deliverVideoFrames(3);
  runSynchronouslyOnVideoProcessingQueue([] {});
  EXPECT_TRUE(screen->cameraView->contentPixels());
  if (const char* dir = std::getenv("UMBRIX_SCREENSHOT_DIR")) {
    std::filesystem::create_directories(dir);
    EXPECT_TRUE(application.writeScreenshot(std::string(dir) + "/camera-live-iphone-8.png"));
  }
  application.reset();
}

class PadCameraScreenTest : public CameraScreenTest {
 protected:
  PadCameraScreenTest() : CameraScreenTest("ipad") {}
};

TEST_F(PadCameraScreenTest, DrawerHangsUnderTheModeLabelAndIsRebuiltAfterARotation) {
  show();
  DrawerViewController* drawer = screen_->drawer();
  ASSERT_TRUE(drawer);
  std::weak_ptr<platform::ViewController> first = drawer->shared_from_this();
  const platform::Point c = screen_->modeLabel->superview()->convertPointToView(
      screen_->modeLabel->center(), screen_->view());
  const Rect f = drawer->view()->frame();
  EXPECT_EQ(f.minX(), c.x - std::trunc(f.width() * 0.5));
  EXPECT_EQ(f.minY(), screen_->topBar->frame().height());
  EXPECT_EQ(screen_->view()->subviews().back().get(), drawer->view());
  EXPECT_EQ(app().orientation(), 30u);

  // Opened from the mode button; a choice in it sets the camera's mode.
  screen_->modeSelect(nullptr);
  advance(0.31);
  EXPECT_TRUE(drawer->opened());
  drawer->maxButton(nullptr);
  EXPECT_EQ(screen_->modeLabel->text(), "MAX");
  EXPECT_EQ(camera_->umbrixMode(), CameraMode::Max);
  advance(0.31);
  EXPECT_FALSE(drawer->opened());
  screen_->modeSelect(nullptr);
  advance(0.31);
  ASSERT_TRUE(drawer->opened());

  window_->transitionToSize({1024, 768}, 0.3);
  advance(0.5);
  window_->layoutIfNeeded();
  ASSERT_TRUE(screen_->drawer());
  EXPECT_TRUE(first.expired());  // replaced, not kept
  EXPECT_FALSE(screen_->drawer()->opened());
  EXPECT_EQ(screen_->drawer()->view()->superview(), screen_->view());
  std::size_t drawers = 0;
  for (auto& v : screen_->view()->subviews()) drawers += v->owningController() ? 1 : 0;
  EXPECT_EQ(drawers, 1u);
  // The new drawer shows the camera's mode.
  EXPECT_EQ(screen_->drawer()->maxButton()->titleColorForState(platform::ControlStateNormal),
            DrawerViewController::highlightColor());
}

// A mode chosen from outside the drawer (a launch request, a script) while the drawer is open
// closes it and shows the choice in it: the open drawer would otherwise hide the recording time.
TEST_F(PadCameraScreenTest, AModeChosenElsewhereClosesTheOpenDrawerAndShowsInIt) {
  show();
  DrawerViewController* drawer = screen_->drawer();
  ASSERT_TRUE(drawer);
  screen_->modeSelect(nullptr);
  advance(0.31);
  ASSERT_TRUE(drawer->opened());
  screen_->drawerClosedWithMode(1);
  advance(0.31);
  EXPECT_FALSE(drawer->opened());
  EXPECT_EQ(camera_->umbrixMode(), CameraMode::High);
  EXPECT_EQ(drawer->highButton()->titleColorForState(platform::ControlStateNormal),
            DrawerViewController::highlightColor());
  EXPECT_EQ(drawer->normButton()->titleColorForState(platform::ControlStateNormal), Color::white());
}

TEST_F(PadCameraScreenTest, ColourSliderStandsOnItsPlaceholder) {
  show();
  EXPECT_NEAR(screen_->colorSlider->bounds().width(),
              screen_->colorSliderPlaceholder->bounds().height(), 1e-6);
  EXPECT_EQ(screen_->colorSlider->center(), screen_->colorSliderPlaceholder->center());
  EXPECT_TRUE(screen_->colorSlider->bgView());
}

}  // namespace

namespace {

// Nothing of the camera screen's controls flashes up over the first black picture: at once
// after the first appearance, before any time passes, the timer panel is out of sight and the
// status bar's clock hidden. Coming back from another screen the status bar still fades.
TEST_F(CameraScreenTest, TimerPanelAndStatusBarStayHiddenFromTheFirstAppearance) {
  auto& application = platform::Application::shared();
  application.setStatusBarHidden(false);
  ShownStack shown = showInitialStack();
  navigation_ = shown.navigation;
  window_ = shown.window;
  ASSERT_TRUE(navigation_);
  screen_ = std::dynamic_pointer_cast<ViewController>(navigation_->viewControllers().front());
  ASSERT_TRUE(screen_ && screen_->viewTimer);
  EXPECT_LE(screen_->viewTimer->presentationAlpha(), 0.01);
  EXPECT_EQ(application.statusBarAlpha(), 0.0);

  screen_->viewWillDisappear(false);
  advance(0.5);
  EXPECT_EQ(application.statusBarAlpha(), 1.0);
  screen_->viewWillAppear(false);
  EXPECT_GT(application.statusBarAlpha(), 0.5) << "the status bar fades out";
  advance(0.5);
  EXPECT_EQ(application.statusBarAlpha(), 0.0);
}

}  // namespace

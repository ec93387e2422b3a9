// The camera screen in a desktop window: laid out for the window's size (two sizes, and again
// after a resize), its picture area in the camera's own shape between the bars, nothing cut or
// overlapping, the settings sheet and its help between the bars. With UMBRIX_SCREENSHOT_DIR
// set, the windows are drawn there.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "camera_screen_fixture.h"
#include "platform/ui/render.h"
#include "screen_geometry.h"
#include "screens/common/screen_scaling.h"
#include "screens/settings/settings_view_controller.h"

namespace {

using platform::Size;
using platform::View;

struct Case {
  const char* name;
  Size window;
  std::pair<int, int> camera;  // the back camera's own picture
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

class DesktopWindowTest : public CameraScreenTest, public ::testing::WithParamInterface<Case> {
 protected:
  DesktopWindowTest() : CameraScreenTest("desktop") {
    // A back camera of the case's shape, small so frames come quickly.
    platform::SimulatedCameraSettings s;
    s.seed = 3;
    s.pacing = platform::FramePacing::OnDemand;
    auto back =
        platform::SimulatedCamera::defaultSensorTraits(platform::CaptureDevicePosition::Back);
    back.presetSizes = {{platform::kCaptureSessionPresetHigh, GetParam().camera},
                        {platform::kCaptureSessionPresetPhoto, GetParam().camera}};
    s.backSensor = back;
    platform::SimulatedCamera::configure(s);
    EXPECT_TRUE(Device::setWindowSize(GetParam().window));
  }

  // Runs the camera until a frame has reached the picture and the screen has placed it.
  void waitForPicture() {
    for (int i = 0; i < 20 && !(screen_->cameraView->inputImageSize().width > 0); ++i) {
      camera_->videoCamera()->captureSession()->deliverVideoFrames(1);
      advance(0.05);
    }
    ASSERT_GT(screen_->cameraView->inputImageSize().width, 0) << "no frame came";
    advance(0.1);
    window_->layoutIfNeeded();
  }

  void resize(Size size) {
    ASSERT_TRUE(Device::setWindowSize(size));
    window_->transitionToSize(Device::mainScreenSize(), 0);
    advance(0.1);
    window_->layoutIfNeeded();
  }

  Rect inWindow(View* v) const { return v->convertRectToView(v->bounds(), nullptr); }

  // The picture area has the camera's shape, lies between the bars and fills the space there
  // along one side; the controls stay on the window and clear of each other, their texts fit.
  void expectLaidOut(const std::string& shot) {
    const Rect window = window_->bounds();
    EXPECT_EQ(screen_->view()->bounds().size, window.size);
    const Rect picture = inWindow(screen_->cameraView);
    const Rect top = inWindow(screen_->topBar);
    const Rect bottom = inWindow(screen_->viewBottom);
    const auto [cw, ch] = GetParam().camera;
    const double cameraAspect = double(cw) / ch;
    // On whole points the shape may differ by a fraction of a point: far below a 5 % crop.
    EXPECT_NEAR(picture.width() / picture.height(), cameraAspect, cameraAspect * 0.005)
        << picture.width() << " x " << picture.height();
    EXPECT_GE(picture.minY(), top.maxY() - 1e-6);
    EXPECT_LE(picture.maxY(), bottom.minY() + 1e-6);
    EXPECT_GE(picture.minX(), -1e-6);
    EXPECT_LE(picture.maxX(), window.width() + 1e-6);
    const double room = bottom.minY() - top.maxY();
    EXPECT_TRUE(std::fabs(picture.height() - room) <= 1 ||
                std::fabs(picture.width() - window.width()) <= 1)
        << "the picture is smaller than the room for it";
    EXPECT_NEAR(top.width(), window.width(), 1e-6);
    EXPECT_NEAR(bottom.maxY(), window.height(), 1e-6);
    screentest::expectClearOfEachOther(screen_->view());
    screentest::expectTextsFit(screen_->view());
    snapshot(shot);
  }

  void snapshot(const std::string& name) {
    const char* dir = std::getenv("UMBRIX_SCREENSHOT_DIR");
    if (!dir) return;
    std::filesystem::create_directories(dir);
    auto surface = window_->snapshot(Device::mainScreenScale());
    EXPECT_TRUE(platform::writeSurfacePng(surface.get(), std::string(dir) + "/" + name + ".png"));
  }
};

TEST_P(DesktopWindowTest, PictureKeepsTheCamerasShapeAtEverySize) {
  show();
  ASSERT_TRUE(screen_->cameraView && screen_->topBar && screen_->viewBottom);
  EXPECT_EQ(window_->bounds().size, GetParam().window);
  waitForPicture();
  expectLaidOut(std::string("desktop-") + GetParam().name);

  // Resized (larger, then to the smallest window), everything is laid out again for the new
  // size: the controls keep their sizes, the picture its shape.
  const Size shutter = screen_->captureButton->bounds().size;
  for (Size size : {Size{1600, 1000}, Device::desktopMinimumWindowSize()}) {
    SCOPED_TRACE(testing::Message() << "resized to " << size.width << " x " << size.height);
    resize(size);
    EXPECT_EQ(window_->bounds().size, size);
    EXPECT_EQ(screen_->captureButton->bounds().size, shutter);
    expectLaidOut(std::string("desktop-") + GetParam().name + "-resized");
  }
}

TEST_P(DesktopWindowTest, SettingsAndHelpLieBetweenTheBarsAndFollowTheWindow) {
  show();
  screen_->settingsButton(nullptr);
  auto* settings = dynamic_cast<SettingsViewController*>(screen_->settings());
  ASSERT_NE(settings, nullptr);
  for (Size size : {GetParam().window, Size{1500, 900}}) {
    SCOPED_TRACE(testing::Message() << size.width << " x " << size.height);
    if (size != window_->bounds().size) resize(size);
    window_->layoutIfNeeded();
    const Rect sheet = inWindow(settings->view());
    EXPECT_NEAR(sheet.minY(), inWindow(screen_->topBar).maxY(), 1e-6)
        << "the sheet covers the top bar";
    EXPECT_NEAR(sheet.maxY(), inWindow(screen_->viewBottom).minY(), 1e-6)
        << "the sheet covers the shutter";
    EXPECT_NEAR(sheet.width(), size.width, 1e-6);
    screentest::expectClearOfEachOther(settings->view());
    screentest::expectTextsFit(settings->view());
    settings->howToUseModeButton(nullptr);
    advance(0.5);
    window_->layoutIfNeeded();
    ASSERT_FALSE(settings->howToUseView->isHidden());
    screentest::expectTextsFit(settings->howToUseView);
    snapshot(std::string("desktop-settings-help-") + GetParam().name);
    settings->switchBack(nullptr);
    advance(0.5);
  }
  // The settings button, not covered, closes the sheet again.
  screen_->settingsButton(nullptr);
  EXPECT_FALSE(screen_->settingsOpened());
}

INSTANTIATE_TEST_SUITE_P(SizesAndShapes, DesktopWindowTest,
                         ::testing::Values(Case{"1280x720_16_9", {1280, 720}, {640, 360}},
                                           Case{"1920x1080_16_9", {1920, 1080}, {640, 360}},
                                           Case{"1280x720_4_3", {1280, 720}, {640, 480}},
                                           Case{"1920x1080_4_3", {1920, 1080}, {640, 480}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The picture area as the screen computes it: the camera's shape, centred, as large as fits.
TEST(PictureAreaTest, LargestOfThePicturesShapeCentredInTheArea) {
  struct Row {
    Size picture;
    Rect area;
    Rect expected;
  };
  const Row rows[] = {
      // 16:9 between the bars of a 1280 x 720 window: bands left and right.
      {{1280, 720}, Rect::make(0, 64, 1280, 536), Rect::make(163, 64, 953, 536)},
      // 4:3 there: narrower.
      {{640, 480}, Rect::make(0, 64, 1280, 536), Rect::make(282, 64, 715, 536)},
      // A wide picture in a tall area: bands above and below.
      {{1920, 1080}, Rect::make(0, 0, 400, 600), Rect::make(0, 187, 400, 225)},
      // Exactly the area's shape: the area itself.
      {{1600, 900}, Rect::make(10, 20, 800, 450), Rect::make(10, 20, 800, 450)},
      // No picture yet, or no room: the area unchanged.
      {{0, 0}, Rect::make(0, 64, 1280, 536), Rect::make(0, 64, 1280, 536)},
      {{1280, 720}, Rect::make(0, 0, 0, 0), Rect::make(0, 0, 0, 0)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.picture.width << "x" << r.picture.height);
    EXPECT_EQ(ScreenScaling::pictureAreaFor(r.picture, r.area), r.expected);
  }
}

}  // namespace

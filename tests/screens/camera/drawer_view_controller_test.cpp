// The mode drawer built from a layout scene, driven on the test clock: the highlight of the
// camera's mode, the report to the delegate, and where the panel ends with which flag.

#include "screens/camera/drawer_view_controller.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/base/device.h"
#include "platform/ui/layout.h"
#include "screen_test_support.h"
#include "test_support.h"

using namespace umbrix;

namespace {

using platform::Color;
using platform::Device;
using platform::Layout;

// The root is 240 x 220 and clips its subviews, and the panel starts a full height above it at y =
// -220. Closed therefore means out of sight and open means y = 0. The close button sends
// drawerButton:, the same toggle the tests call directly.
constexpr const char* kDrawerLayout = R"({
  "scenes": {
    "DrawerViewController": {
      "controller": "DrawerViewController",
      "view": {
        "frame": [0, 0, 240, 220], "clipsToBounds": true,
        "subviews": [{
          "outlet": "drawerView", "frame": [0, -220, 240, 220],
          "subviews": [
            {"class": "Button", "outlet": "normButton", "frame": [0, 0, 240, 50],
             "title": "NORM", "action": "normButton:"},
            {"class": "Button", "outlet": "highButton", "frame": [0, 50, 240, 50],
             "title": "HIGH", "action": "highButton:"},
            {"class": "Button", "outlet": "maxButton", "frame": [0, 100, 240, 50],
             "title": "MAX", "action": "maxButton:"},
            {"class": "Button", "outlet": "closeButton", "frame": [0, 170, 240, 50],
             "action": "drawerButton:"}
          ]
        }]
      }
    }
  }
})";

// Keeps every reported mode in order, so a test can check both how many reports came and which
// modes they carried.
struct RecordingDelegate : DrawerViewControllerProtocol {
  std::vector<std::int32_t> modes;
  void drawerClosedWithMode(std::int32_t mode) override { modes.push_back(mode); }
};

class DrawerTest : public testsupport::MainLoopTest {
 protected:
  DrawerTest() {
    Device::configure("ipad");
    testsupport::writeBytes(resources_.path() + "/layouts/Main~iPad.json", kDrawerLayout);
    Layout::setDirectory(resources_.path() + "/layouts");
    // The class is registered before instantiate builds the scene whose "controller" names it.
    DrawerViewController::registerLayoutClass();
    auto made = Layout::instantiate<DrawerViewController>("Main", "DrawerViewController");
    EXPECT_TRUE(made) << made.error().message;
    drawer_ = *made;
    // The mode is read through this lambda each time, so a test changes the camera's mode just by
    // assigning cameraMode_.
    drawer_->setModeSource([this] { return cameraMode_; });
    drawer_->setDelegate(delegate_);
    drawer_->loadViewIfNeeded();
  }
  ~DrawerTest() override {
    // Device profile and layout directory are process-wide, so they are put back for the tests
    // that follow.
    Layout::setDirectory({});
    Device::configure(Device::defaultProfileName());
  }

  // The model frame jumps to its end value as soon as a toggle starts; presentationFrame is read
  // where the animated position matters.
  double panelY() const { return drawer_->drawerView()->frame().minY(); }
  // The buttons' normal title colours, yellow (Y) or white (W): NORM, HIGH, MAX.
  std::string colours() const {
    std::string s;
    for (auto* b : {drawer_->normButton(), drawer_->highButton(), drawer_->maxButton()}) {
      const Color c = b->titleColorForState(platform::ControlStateNormal);
      // '?' marks a colour that is neither the highlight nor white.
      s += c == DrawerViewController::highlightColor() ? 'Y' : c == Color::white() ? 'W' : '?';
    }
    return s;
  }
  void tap(platform::Button* button) { button->sendActions(platform::ControlEvent::TouchUpInside); }

  // Declared before drawer_, so it is destroyed after the drawer and the scene file outlives the
  // controller.
  screentest::ScopedResources resources_;
  std::int32_t cameraMode_ = 0;
  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
  std::shared_ptr<DrawerViewController> drawer_;
};

TEST_F(DrawerTest, ShowsTheCameraModeWhenItOpensOrAppears) {
  const struct {
    std::int32_t mode;
    const char* colours;
  } cases[] = {{1, "WYW"}, {2, "WWY"}, {0, "YWW"}, {7, "YWW"}, {-1, "YWW"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    cameraMode_ = c.mode;
    drawer_->openDrawer();
    EXPECT_EQ(colours(), c.colours);
  }
  cameraMode_ = 1;
  drawer_->viewWillAppear(false);
  EXPECT_EQ(colours(), "WYW");
}

TEST_F(DrawerTest, ToggleOpensAndClosesWithTheFlagSetAtTheEnd) {
  EXPECT_FALSE(drawer_->opened());
  tap(drawer_->closeButton());
  EXPECT_EQ(panelY(), 0);
  // The move takes about 0.3 s: opened is still false at 0.29 s and becomes true by 0.31 s.
  advance(0.29);
  EXPECT_FALSE(drawer_->opened());
  advance(0.02);
  EXPECT_TRUE(drawer_->opened());
  EXPECT_EQ(drawer_->drawerView()->presentationFrame().minY(), 0);

  // Closing sets the frame to -220 at once, while opened stays true until the animation ends.
  drawer_->drawerButton(nullptr);
  EXPECT_EQ(panelY(), -220);
  EXPECT_TRUE(drawer_->opened());
  advance(0.31);
  EXPECT_FALSE(drawer_->opened());
  EXPECT_EQ(drawer_->drawerView()->frame().width(), 240);
}

TEST_F(DrawerTest, TwoQuickTogglesWhileClosedEndOpen) {
  // The second toggle comes while opened is still false, so it opens again rather than closing.
  drawer_->drawerButton(nullptr);
  advance(0.1);
  drawer_->drawerButton(nullptr);
  advance(0.5);
  EXPECT_TRUE(drawer_->opened());
  EXPECT_EQ(panelY(), 0);
}

TEST_F(DrawerTest, ChoosingAModeReportsItAndCloses) {
  drawer_->openDrawer();
  advance(0.31);
  ASSERT_TRUE(drawer_->opened());

  tap(drawer_->maxButton());
  EXPECT_EQ(colours(), "WWY");
  // NORM, HIGH and MAX report 0, 1 and 2.
  EXPECT_EQ(delegate_->modes, std::vector<std::int32_t>{2});
  EXPECT_EQ(panelY(), -220);
  EXPECT_TRUE(drawer_->opened());
  advance(0.31);
  EXPECT_FALSE(drawer_->opened());
  // The drawer reports; it does not set the camera's mode.
  EXPECT_EQ(cameraMode_, 0);
}

TEST_F(DrawerTest, ModeTappedWhileClosingStillReportsAndCloses) {
  drawer_->openDrawer();
  advance(0.31);
  drawer_->drawerButton(nullptr);  // closing
  advance(0.1);
  // Each tap during the close reports its mode, and the highlight follows the last one tapped.
  tap(drawer_->normButton());
  tap(drawer_->highButton());
  EXPECT_EQ(delegate_->modes, (std::vector<std::int32_t>{0, 1}));
  EXPECT_EQ(colours(), "WYW");
  advance(0.31);
  EXPECT_FALSE(drawer_->opened());
  EXPECT_EQ(drawer_->drawerView()->presentationFrame().minY(), -220);
}

TEST_F(DrawerTest, WithoutADelegateAModeStillRecoloursAndCloses) {
  drawer_->openDrawer();
  advance(0.31);
  // Drops the test's reference to the delegate.
  delegate_.reset();  // the camera screen went away
  tap(drawer_->highButton());
  EXPECT_EQ(colours(), "WYW");
  advance(0.31);
  EXPECT_FALSE(drawer_->opened());
  EXPECT_EQ(panelY(), -220);
}

// A drawer replaced while its panel moves (a rotation) is gone before the animation ends.
TEST_F(DrawerTest, ADrawerDroppedMidAnimationIsNotTouchedLater) {
  // The root view is kept alive here, so the panel's final position can still be read after the
  // controller is gone.
  auto root = drawer_->viewPtr();
  drawer_->openDrawer();
  drawer_.reset();
  advance(0.5);
  EXPECT_EQ(root->subviews().front()->frame().minY(), 0);
}

}  // namespace

// The settings as the camera screen opens them: over the picture with a tap catcher on iPad,
// inside the screen's own settings panel on iPhone. With UMBRIX_SCREENSHOT_DIR set, the open
// usage help is drawn there for each device.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "../camera/camera_screen_fixture.h"
#include "platform/ui/render.h"
#include "screens/settings/settings_view_controller.h"
#include "settings_test_support.h"

using namespace umbrix;

namespace {

using settingstest::rowButton;

void snapshot(platform::Window& window, const std::string& name) {
  const char* dir = std::getenv("UMBRIX_SCREENSHOT_DIR");
  if (!dir) return;
  std::filesystem::create_directories(dir);
  window.layoutIfNeeded();
  auto surface = window.snapshot(Device::mainScreenScale());
  EXPECT_TRUE(platform::writeSurfacePng(surface.get(), std::string(dir) + "/" + name + ".png"));
}

class TabletSettingsTest : public CameraScreenTest {
 protected:
  TabletSettingsTest() : CameraScreenTest("ipad") {}
};

TEST_F(TabletSettingsTest, OpensOverThePictureAndATapOutsideClosesThem) {
  show();
  screen_->settingsButton(nullptr);
  auto* settings = dynamic_cast<SettingsViewController*>(screen_->settings());
  ASSERT_NE(settings, nullptr);
  platform::View* root = screen_->view();
  platform::View* hud = screen_->hud();
  ASSERT_NE(hud, nullptr);
  ASSERT_EQ(settings->view()->superview(), root);
  EXPECT_EQ(hud->superview(), root);
  const Rect b = root->bounds();
  EXPECT_EQ(settings->view()->frame(), Rect::make(0, 40, b.width(), b.height() - 135));
  // Nothing of the camera screen shows through them.
  ASSERT_TRUE(settings->view()->backgroundColor());
  EXPECT_GE(settings->view()->backgroundColor()->alpha, 1.0);
  window_->layoutIfNeeded();
  advance(0.5);

  // Taps inside the settings work them and keep them open.
  settings->howToUseModeButton(nullptr);
  const Rect inside =
      settings->howToUseView->convertRectToView(settings->howToUseView->bounds(), nullptr);
  window_->tapAt({inside.midX(), inside.midY()});
  advance(0.5);
  EXPECT_TRUE(screen_->settingsOpened());
  EXPECT_FALSE(settings->howToUseView->isHidden());
  snapshot(*window_, "settings-help-ipad");

  // Below the settings view lies only the tap catcher.
  window_->tapAt({b.width() / 2, b.height() - 40});
  advance(0.5);
  EXPECT_FALSE(screen_->settingsOpened());
  EXPECT_EQ(screen_->settings(), nullptr);
  EXPECT_EQ(screen_->hud(), nullptr);
  for (const auto& v : root->subviews()) EXPECT_FALSE(v->typeName() == "View" && v.get() == hud);
}

TEST_F(CameraScreenTest, PhonePanelOffersHelpSupportAndTellAFriend) {
  std::vector<std::string> opened;
  platform::Application::shared().setURLOpener([&](const std::string& url) {
    opened.push_back(url);
    return true;
  });
  settingstest::ScopedPath path;  // no mail on this machine
  show();
  screen_->settingsButton(nullptr);
  window_->layoutIfNeeded();
  advance(0.5);
  SettingsPanelView* panel = nullptr;
  for (const auto& v : screen_->viewSettings->subviews())
    if (auto* p = dynamic_cast<SettingsPanelView*>(v.get())) panel = p;
  ASSERT_NE(panel, nullptr);
  SettingsViewController* settings = panel->controller();
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->view()->superview(), panel);
  EXPECT_EQ(screen_->settings(), nullptr) << "the phone uses its own panel";

  platform::Button* help = rowButton(settings->settingsView, "How to use");
  platform::Button* support = rowButton(settings->settingsView, "Support page");
  platform::Button* friendMail = rowButton(settings->settingsView, "Tell a friend");
  ASSERT_TRUE(help && support && friendMail);

  tap(support);
  EXPECT_EQ(opened.size(), 1u);
  tap(friendMail);
  advance(0.5);
  EXPECT_EQ(settings->presentedViewController(), nullptr);
  tap(help);
  EXPECT_FALSE(settings->howToUseView->isHidden());
  EXPECT_TRUE(settings->settingsView->isHidden());
  advance(0.5);
  snapshot(*window_, "settings-help-iphone-8");

  // The header's one back arrow leads from the help to the settings, then out of the panel.
  screen_->btnBackSettingsTap(nullptr);
  EXPECT_FALSE(screen_->viewSettings->isHidden());
  EXPECT_TRUE(settings->howToUseView->isHidden());
  EXPECT_FALSE(settings->settingsView->isHidden());
  screen_->btnBackSettingsTap(nullptr);
  EXPECT_TRUE(screen_->viewSettings->isHidden());

  // Closing and opening the panel again keeps the screen in its state.
  screen_->settingsButton(nullptr);
  tap(help);
  screen_->settingsButton(nullptr);
  EXPECT_TRUE(screen_->viewSettings->isHidden());
  screen_->settingsButton(nullptr);
  EXPECT_EQ(panel->controller(), settings);
  EXPECT_FALSE(settings->howToUseView->isHidden());
  platform::Application::shared().setURLOpener({});
}

}  // namespace

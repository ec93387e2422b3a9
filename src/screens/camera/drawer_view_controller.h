#pragma once
// The iPad mode drawer: a panel with one button per amplification mode that slides down from
// under the camera screen's top bar (y = 0) and back up out of sight (y = -220). It shows the
// camera's current mode in yellow and reports the user's choice to its delegate; it never
// changes the camera's mode itself.
//
// `opened` changes only when an open or close animation completes, so a tap on the toggle while
// the panel moves repeats the same movement.

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/ui/controls.h"
#include "screens/common/base_view_controller.h"

namespace umbrix {

class DrawerViewControllerProtocol {
 public:
  virtual ~DrawerViewControllerProtocol() = default;
  // The mode chosen in the drawer: 0 "NORM", 1 "HIGH", 2 "MAX".
  virtual void drawerClosedWithMode(std::int32_t mode) = 0;
};

class DrawerViewController : public BaseViewController {
 public:
  static constexpr double kOpenY = 0;
  static constexpr double kClosedY = -220;
  // 0.3 s, as the single-precision value the animation has always used.
  static constexpr double kSlideDuration = static_cast<double>(0.3f);
  static platform::Color highlightColor() { return platform::Color::rgba(1, 1, 0, 1); }

  std::string typeName() const override { return "DrawerViewController"; }
  // Makes the screen and its outlets and actions known to the layouts as "DrawerViewController".
  static void registerLayoutClass();

  bool opened() const { return opened_; }
  const std::weak_ptr<DrawerViewControllerProtocol>& delegate() const { return delegate_; }
  void setDelegate(std::weak_ptr<DrawerViewControllerProtocol> d) { delegate_ = std::move(d); }
  // Where the drawer reads the camera's current mode; without one it colours nothing.
  void setModeSource(std::function<std::int32_t()> source) { modeSource_ = std::move(source); }

  platform::View* drawerView() const { return drawerView_; }
  platform::Button* normButton() const { return normButton_; }
  platform::Button* highButton() const { return highButton_; }
  platform::Button* maxButton() const { return maxButton_; }
  platform::Button* closeButton() const { return closeButton_; }

  void viewWillAppear(bool animated) override;

  // Actions: the toggle (the camera screen's mode button and the close control) and the three
  // mode buttons.
  void drawerButton(platform::View* sender);
  void normButton(platform::View* sender);
  void highButton(platform::View* sender);
  void maxButton(platform::View* sender);

  void openDrawer();
  void closeDrawer();
  // Colours the button of the camera's current mode yellow and the others white; a mode other
  // than 0, 1 or 2 leaves the colours as they are.
  void highlightMode();

 private:
  void chooseMode(std::int32_t mode);
  void colourButtons(std::int32_t mode);
  void slideTo(double y, bool openedWhenDone);

  bool opened_ = false;
  std::weak_ptr<DrawerViewControllerProtocol> delegate_;
  std::function<std::int32_t()> modeSource_;
  platform::View* drawerView_ = nullptr;
  platform::Button* normButton_ = nullptr;
  platform::Button* highButton_ = nullptr;
  platform::Button* maxButton_ = nullptr;
  platform::Button* closeButton_ = nullptr;
};

}  // namespace umbrix

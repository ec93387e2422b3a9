#pragma once
// The application: its delegate, the key window with the root screen, the application events
// (resign active, background, foreground, active), the status bar, the idle-timer flag, URL
// hand-off and the turning of the simulated device.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/device.h"
#include "platform/ui/render.h"
#include "platform/ui/window.h"

namespace platform {

class Application;

// Notification names posted on the default centre.
inline constexpr const char* kApplicationWillResignActiveNotification =
    "ApplicationWillResignActive";
inline constexpr const char* kApplicationDidEnterBackgroundNotification =
    "ApplicationDidEnterBackground";
inline constexpr const char* kApplicationWillEnterForegroundNotification =
    "ApplicationWillEnterForeground";
inline constexpr const char* kApplicationDidBecomeActiveNotification = "ApplicationDidBecomeActive";
inline constexpr const char* kDeviceOrientationDidChangeNotification = "DeviceOrientationDidChange";

struct LaunchOptions {
  std::optional<std::string> url;  // a launch request such as "umbrix-korvane://photo"
};

class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  virtual bool didFinishLaunchingWithOptions(Application&, const LaunchOptions&) { return true; }
  virtual bool openURL(Application&, const std::string& /*url*/) { return false; }
  // Asked before every turn of the window; the top screen's own mask applies as well.
  virtual InterfaceOrientationMask supportedInterfaceOrientationsForWindow(Application&, Window*) {
    return kOrientationMaskAll;
  }
  virtual void willResignActive(Application&) {}
  virtual void didEnterBackground(Application&) {}
  virtual void willEnterForeground(Application&) {}
  virtual void didBecomeActive(Application&) {}
  virtual void willTerminate(Application&) {}
};

enum class ApplicationState { Active, Inactive, Background };

class Application {
 public:
  static Application& shared();

  ApplicationDelegate* delegate() const { return delegate_; }
  void setDelegate(ApplicationDelegate* d) { delegate_ = d; }

  // Launches: tells the delegate, then, unless a root screen is installed already, builds a
  // window whose root screen is the initial scene of `mainLayout` ("Main" -> "Main~iPhone"/
  // "Main~iPad"), or of `fallbackLayout` when there is no main layout or it cannot be built
  // (logged). Hands a launch URL to the delegate. Ends active. False (and a log line) when no
  // root screen could be built.
  bool launch(const LaunchOptions& options = {}, const std::string& mainLayout = "Main",
              const std::string& fallbackLayout = "Demo");

  // Installs the root screen, making the key window first when there is none. A root installed
  // before launch() (or before the host runs) is the one launch keeps.
  void setRootViewController(std::shared_ptr<ViewController> controller);
  ViewController* rootViewController() const;
  bool hasLaunched() const { return launched_; }

  Window* keyWindow() const { return window_.get(); }
  std::shared_ptr<Window> keyWindowPtr() const { return window_; }
  // Makes the window the key window and shows it at the current interface orientation's size.
  void setKeyWindow(std::shared_ptr<Window> window);
  // A new window the size of the screen in the current interface orientation.
  std::shared_ptr<Window> makeWindow() const;

  ApplicationState applicationState() const { return state_; }
  // The events, as the desktop drives them (focus lost, window hidden, restored, focus back).
  void resignActive();
  void enterBackground();
  void enterForeground();
  void becomeActive();
  void terminate();

  bool isStatusBarHidden() const { return statusBarHidden_; }
  void setStatusBarHidden(bool hidden, bool fade = false);
  double statusBarAlpha() const;
  // Dark content: the clock drawn dark with no backing, for a light screen under it.
  bool statusBarDarkContent() const { return statusBarDark_; }
  void setStatusBarDarkContent(bool dark) { statusBarDark_ = dark; }
  static constexpr double kStatusBarHeight = 20;

  bool isIdleTimerDisabled() const { return idleTimerDisabled_; }
  void setIdleTimerDisabled(bool d) { idleTimerDisabled_ = d; }

  // Hands the URL to the desktop's default program for it (GIO); false when there is none or it
  // cannot be started. Tests may install their own opener.
  bool openURL(const std::string& url);
  void setURLOpener(std::function<bool(const std::string&)> opener) { opener_ = std::move(opener); }
  // Hands a URL that asks for this application to the delegate (the "open URL" event).
  bool handleOpenURL(const std::string& url);

  // The simulated device turned: records it, posts the notification, and turns the window
  // when the delegate and the top screen allow that orientation.
  void deviceOrientationDidChange(DeviceOrientation orientation);
  // A desktop window always stands as a device held in landscape does: wider than high, with
  // the camera's picture upright without a turn.
  InterfaceOrientation interfaceOrientation() const {
    return Device::isDesktop() ? InterfaceOrientation::LandscapeRight : interfaceOrientation_;
  }
  InterfaceOrientationMask supportedInterfaceOrientations() const;
  // The screen's size in points for an interface orientation.
  static Size screenSizeFor(InterfaceOrientation orientation);
  // The desktop window was resized to `points`: the screens are laid out again for that size.
  // False (nothing changes) on the other profiles, whose screens keep the device's size.
  bool resizeWindow(Size points);
  // Told when the window changes size (the desktop window follows).
  void setWindowSizeObserver(std::function<void(Size)> observer) {
    sizeObserver_ = std::move(observer);
  }

  // Draws the key window and the status bar at `scale` pixels per point (0: the screen's), into
  // `reuse` when it has the size.
  SurfacePtr renderScreen(double scale = 0, SurfacePtr reuse = {});
  // Whether the status bar's drawing changes with time alone (fading, or a clock whose minute
  // differs from `shownMinute`, a count of minutes since 1970).
  bool statusBarChanges(long shownMinute) const;
  static long currentMinute();
  bool writeScreenshot(const std::string& path, double scale = 0);

  // Forgets the window, delegate and state (tests).
  void reset();

 private:
  Application() = default;
  void drawStatusBar(cairo_t* cr, Size size) const;
  ApplicationDelegate* delegate_ = nullptr;
  std::shared_ptr<Window> window_;
  ApplicationState state_ = ApplicationState::Inactive;
  bool statusBarDark_ = false;
  bool statusBarHidden_ = false;
  double statusBarFadeStart_ = -1;
  double statusBarFadeFrom_ = 1;
  bool idleTimerDisabled_ = false;
  std::function<bool(const std::string&)> opener_;
  std::function<void(Size)> sizeObserver_;
  InterfaceOrientation interfaceOrientation_ = InterfaceOrientation::Portrait;
  bool launched_ = false;
};

}  // namespace platform

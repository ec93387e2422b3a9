/*
 * Runs the application singleton. Launch builds or keeps a key window with a root screen, then
 * drives the lifecycle states, and each change is told to the delegate and then posted on the
 * default notification centre. Device turns pass through the delegate's and the top screen's
 * orientation masks before the window is resized, and a desktop window never turns. The status
 * bar's alpha is worked out from a fade start time on each query, and renderScreen paints the bar
 * over the window's snapshot. URL opening goes to an installed opener when there is one, otherwise
 * to GIO's default-program lookup.
 */
#include "platform/ui/application.h"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "platform/base/clock.h"
#include "platform/base/log.h"
#include "platform/base/notification_center.h"
#include "platform/ui/layout.h"

namespace platform {

namespace {
// Length of a status bar fade in the units clock().now() returns; statusBarAlpha divides elapsed
// time by it.
constexpr double kStatusBarFade = 0.25;

// Maps a device orientation to the interface orientation that keeps the screen upright; any
// orientation not listed gives Unknown, which deviceOrientationDidChange ignores.
InterfaceOrientation interfaceFor(DeviceOrientation d) {
  switch (d) {
    case DeviceOrientation::Portrait:
      return InterfaceOrientation::Portrait;
    case DeviceOrientation::PortraitUpsideDown:
      return InterfaceOrientation::PortraitUpsideDown;
    // The device turned left shows the interface turned right, and the other way round.
    case DeviceOrientation::LandscapeLeft:
      return InterfaceOrientation::LandscapeRight;
    case DeviceOrientation::LandscapeRight:
      return InterfaceOrientation::LandscapeLeft;
    default:
      return InterfaceOrientation::Unknown;
  }
}

// The desktop's default program for the URL's scheme or file type (GIO reads the same
// associations as xdg-open); false, logged with GIO's reason, when there is none or it cannot
// be started.
bool spawnOpener(const std::string& url) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return true;
  // The ternary covers a failure that leaves error unset.
  log("No program opens %@: %@", url, error ? error->message : "unknown error");
  g_clear_error(&error);
  return false;
}
}  // namespace

Application& Application::shared() {
  // Created on first call and never deleted, so the instance is never destroyed during exit.
  static Application* app = new Application;
  return *app;
}

Size Application::screenSizeFor(InterfaceOrientation o) {
  const Size s = Device::mainScreenSize();
  // A desktop window's size is the window's own, never turned.
  if (Device::isDesktop()) return s;
  // Landscape swaps the two sides: a {320, 480} screen gives {480, 320}.
  return isLandscape(o) ? Size{s.height, s.width} : s;
}

void Application::setRootViewController(std::shared_ptr<ViewController> controller) {
  // Without a window the root has nowhere to live, so one is made at screen size and made key
  // first.
  if (!window_) setKeyWindow(makeWindow());
  window_->setRootViewController(std::move(controller));
}

ViewController* Application::rootViewController() const {
  return window_ ? window_->rootViewController() : nullptr;
}

std::shared_ptr<Window> Application::makeWindow() const {
  return std::make_shared<Window>(Rect{{0, 0}, screenSizeFor(interfaceOrientation())});
}

void Application::setKeyWindow(std::shared_ptr<Window> window) {
  window_ = std::move(window);
  if (window_) window_->makeKeyAndVisible();
}

bool Application::launch(const LaunchOptions& options, const std::string& mainLayout,
                         const std::string& fallbackLayout) {
  // The delegate is told first so it can install its own window or root screen, which the check
  // below then keeps.
  if (delegate_) delegate_->didFinishLaunchingWithOptions(*this, options);
  if (!window_ || !window_->rootViewController()) {
    std::shared_ptr<ViewController> root;
    // The main layout is tried only when it exists; a failure to build it is logged and falls
    // through to the fallback.
    if (Layout::exists(mainLayout)) {
      auto made = Layout::instantiateInitialController(mainLayout);
      if (made)
        root = *std::move(made);
      else
        log("Could not build the main screen: %@", made.error().message);
    }
    if (!root) {
      auto made = Layout::instantiateInitialController(fallbackLayout);
      if (!made) {
        log("Could not build the root screen: %@", made.error().message);
        // Returns before launched_ is set and before becoming active, so a failed launch leaves
        // the state as it was.
        return false;
      }
      root = *std::move(made);
    }
    setRootViewController(root);
  } else if (!window_->isVisible()) {
    window_->makeKeyAndVisible();
  }
  launched_ = true;
  // The launch URL reaches the delegate after launched_ is set and before the application becomes
  // active.
  if (options.url) handleOpenURL(*options.url);
  becomeActive();
  return true;
}

void Application::resignActive() {
  // Only an active application resigns; repeated calls do nothing.
  if (state_ != ApplicationState::Active) return;
  state_ = ApplicationState::Inactive;
  if (delegate_) delegate_->willResignActive(*this);
  NotificationCenter::defaultCenter().post(kApplicationWillResignActiveNotification);
}

void Application::enterBackground() {
  if (state_ == ApplicationState::Background) return;
  // Resigns first, so going straight from Active the delegate hears willResignActive before
  // didEnterBackground.
  resignActive();
  state_ = ApplicationState::Background;
  // Touches in progress are cancelled so no gesture carries on while hidden.
  if (window_) window_->cancelAllTouches();
  if (delegate_) delegate_->didEnterBackground(*this);
  NotificationCenter::defaultCenter().post(kApplicationDidEnterBackgroundNotification);
}

void Application::enterForeground() {
  // Moves only from Background, and only to Inactive; becomeActive finishes the trip to Active.
  if (state_ != ApplicationState::Background) return;
  state_ = ApplicationState::Inactive;
  if (delegate_) delegate_->willEnterForeground(*this);
  NotificationCenter::defaultCenter().post(kApplicationWillEnterForegroundNotification);
}

void Application::becomeActive() {
  if (state_ == ApplicationState::Active) return;
  // Coming straight from Background passes through enterForeground, so willEnterForeground is
  // still sent.
  if (state_ == ApplicationState::Background) enterForeground();
  state_ = ApplicationState::Active;
  if (delegate_) delegate_->didBecomeActive(*this);
  NotificationCenter::defaultCenter().post(kApplicationDidBecomeActiveNotification);
}

void Application::terminate() {
  // Only tells the delegate; the state and the window stay as they are.
  if (delegate_) delegate_->willTerminate(*this);
}

void Application::setStatusBarHidden(bool hidden, bool fade) {
  // Repeating the current value leaves any fade in progress untouched.
  if (hidden == statusBarHidden_) return;
  // The fade starts from the alpha shown right now, so reversing halfway fades back from, say, 0.6
  // instead of jumping.
  statusBarFadeFrom_ = statusBarAlpha();
  statusBarHidden_ = hidden;
  // A start of -1 means no fade: statusBarAlpha returns the target at once.
  statusBarFadeStart_ = fade ? clock().now() : -1;
}

double Application::statusBarAlpha() const {
  const double target = statusBarHidden_ ? 0.0 : 1.0;
  if (statusBarFadeStart_ < 0) return target;
  // Fraction of the fade done: hiding from 1 with 0.1 elapsed gives t = 0.1 / 0.25 = 0.4 and alpha
  // 1 + (0 - 1) * 0.4 = 0.6.
  const double t = (clock().now() - statusBarFadeStart_) / kStatusBarFade;
  if (t >= 1) return target;
  // The max keeps a clock reading before the start from overshooting the starting alpha.
  return statusBarFadeFrom_ + (target - statusBarFadeFrom_) * std::max(0.0, t);
}

bool Application::openURL(const std::string& url) {
  // An empty URL is refused before any opener is asked.
  if (url.empty()) return false;
  const bool ok = opener_ ? opener_(url) : spawnOpener(url);
  if (!ok) log("Could not open %@", url);
  return ok;
}

bool Application::handleOpenURL(const std::string& url) {
  // Without a delegate nobody claims the URL, so it counts as not handled.
  return delegate_ ? delegate_->openURL(*this, url) : false;
}

InterfaceOrientationMask Application::supportedInterfaceOrientations() const {
  // Starts from every orientation and narrows it to the intersection of the delegate's mask and
  // the top screen's.
  InterfaceOrientationMask mask = kOrientationMaskAll;
  // const_cast because the delegate's method takes a non-const Application.
  if (delegate_)
    mask &= delegate_->supportedInterfaceOrientationsForWindow(const_cast<Application&>(*this),
                                                               window_.get());
  if (window_)
    if (ViewController* top = window_->topViewController())
      mask &= top->supportedInterfaceOrientations();
  return mask;
}

void Application::deviceOrientationDidChange(DeviceOrientation orientation) {
  // A desktop window is resized, never turned: it stands as it was opened.
  if (Device::isDesktop()) return;
  // The device orientation is recorded and posted even when the interface does not follow below.
  Device::setOrientation(orientation);
  NotificationCenter::defaultCenter().post(kDeviceOrientationDidChangeNotification);
  const InterfaceOrientation target = interfaceFor(orientation);
  // An Unknown orientation, or the one already shown, leaves the window as it is.
  if (target == InterfaceOrientation::Unknown || target == interfaceOrientation_) return;
  if (!(supportedInterfaceOrientations() & maskFor(target))) return;
  if (window_)
    if (ViewController* top = window_->topViewController(); top && !top->shouldAutorotate()) return;
  // Recorded before the resize, so any code the transition runs that reads interfaceOrientation
  // gets the new value.
  interfaceOrientation_ = target;
  const Size size = screenSizeFor(target);
  // The window animates to the turned size over 0.3 seconds; the size observer then gets the same
  // size.
  if (window_) window_->transitionToSize(size, 0.3);
  if (sizeObserver_) sizeObserver_(size);
}

bool Application::resizeWindow(Size points) {
  // Device::setWindowSize refuses on profiles whose screen keeps the device's size, and then
  // nothing changes.
  if (!Device::setWindowSize(points)) return false;
  const Size size = Device::mainScreenSize();
  // Reads the size back from the device and resizes at once (duration 0) only when it differs from
  // the window's bounds.
  if (window_ && window_->bounds().size != size) window_->transitionToSize(size, 0);
  return true;
}

void Application::drawStatusBar(cairo_t* cr, Size size) const {
  const double alpha = statusBarAlpha();
  // Fully faded or hidden: nothing is drawn.
  if (alpha <= 0) return;
  cairo_save(cr);
  // Light content gets a translucent black backing whose opacity is scaled by the fade alpha.
  if (!statusBarDark_) {
    cairo_rectangle(cr, 0, 0, size.width, kStatusBarHeight);
    setSourceColor(cr, Color::black(0.35 * alpha));
    cairo_fill(cr);
  }
  std::time_t now = std::time(nullptr);
  char text[16] = "";
  std::tm local{};
  // If localtime_r fails the text stays empty; %H:%M needs 6 bytes, well within the buffer.
  if (localtime_r(&now, &local)) std::strftime(text, sizeof text, "%H:%M", &local);
  drawText(cr, text, Font::boldSystemFont(12),
           statusBarDark_ ? Color::gray(0.1, alpha) : Color::white(alpha),
           Rect::make(0, 0, size.width, kStatusBarHeight), TextAlignment::Center);
  cairo_restore(cr);
}

long Application::currentMinute() {
  // Whole minutes since the epoch: 125 seconds gives 2, so the value changes exactly when the
  // clock's minute does.
  return static_cast<long>(std::time(nullptr) / 60);
}

bool Application::statusBarChanges(long shownMinute) const {
  // A fade in progress changes the drawing on every frame.
  if (statusBarFadeStart_ >= 0 && clock().now() - statusBarFadeStart_ < kStatusBarFade) return true;
  // Otherwise only a visible clock whose minute has moved on needs redrawing.
  return statusBarAlpha() > 0 && shownMinute != currentMinute();
}

SurfacePtr Application::renderScreen(double scale, SurfacePtr reuse) {
  // A scale of 0 or below means the screen's own scale.
  if (scale <= 0) scale = Device::mainScreenScale();
  const Size size = window_ ? window_->bounds().size : screenSizeFor(interfaceOrientation());
  // With no window a blank screen-sized view is drawn, with no status bar.
  if (!window_) return renderViewTree(*std::make_shared<View>(Rect{{0, 0}, size}), size, scale);
  SurfacePtr surface = window_->snapshot(scale, std::move(reuse));
  cairo_t* cr = cairo_create(surface.get());
  // The status bar is drawn in points, so the context is scaled to the snapshot's pixels.
  cairo_scale(cr, scale, scale);
  drawStatusBar(cr, size);
  cairo_destroy(cr);
  // Flushes cairo's pending drawing to the surface before it is handed out.
  cairo_surface_flush(surface.get());
  return surface;
}

bool Application::writeScreenshot(const std::string& path, double scale) {
  SurfacePtr surface = renderScreen(scale);
  return writeSurfacePng(surface.get(), path);
}

void Application::reset() {
  // Puts the state back to its defaults so a test starts from an unlaunched application with no
  // window or delegate.
  window_.reset();
  delegate_ = nullptr;
  state_ = ApplicationState::Inactive;
  statusBarHidden_ = false;
  statusBarDark_ = false;
  statusBarFadeStart_ = -1;
  idleTimerDisabled_ = false;
  opener_ = nullptr;
  sizeObserver_ = nullptr;
  interfaceOrientation_ = InterfaceOrientation::Portrait;
  launched_ = false;
}

}  // namespace platform

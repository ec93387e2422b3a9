/*
 * Drives the camera screen by wiring the layout's controls to a CameraController that holds the
 * camera and its filters. Sliders, torch, mode buttons, self-timer and recording look are kept in
 * step with that controller. viewDidLoad hands over the picture view, focus indicator and alert
 * presenter and subscribes to app life-cycle notifications; the callbacks it and later methods
 * register capture weak references to the screen. A press goes through captureMedia, which may run
 * a one-second repeating countdown before capture(). capture() either toggles video recording,
 * with a self-rescheduling duration refresh and a pulsing red pill, or takes a photo with a white
 * flash and shutter sound. On iPad settings open as a freshly built child screen over a
 * tap-to-close cover, and a mode drawer is rebuilt at each orientation change; elsewhere settings
 * are a panel that is shown and hidden.
 */
#include "screens/camera/view_controller.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "media/hk_file_utility.h"
#include "platform/av/sound/shutter_sound.h"
#include "platform/base/device.h"
#include "platform/base/dispatch.h"
#include "platform/base/log.h"
#include "platform/base/log_debug.h"
#include "platform/image/image_codec.h"
#include "platform/image/image_resources.h"
#include "platform/ui/alert.h"
#include "platform/ui/application.h"
#include "platform/ui/gestures.h"
#include "platform/ui/layout.h"
#include "screens/camera/camera_screen_app.h"
#include "screens/common/screen_scaling.h"
#include "screens/settings/settings_view_controller.h"

namespace umbrix {

using platform::Color;
using platform::Device;
using platform::Rect;
using platform::View;

namespace {

// Moves a view vertically and keeps its x, width and height; null is ignored, so optional outlets
// can be passed straight in.
void setTop(View* view, double y) {
  if (!view) return;
  const Rect f = view->frame();
  view->setFrame(Rect::make(f.minX(), y, f.width(), f.height()));
}

}  // namespace

ViewController::ViewController(std::shared_ptr<CameraController> camera)
    : cameraController_(std::move(camera)) {}

ViewController::~ViewController() {
  // The notifications would otherwise reach a screen that is gone.
  for (auto id : observers_) platform::NotificationCenter::defaultCenter().removeObserver(id);
  // A countdown timer repeats until it is stopped; the run loop keeps it otherwise.
  if (timer_) timer_->invalidate();
  if (durationRefresh_) platform::RunLoop::main().cancel(durationRefresh_);
}

void ViewController::registerLayoutClass() {
  registerScreenClass<ViewController>();
}

// Works only once the screen is owned by a shared_ptr, as shared_from_this needs an owner; the
// closures below capture this weak form so they do not keep the screen alive.
std::weak_ptr<ViewController> ViewController::weakSelf() {
  return std::static_pointer_cast<ViewController>(shared_from_this());
}

// ---- life cycle ------------------------------------------------------------------------------

void ViewController::viewDidLoad() {
  CameraScreenBase::viewDidLoad();
  app_ = &CameraScreenApp::shared();
  if (!Device::isPad()) {
    // Fit the layout to the screen it is shown on (portrait only on iPhone).
    view()->setFrame(Rect{{0, 0}, Device::mainScreenSize()});
    resizeViews();
    scaleFontSizes(view());
  }
  // A controller given to the constructor is kept; otherwise the shared one is taken, and later
  // code calls cameraController_ without checking it.
  if (!cameraController_) cameraController_ = CameraController::sharedController();
  if (cameraView) {
    // A desktop window shows the whole frame; a phone or tablet fills its screen with it.
    cameraView->setFillMode(Device::isDesktop() ? kVizelFillModePreserveAspectRatio
                                                : kVizelFillModePreserveAspectRatioAndFill);
    // A desktop window can get a new picture shape whenever the input size changes; the relayout
    // is posted to the main queue instead of running inside the handler.
    if (Device::isDesktop()) {
      std::weak_ptr<ViewController> self = weakSelf();
      cameraView->setInputSizeHandler([self](platform::Size) {
        platform::DispatchQueue::main().async([self] {
          if (auto s = self.lock()) s->layoutPictureArea();
        });
      });
    }
    cameraController_->initializeCamera(
        std::static_pointer_cast<VizelView>(cameraView->sharedFromThis()));
    // Gives the new camera its starting orientation right after it is set up.
    followInterfaceOrientation();
    // A tap on the picture focuses there. The controls lie over the picture in their own
    // panels, so the tap is watched on the root view and counts only where nothing but the
    // picture is under the finger; it never takes a touch away from a control.
    auto tap = std::make_shared<platform::TapGestureRecognizer>();
    tap->setCancelsTouchesInView(false);
    std::weak_ptr<ViewController> self = weakSelf();
    tap->addTarget([self](platform::GestureRecognizer& g) {
      auto s = self.lock();
      if (!s || !s->cameraView) return;
      View* root = s->view();
      // The tap point is used twice: in root coordinates for the hit test, then in the picture
      // view's coordinates as the focus point.
      View* hit = root->hitTest(g.locationInView(root));
      if (hit != root && hit != s->cameraView && hit != s->viewMain) return;
      s->cameraController_->renderViewTap(g.locationInView(s->cameraView));
    });
    view()->addGestureRecognizer(tap);
  } else {
    platform::log("The camera screen has no picture view");
  }
  // Handed over as a weak reference, so the controller does not keep the screen alive.
  cameraController_->setAlertPresenter(weakSelf());
  if (imgFocus) {
    cameraController_->setImgFocus(makeCameraFocusIndicator(std::weak_ptr<platform::ImageView>(
        std::static_pointer_cast<platform::ImageView>(imgFocus->sharedFromThis()))));
  }
  animateRecLabel();
  updateFlashControls();
  if (previewImageView) {
    // A radius of half the height makes a square button round, and masking clips the thumbnail to
    // that circle.
    previewImageView->layer().setCornerRadius(previewImageView->frame().height() / 2);
    previewImageView->layer().setMasksToBounds(true);
  }
  auto& center = platform::NotificationCenter::defaultCenter();
  std::weak_ptr<ViewController> self = weakSelf();
  // Each observer id is kept so the destructor can remove it.
  observers_.push_back(
      center.addObserver(platform::kApplicationDidEnterBackgroundNotification, [self](auto&) {
        if (auto s = self.lock()) s->applicationEnteredBackground();
      }));
  observers_.push_back(
      center.addObserver(platform::kApplicationWillEnterForegroundNotification, [self](auto&) {
        if (auto s = self.lock()) s->applicationWillEnterForeground();
      }));
  observers_.push_back(
      center.addObserver(platform::kApplicationDidBecomeActiveNotification, [self](auto&) {
        if (auto s = self.lock()) s->applicationDidBecomeActive();
      }));
  // The timer panel starts out of sight: nothing of it shows before the first picture.
  hideTimeView(false);
}

// appeared_ is false only on the first appearance, so the first status-bar hide is instant and
// later ones fade.
void ViewController::viewWillAppear(bool animated) {
  CameraScreenBase::viewWillAppear(animated);
  // Coming back from another screen the status bar fades out; at launch it is never shown.
  platform::Application::shared().setStatusBarHidden(true, appeared_);
  appeared_ = true;
  if (previewImageView) {
    // e.g. a 44×44-point button at scale 3 decodes at 132×132 pixels; ceil stops a fractional size
    // from losing a pixel.
    platform::ImagePtr thumbnail;
    // Decoded at the size of the round button: a thumbnail file may be any picture.
    const int side = static_cast<int>(std::ceil(
        std::max(previewImageView->bounds().width(), previewImageView->bounds().height()) *
        Device::mainScreenScale()));
    // The newest capture, the one a tap opens (the cache is in folder order at launch).
    if (const auto newest = app_->newestCapture()) {
      thumbnail = platform::imageFromFile(HKFileUtility::getThumbNailForPath(*newest),
                                          platform::PixelSize{side, side});
    }
    // With no capture the thumbnail stays null and the button's image is cleared.
    previewImageView->setImage(thumbnail);
  }
  if (imgFocus) imgFocus->setHidden(true);
  app_->setAllowedOrientations(Device::isPad() ? platform::kOrientationMaskAll
                                               : platform::kOrientationMaskPortrait);
}

void ViewController::viewDidAppear(bool animated) {
  CameraScreenBase::viewDidAppear(animated);
  platform::Application::shared().setIdleTimerDisabled(true);
  // While positioned_ is false this runs on every appearance, and setupDrawer throws away and
  // rebuilds the drawer each time.
  if (!positioned_) {
    setupDrawer();
    if (amplificationSlider) amplificationSlider->initView();
    positionColorSlider();
  }
}

void ViewController::viewWillDisappear(bool animated) {
  CameraScreenBase::viewWillDisappear(animated);
  platform::Application::shared().setIdleTimerDisabled(false);
  platform::Application::shared().setStatusBarHidden(false, true);
  disableTimer();
}

void ViewController::viewDidLayoutSubviews() {
  CameraScreenBase::viewDidLayoutSubviews();
  layoutPictureArea();
  // On iPad the color slider is re-centered on its placeholder after every layout pass.
  if (Device::isPad() && colorSlider && colorSliderPlaceholder)
    colorSlider->setCenter(colorSliderPlaceholder->center());
}

void ViewController::viewWillTransitionToSize(platform::Size size,
                                              platform::TransitionCoordinator& coordinator) {
  CameraScreenBase::viewWillTransitionToSize(size, coordinator);
  followInterfaceOrientation();
  std::weak_ptr<ViewController> self = weakSelf();
  // The first block is empty, so the drawer is rebuilt in the completion, once the new size is in
  // place.
  coordinator.animateAlongsideTransition({}, [self] {
    if (auto s = self.lock()) s->setupDrawer();
  });
}

// The interface orientation's raw value is passed on as a 64-bit integer.
void ViewController::followInterfaceOrientation() {
  // The picture (and so the photo and the movie) stands as the interface does: a tablet's turns
  // with the device, a phone's stays in portrait and the picture turns instead.
  if (cameraController_)
    cameraController_->setCameraOrientation(
        static_cast<std::int64_t>(platform::Application::shared().interfaceOrientation()));
}

platform::InterfaceOrientationMask ViewController::supportedInterfaceOrientations() const {
  // A desktop window stands only as it was opened.
  if (Device::isDesktop())
    return platform::maskFor(platform::Application::shared().interfaceOrientation());
  // Phones allow portrait only, matching the mask set in viewWillAppear.
  return Device::isPad() ? platform::kOrientationMaskAll : platform::kOrientationMaskPortrait;
}

bool ViewController::shouldAutorotate() const {
  // Only an iPad that is not a desktop window rotates by itself.
  return Device::isPad() && !Device::isDesktop();
}

bool ViewController::handleKeyCommand(platform::KeyCommand command) {
  switch (command) {
    case platform::KeyCommand::Shutter:
      // The shutter key counts only when the on-screen button could be pressed, and then fires the
      // same action a tap would; false leaves the key to others.
      if (!captureButton || !captureButton->isEnabled() || captureButton->isHidden()) return false;
      captureButton->sendActions(platform::ControlEvent::TouchUpInside);
      return true;
    case platform::KeyCommand::Back:
      if (!settingsOpened_) return false;
      // Back first leaves a showing help view and otherwise closes settings; it is not handled
      // when settings are closed.
      if (SettingsViewController* settings = settingsScreen();
          settings && settings->howToUseView && !settings->howToUseView->isHidden()) {
        settings->switchBack(nullptr);
      } else {
        closeSettings();
      }
      return true;
    default:
      return false;
  }
}

void ViewController::applicationEnteredBackground() {
  disableTimer();
  // A running recording keeps going in the background; only an idle running camera is stopped, and
  // the flag lets the foreground restart just what was stopped here.
  auto camera = cameraController_ ? cameraController_->videoCamera() : nullptr;
  if (!camera || cameraController_->isRecording() || !camera->isRunning()) return;
  camera->stopCameraCapture();
  cameraRestsInBackground_ = true;
}

void ViewController::applicationWillEnterForeground() {
  if (!cameraRestsInBackground_) return;
  cameraRestsInBackground_ = false;
  if (auto camera = cameraController_ ? cameraController_->videoCamera() : nullptr)
    camera->startCameraCapture();
}

void ViewController::applicationDidBecomeActive() {
  // A pending launch request is carried out whenever the app becomes active; configCamera clears
  // it on every branch, so it runs once.
  if (!app_->launchRequest().empty()) configCamera();
}

// ---- launch request and cameras ---------------------------------------------------------------

void ViewController::configCamera() {
  const std::string request = app_->launchRequest();
  // selfie opens the front camera and keeps the NORM mode that openFrontCamera sets; photo and
  // video open the back camera in MAX.
  if (request == "selfie") {
    openFrontCamera();
  } else if (request == "video" || request == "photo") {
    const bool video = request == "video";
    openBackCamera();
    // MAX is chosen after openBackCamera, because its btnNormTap would otherwise leave the mode at
    // NORM.
    btnMaxTap(nullptr);
    if (video) {
      captureModeVideo();
    } else {
      captureModePhoto();
    }
    if (viewTime) viewTime->setHidden(!video);
    if (btnPhotoVideo) btnPhotoVideo->setSelected(video);
  } else {
    platform::log("The launch request \"%@\" is not photo, video or selfie; nothing was done",
                  request);
    // An unknown request is cleared too, so it is not tried again at the next activation.
    app_->clearLaunchRequest();
    return;
  }
  platform::debug("Launch request carried out: %@", request);
  app_->clearLaunchRequest();
}

// After a camera switch the sliders go back to neutral, the mode to NORM, and the torch controls
// follow the new camera, which may have no torch.
void ViewController::openFrontCamera() {
  cameraController_->openFrontCamera();
  resetControls();
  btnNormTap(nullptr);
  updateFlashControls();
}

void ViewController::openBackCamera() {
  cameraController_->openBackCamera();
  resetControls();
  btnNormTap(nullptr);
  updateFlashControls();
}

void ViewController::rotateCamera(View*) {
  cameraController_->rotateCamera();
  resetControls();
  btnNormTap(nullptr);
  updateFlashControls();
}

// Unlike the camera switches, a refresh leaves the amplification mode and torch controls as they
// were.
void ViewController::refreshCamera(View*) {
  cameraController_->refreshCamera();
  resetControls();
}

// ---- sliders and looks ------------------------------------------------------------------------

void ViewController::resetControls() {
  // Zoom 1, color 1 and amplification 0 are the neutral values; the change handlers are then
  // called directly to push them to the filters.
  if (zoomSlider) zoomSlider->setValue(1.0f);
  if (colorSlider) colorSlider->setValue(1.0f);
  if (amplificationSlider) amplificationSlider->setValue(0.0f);
  colorSliderChange(colorSlider);
  zoomSliderChange(zoomSlider);
  amplificationSliderChange(amplificationSlider);
}

void ViewController::amplificationSliderChange(View*) {
  // Without an exposure filter the slider's value is not applied.
  if (!amplificationSlider) return;
  if (auto& exposure = cameraController_->exposureFilter())
    exposure->setExposure(static_cast<double>(amplificationSlider->value()));
}

void ViewController::zoomSliderChange(View*) {
  if (!zoomSlider) return;
  // Values below 1 are clamped to 1; e.g. 2.34 reads "x 2.3" while the picture is scaled by 2.34.
  const float z = std::max(zoomSlider->value(), 1.0f);
  if (lblZoom) {
    char text[32];
    std::snprintf(text, sizeof text, "x %.1f", static_cast<double>(z));
    lblZoom->setText(text);
  }
  if (auto& transform = cameraController_->transformFilter())
    transform->setAffineTransform(platform::AffineTransform::makeScale(z, z));
}

void ViewController::colorSliderChange(View*) {
  if (!colorSlider) return;
  const double value = static_cast<double>(colorSlider->value());
  // One slider drives two filters: gamma in green mode, saturation otherwise; colorLabel names the
  // one in use.
  if (cameraController_->isGreenFilterMode()) {
    if (auto& gamma = cameraController_->gammaFilter()) gamma->setGamma(value);
  } else if (auto& saturation = cameraController_->saturationFilter()) {
    saturation->setSaturation(value);
  }
}

void ViewController::colorModeButton(View*) {
  if (colorLabel) colorLabel->setText("COLOR");
  if (colorSlider) colorSlider->setValue(1.0f);
  if (amplificationSlider) amplificationSlider->setValue(0.0f);
  if (btnColorCamera) btnColorCamera->setSelected(true);
  if (btnGreenCamera) btnGreenCamera->setSelected(false);
  cameraController_->colorModeFilters();
  colorSliderChange(colorSlider);
}

void ViewController::greenFilterModeButton(View*) {
  if (colorLabel) colorLabel->setText("GAMMA");
  if (colorSlider) colorSlider->setValue(1.0f);
  if (amplificationSlider) amplificationSlider->setValue(0.0f);
  if (btnColorCamera) btnColorCamera->setSelected(false);
  if (btnGreenCamera) btnGreenCamera->setSelected(true);
  cameraController_->greenModeFilters();
  colorSliderChange(colorSlider);
}

void ViewController::switchFlash(View*) {
  if (!torchAvailable()) return;
  cameraController_->switchFlash();
  updateFlashControls();
}

bool ViewController::torchAvailable() const {
  auto camera = cameraController_ ? cameraController_->videoCamera() : nullptr;
  auto input = camera ? camera->videoInput() : nullptr;
  // Any missing link from camera to capture device means no torch.
  return input && input->device() && input->device()->hasTorch();
}

void ViewController::updateFlashControls() {
  // A camera without a torch (the front one) shows the torch as unavailable, whatever the
  // other camera's torch does.
  const bool available = torchAvailable();
  const bool on = available && cameraController_->isFlashOn();
  if (btnFlash) {
    btnFlash->setSelected(on);
    btnFlash->setEnabled(available);
  }
  if (flashLabel) {
    // e.g. torch present and off shows OFF in white; no torch shows kTorchUnavailable in 55% gray.
    flashLabel->setText(!available ? kTorchUnavailable : on ? "ON" : "OFF");
    flashLabel->setTextColor(on ? torchOnColor() : available ? Color::white() : Color::gray(0.55));
  }
}

// ---- amplification mode -----------------------------------------------------------------------

void ViewController::selectModeButton(platform::Button* selected) {
  // Selects exactly one of the three mode buttons; a null argument clears them all.
  for (platform::Button* b : {btnNorm, btnHigh, btnMax})
    if (b) b->setSelected(b == selected);
}

void ViewController::btnNormTap(View*) {
  selectModeButton(btnNorm);
  drawerClosedWithMode(0);
}

void ViewController::btnHighTap(View*) {
  selectModeButton(btnHigh);
  drawerClosedWithMode(1);
}

void ViewController::btnMaxTap(View*) {
  selectModeButton(btnMax);
  drawerClosedWithMode(2);
}

void ViewController::drawerClosedWithMode(std::int32_t mode) {
  closeViewMode();
  static const char* const names[] = {"NORM", "HIGH", "MAX"};
  // Out-of-range modes still close the mode panel but change nothing else; 0, 1 and 2 index the
  // names and convert to CameraMode by number.
  if (mode < 0 || mode > 2) return;
  if (modeLabel) modeLabel->setText(names[mode]);
  cameraController_->setUmbrixMode(static_cast<CameraMode>(mode));
  // A choice made elsewhere (a launch request, a script) shows in the drawer and closes it: open,
  // it would hide the recording time.
  if (drawer_) {
    drawer_->highlightMode();
    if (drawer_->opened()) drawer_->closeDrawer();
  }
}

void ViewController::btnPowerTap(View*) {
  if (!viewMods || !topBar) return;
  // A panel whose top is still above the top bar's height counts as closed, and the tap opens it.
  if (viewMods->frame().minY() < topBar->frame().height()) {
    openViewMode();
  } else {
    closeViewMode();
  }
}

void ViewController::placeTimeDisplay(double top) {
  setTop(viewTime, top);
}

void ViewController::openViewMode() {
  const double s = ScreenScaling::screenScaleFactor();
  View::animate(kPanelDuration, [&] {
    // The time display follows the panel: below it when open, at kTimeDisplayTop·s when closed;
    // e.g. a 120-point panel with an offset of 10 at factor 1 puts it at 130.
    if (viewMods) viewMods->setFrame(modePanelFrame(true));
    if (viewMods) placeTimeDisplay(viewMods->frame().height() + kTimeDisplayTop * s);
  });
}

void ViewController::closeViewMode() {
  const double s = ScreenScaling::screenScaleFactor();
  View::animate(kPanelDuration, [&] {
    if (viewMods) viewMods->setFrame(modePanelFrame(false));
    placeTimeDisplay(kTimeDisplayTop * s);
  });
}

// ---- drawer (iPad) ----------------------------------------------------------------------------

void ViewController::setupDrawer() {
  // Only iPad has a drawer; an old one is removed (its view only if loaded) and a new one built on
  // each call.
  if (!Device::isPad()) return;
  if (drawer_) {
    if (drawer_->isViewLoaded()) drawer_->view()->removeFromSuperview();
    drawer_.reset();
  }
  auto made =
      platform::Layout::instantiate<DrawerViewController>("Main~iPad", "DrawerViewController");
  if (!made) {
    platform::log("Could not build the mode drawer: %@", made.error().message);
    return;
  }
  drawer_ = *made;
  drawer_->setDelegate(std::static_pointer_cast<ViewController>(shared_from_this()));
  std::weak_ptr<CameraController> camera = cameraController_;
  // The drawer reads the current mode through this closure, which holds the controller weakly and
  // returns -1 once it is gone.
  drawer_->setModeSource([camera]() -> std::int32_t {
    auto c = camera.lock();
    return c ? static_cast<std::int32_t>(c->umbrixMode()) : -1;
  });
  // The view is loaded before positionDrawer reads its frame, and the appearance calls around
  // addSubview give the drawer its appear callbacks.
  drawer_->loadViewIfNeeded();
  positionDrawer();
  drawer_->beginAppearanceTransition(true, false);
  view()->addSubview(drawer_->viewPtr());
  drawer_->endAppearanceTransition();
}

void ViewController::positionDrawer() {
  if (!drawer_ || !modeLabel || !modeLabel->superview() || !topBar) return;
  const platform::Point c = modeLabel->superview()->convertPointToView(modeLabel->center(), view());
  View* panel = drawer_->view();
  const Rect f = panel->frame();
  // Centers the drawer under modeLabel in root coordinates, just below the top bar; e.g. a label
  // center at x = 400 and a 300-point drawer give x = 250.
  panel->setFrame(Rect::make(c.x - std::trunc(f.width() * 0.5), topBar->frame().height(), f.width(),
                             f.height()));
}

void ViewController::layoutPictureArea() {
  // The picture frame is computed here only on desktop, where the whole frame is shown with its
  // aspect kept.
  if (!Device::isDesktop() || !cameraView || !isViewLoaded()) return;
  View* root = view();
  const Rect b = root->bounds();
  // The free band runs from the top bar's bottom to the bottom bar's top, both in root
  // coordinates; a missing bar leaves the band at the full height.
  double top = 0, bottom = b.height();
  if (topBar && topBar->superview())
    top = topBar->superview()->convertRectToView(topBar->frame(), root).maxY();
  if (viewBottom && viewBottom->superview())
    bottom = viewBottom->superview()->convertRectToView(viewBottom->frame(), root).minY();
  platform::Size picture = cameraView->inputImageSize();
  // The negated test also catches a NaN width.
  if (!(picture.width > 0) && cameraController_) {
    // Before the first frame: the shape the camera was asked for.
    if (auto camera = cameraController_->videoCamera())
      if (auto device = camera->inputCamera()) {
        const auto format = device->activeFormat();
        picture = platform::Size{double(format.width), double(format.height)};
      }
  }
  // max keeps the band's height at 0 or more when the bars overlap.
  const Rect area = ScreenScaling::pictureAreaFor(
      picture, Rect::make(0, top, b.width(), std::max(0.0, bottom - top)));
  if (cameraView->frame() != area) cameraView->setFrame(area);
}

void ViewController::modeSelect(View*) {
  if (drawer_) drawer_->drawerButton(nullptr);
}

// ---- settings ---------------------------------------------------------------------------------

void ViewController::settingsButton(View*) {
  if (settingsOpened_) {
    closeSettings();
  } else {
    openSettings();
  }
}

// Help shows → back to the settings; otherwise the settings close.
void ViewController::btnBackSettingsTap(View*) {
  // The panel's one back arrow leads from the help to the settings, and from there out.
  if (SettingsViewController* screen = settingsScreen(); screen && screen->showsHelp()) {
    screen->switchBack(nullptr);
    return;
  }
  closeSettings();
}

void ViewController::openSettings() {
  if (!Device::isPad()) {
    settingsOpened_ = true;
    if (viewSettings) viewSettings->setHidden(false);
    // The panel's screen stays built; its photo-access row may have changed meanwhile.
    if (SettingsViewController* screen = settingsScreen()) screen->updatePhotoAccessLabel();
    return;
  }
  // On iPad the settings screen is built anew at every opening; if the build fails,
  // settingsOpened_ stays false.
  auto made = platform::Layout::instantiateController(layoutResource(), "SettingsViewController");
  if (!made) {
    platform::log("Could not build the settings screen: %@", made.error().message);
    return;
  }
  settingsOpened_ = true;
  settings_ = *made;
  View* root = view();
  const Rect b = root->bounds();
  // A clear cover over the whole root view, added before the settings view so it lies beneath it,
  // closes settings on a tap outside the panel.
  hud_ = View::create(Rect::make(0, 0, b.width(), b.height()));
  hud_->setBackgroundColor(Color::clear());
  auto tap = std::make_shared<platform::TapGestureRecognizer>();
  std::weak_ptr<ViewController> self = weakSelf();
  tap->addTarget([self](platform::GestureRecognizer&) {
    if (auto s = self.lock()) s->closeSettings();
  });
  hud_->addGestureRecognizer(tap);
  root->addSubview(hud_);
  if (Device::isDesktop() && topBar && viewBottom) {
    // Between the bars, clear of the top bar's buttons (the settings button closes it again)
    // and of the shutter; it follows the window's size.
    const double top = topBar->frame().maxY();
    settings_->view()->setFrame(
        Rect::make(0, top, b.width(), std::max(0.0, viewBottom->frame().minY() - top)));
    settings_->view()->setAutoresizingMask(platform::AutoresizingFlexibleWidth |
                                           platform::AutoresizingFlexibleHeight);
    hud_->setAutoresizingMask(platform::AutoresizingFlexibleWidth |
                              platform::AutoresizingFlexibleHeight);
  } else {
    // Outside desktop the panel starts 40 points down and ends 95 points above the bottom (height
    // minus 135).
    settings_->view()->setFrame(Rect::make(0, 40, b.width(), b.height() - 135));
  }
  root->addSubview(settings_->viewPtr());
}

SettingsViewController* ViewController::settingsScreen() const {
  if (!settingsOpened_) return nullptr;
  // On iPad the built screen is cast; the result is null if the controller is of another type.
  if (settings_) return dynamic_cast<SettingsViewController*>(settings_.get());
  // The phone's panel builds its screen when first laid out; a script may ask before that.
  std::vector<View*> pending = {viewSettings};
  // Depth-first search from viewSettings for the first SettingsPanelView, which builds its
  // controller if needed; null if none is found or the build fails.
  while (!pending.empty()) {
    View* v = pending.back();
    pending.pop_back();
    if (!v) continue;
    if (auto* panel = dynamic_cast<SettingsPanelView*>(v))
      return panel->loadController() ? panel->controller() : nullptr;
    for (const auto& child : v->subviews()) pending.push_back(child.get());
  }
  return nullptr;
}

void ViewController::closeSettings() {
  // Works whether or not settings were open, since each part is checked before it is removed.
  settingsOpened_ = false;
  if (Device::isPad()) {
    if (settings_) {
      if (settings_->isViewLoaded()) settings_->view()->removeFromSuperview();
      settings_.reset();
    }
  } else if (viewSettings) {
    viewSettings->setHidden(true);
  }
  if (hud_) {
    hud_->removeFromSuperview();
    hud_.reset();
  }
}

// ---- media browser ----------------------------------------------------------------------------

void ViewController::photoBrowser(View*) {
  // With captures the preview screen opens; with none, the gallery.
  const bool hasMedia = app_->hasCaptures();
  const char* identifier = hasMedia ? "PreviewViewController" : "GalleryViewController";
  auto made = platform::Layout::instantiateController(layoutResource(), identifier);
  if (!made) {
    platform::log("Could not build the %@ screen: %@", identifier, made.error().message);
    return;
  }
  if (auto* navigation = navigationController()) {
    navigation->pushViewController(*made, true);
  } else {
    platform::log("The camera screen is not in a navigation stack");
  }
}

// ---- capture flow -----------------------------------------------------------------------------

bool ViewController::isCapturing() const {
  return cameraController_ && cameraController_->isRecording();
}

std::shared_ptr<CameraController::CapturePreview> ViewController::capturePreview() {
  // The controller holds the preview without owning it: the screen keeps it for its life.
  if (!capturePreview_ && previewImageView) {
    // Made on first use and reused afterwards.
    capturePreview_ = CameraController::makeCapturePreview(std::weak_ptr<platform::ImageView>(
        std::static_pointer_cast<platform::ImageView>(previewImageView->sharedFromThis())));
  }
  return capturePreview_;
}

void ViewController::setCountdownLabel(std::int32_t seconds) {
  if (!captureButtonTimerLabel) return;
  char text[32];
  // %02d pads to two digits: 5 shows 00:05.
  std::snprintf(text, sizeof text, "00:%02d", seconds);
  captureButtonTimerLabel->setText(text);
}

void ViewController::captureMedia(View*) {
  // Press order: stop a recording, else cancel a running countdown, else start a countdown when a
  // delay is set, else capture at once.
  if (isCapturing()) {
    capture();  // stops the recording; the self-timer plays no part
    return;
  }
  if (isCountingDown()) {
    disableTimer();
    return;
  }
  if (captureTimerValue_ >= 1) {
    setCountdownLabel(captureTimerValue_);
    if (captureButtonTimerLabel) captureButtonTimerLabel->setHidden(false);
    // e.g. a 3-second delay shows 00:03, then 00:02, 00:01 and 00:00 at one-second ticks, and the
    // fourth tick captures.
    currSeconds_ = captureTimerValue_;
    // An earlier timer is stopped before it is replaced, so two never tick at once.
    if (timer_) timer_->invalidate();
    std::weak_ptr<ViewController> self = weakSelf();
    timer_ = platform::Timer::scheduledTimer(1.0, true, [self](platform::Timer&) {
      if (auto s = self.lock()) s->timerFired();
    });
    return;
  }
  capture();
}

void ViewController::timerFired() {
  if (currSeconds_ < 1) {
    disableTimer();
    capture();
    return;
  }
  --currSeconds_;
  setCountdownLabel(currSeconds_);
}

CameraController::CaptureCompletion ViewController::noteCaptureEnd() {
  std::weak_ptr<ViewController> self = weakSelf();
  return [self](const CameraController::CaptureResult& result) {
    if (auto s = self.lock()) {
      // The completion only records the result and counts it, holding the screen weakly.
      s->lastCaptureResult_ = result;
      ++s->capturesEnded_;
    }
  };
}

void ViewController::presentAlert(const std::string& title, const std::string& message) {
  auto alert = platform::AlertController::alertControllerWithTitle(
      title, message, platform::AlertControllerStyle::Alert);
  alert->addAction(
      platform::AlertAction::actionWithTitle("Ok", platform::AlertActionStyle::Default));
  presentViewController(alert, true);
}

void ViewController::capture() {
  if (!cameraController_) return;
  if (videoCaptureMode_) {
    if (lblVideoTime) lblVideoTime->setText("00:00:00");
    // Only the stopping press ends a capture; the starting one has nothing to report.
    cameraController_->recordVideo(
        capturePreview(), isCapturing() ? noteCaptureEnd() : CameraController::CaptureCompletion{});
    // Read again after the call: recordVideo has toggled the state, so true here means a recording
    // has just started.
    const bool recording = isCapturing();
    if (imgMargat) imgMargat->setHidden(!recording);
    if (recLabel) recLabel->setHidden(!recording);
    showRecordingLook(recording);
    // A new chain of refreshes replaces one still pending from an earlier recording, so quick
    // stops and starts never leave two chains running.
    if (durationRefresh_) {
      platform::RunLoop::main().cancel(durationRefresh_);
      durationRefresh_ = 0;
    }
    // Starts the once-a-second duration refresh, or removes the recording look if the recording
    // has already ended.
    showVideoDuration();
    return;
  }
  flashPicture();
  platform::ShutterSound::shared().play();
  cameraController_->captureImage(capturePreview(), noteCaptureEnd());
}

void ViewController::flashPicture() {
  View* picture = cameraView;
  if (!picture || !picture->superview()) return;
  // A flash still fading is removed, so only one overlay shows.
  if (flashView_) flashView_->removeFromSuperview();
  auto flash = View::create(picture->frame());
  flash->setBackgroundColor(Color::white());
  flash->setUserInteractionEnabled(false);
  // Inserted just above the picture and below whatever lies over it, and it takes no touches.
  picture->superview()->insertSubviewAbove(flash, picture);
  flashView_ = flash;
  std::weak_ptr<ViewController> self = weakSelf();
  std::weak_ptr<View> shown = flash;
  View::animate(
      kFlashDuration, 0, platform::AnimationCurve::EaseOut, [flash] { flash->setAlpha(0.0); },
      [self, shown](bool) {
        // The overlay is held weakly; flashView_ is cleared only if it still names this overlay,
        // so a newer flash is left alone.
        auto s = self.lock();
        auto f = shown.lock();
        if (!f) return;
        f->removeFromSuperview();
        if (s && s->flashView_ == f) s->flashView_.reset();
      });
}

void ViewController::showRecordingLook(bool recording) {
  // iPad sets the button's image, the phone its background image, with separate names for photo,
  // video and stop.
  if (captureButton) {
    // The red disc stays the idle look in video mode; the stop symbol is for a running movie.
    const char* idle = Device::isPad() ? (videoCaptureMode_ ? "capture_btn" : "shot_btn")
                                       : (videoCaptureMode_ ? "btnVideo" : "btnPhoto");
    const char* name = recording ? (Device::isPad() ? "stop_btn" : "btnStop") : idle;
    if (Device::isPad()) {
      captureButton->setImage(platform::imageNamed(name));
    } else {
      captureButton->setBackgroundImage(platform::imageNamed(name));
    }
  }
  // The red indicator would vanish into the red pill: it turns white while the pill shows.
  if (imgMargat) imgMargat->setImage(platform::imageNamed(recording ? "rec_dot_white" : "rec_dot"));
  if (recLabel) recLabel->setTextColor(recording ? Color::white() : recordingRed());
  if (!recording) {
    if (recordingPill_) recordingPill_->removeFromSuperview();
    recordingPill_.reset();
    return;
  }
  // One pill per recording: nothing is done if one exists or there is no time view.
  if (recordingPill_ || !viewTime) return;
  // Under the time's texts, filling the dark pill they sit in.
  auto pill = View::create(viewTime->bounds());
  pill->setBackgroundColor(recordingRed());
  pill->layer().setCornerRadius(viewTime->bounds().height() / 2);
  pill->setUserInteractionEnabled(false);
  // Index 0 puts the pill behind the time texts.
  viewTime->insertSubview(pill, 0);
  recordingPill_ = pill;
  pulsePill();
}

void ViewController::pulsePill() {
  if (!recordingPill_) return;
  std::weak_ptr<ViewController> self = weakSelf();
  std::weak_ptr<View> pulsing = recordingPill_;
  View* pill = recordingPill_.get();
  // Each step flips between full opacity and kPillDim, then schedules the next, so the pulse runs
  // until recordingPill_ is cleared or replaced.
  const double target = pill->alpha() == 1.0 ? kPillDim : 1.0;
  View::animate(
      kPillPulse, 0, platform::AnimationCurve::EaseInOut,
      [pill, target] { pill->setAlpha(target); },
      [self, pulsing](bool) {
        auto s = self.lock();
        // A pill taken away (the recording ended) pulses no more.
        if (s && pulsing.lock() && s->recordingPill_ == pulsing.lock()) s->pulsePill();
      });
}

void ViewController::showVideoDuration() {
  // Cleared first, because this call is the pending refresh itself or capture() has already
  // cancelled it.
  durationRefresh_ = 0;
  if (!isCapturing()) {
    // Ended without a press (the camera went away, the writer failed): the look goes too.
    if (recordingPill_) showRecordingLook(false);
    return;
  }
  if (lblVideoTime) lblVideoTime->setText(cameraController_->duration());
  std::weak_ptr<ViewController> self = weakSelf();
  // Reschedules itself every second; capture() and the destructor cancel the chain by this id.
  durationRefresh_ = platform::RunLoop::main().performAfter(1.0, [self] {
    if (auto s = self.lock()) s->showVideoDuration();
  });
}

void ViewController::captureModeButtonSlide(View* sender) {
  // The mode cannot change during a recording or a countdown; the sender then shows selected when
  // switching to video.
  if (isCapturing() || isCountingDown()) return;
  if (auto* control = dynamic_cast<platform::Control*>(sender))
    control->setSelected(!videoCaptureMode_);
  if (videoCaptureMode_) {
    captureModePhoto();
    if (viewTime) viewTime->setHidden(true);
  } else {
    captureModeVideo();
    if (viewTime) viewTime->setHidden(false);
  }
}

void ViewController::btnTimerTap(View* sender) {
  auto* control = dynamic_cast<platform::Control*>(sender);
  if (!control) return;
  control->setSelected(!control->isSelected());
  if (control->isSelected()) {
    showTimeView();
  } else {
    hideTimeView();
  }
}

void ViewController::btnTimerButtonsTap(View* sender) {
  if (viewTimer) {
    // Radio behavior: every control in viewTimer is deselected, then the sender is selected.
    for (auto& child : viewTimer->subviews())
      if (auto* control = dynamic_cast<platform::Control*>(child.get()))
        control->setSelected(false);
  }
  auto* control = dynamic_cast<platform::Control*>(sender);
  if (!control) return;
  control->setSelected(true);
  const auto tag = control->tag();
  // Tags 1 to 7 index kTimerSeconds from 0; any other tag leaves the delay unchanged.
  if (tag >= 1 && tag <= 7) captureTimerValue_ = kTimerSeconds[tag - 1];
}

void ViewController::disableTimer() {
  // Stops the countdown without capturing and hides its label; currSeconds_ is left as it was,
  // since captureMedia sets it before each start.
  if (timer_) timer_->invalidate();
  if (captureButtonTimerLabel) captureButtonTimerLabel->setHidden(true);
}

void ViewController::showTimeView() {
  if (!viewTimer || !viewAmplifier) return;
  const double shift = viewTimer->frame().height();
  View::animate(kPanelDuration, [&] {
    viewTimer->setAlpha(1.0);
    // Moves viewAmplifier up by the timer panel's height, undoing hideTimeView's shift.
    setTop(viewAmplifier, viewAmplifier->frame().minY() - shift);
  });
}

void ViewController::hideTimeView(bool animated) {
  // Must alternate with showTimeView: each call moves viewAmplifier by the timer panel's height,
  // and viewDidLoad calls this first without animation.
  if (!viewTimer || !viewAmplifier) return;
  const double shift = viewTimer->frame().height();
  auto hide = [&] {
    viewTimer->setAlpha(0.0);
    setTop(viewAmplifier, viewAmplifier->frame().minY() + shift);
  };
  if (animated) {
    View::animate(kPanelDuration, hide);
  } else {
    hide();
  }
}

void ViewController::captureModePhoto() {
  captureMode(false);
}
void ViewController::captureModeVideo() {
  captureMode(true);
}

void ViewController::captureMode(bool video) {
  View* knob = captureModeButton;
  std::weak_ptr<ViewController> self = weakSelf();
  View::animate(
      kSwitchDuration, 0, platform::AnimationCurve::EaseOut,
      [knob, video] {
        if (!knob) return;
        const Rect f = knob->frame();
        // The knob slides to x = kSwitchTravel for video and to 0 for photo; the mode flag and
        // button image change only when the slide ends.
        knob->setFrame(Rect::make(video ? kSwitchTravel : 0, f.minY(), f.width(), f.height()));
      },
      [self, video](bool) {
        auto s = self.lock();
        if (!s) return;
        // Until this completion runs, videoCaptureMode_ still holds the previous mode.
        s->videoCaptureMode_ = video;
        if (!s->captureButton) return;
        if (Device::isPad()) {
          s->captureButton->setImage(platform::imageNamed(video ? "capture_btn" : "shot_btn"));
        } else {
          s->captureButton->setBackgroundImage(
              platform::imageNamed(video ? "btnVideo" : "btnPhoto"));
        }
      });
}

// Loops through completion callbacks while the screen lives: on iPad recLabel fades in from 0 over
// 2 seconds each round; elsewhere imgMargat swings between 1 and 0.2 every second.
void ViewController::animateRecLabel() {
  std::weak_ptr<ViewController> self = weakSelf();
  auto again = [self](bool) {
    if (auto s = self.lock()) s->animateRecLabel();
  };
  if (Device::isPad()) {
    if (!recLabel) return;
    recLabel->setAlpha(0.0);
    platform::Label* label = recLabel;
    View::animate(
        2.0, 0, platform::AnimationCurve::EaseInOut, [label] { label->setAlpha(1.0); }, again);
    return;
  }
  if (!imgMargat) return;
  // dim is 0.2f widened to double; an alpha equal to it goes to 1, any other alpha goes to dim.
  const double dim = static_cast<double>(0.2f);
  const double target = imgMargat->alpha() == dim ? 1.0 : dim;
  platform::ImageView* dot = imgMargat;
  View::animate(
      1.0, 0, platform::AnimationCurve::EaseInOut, [dot, target] { dot->setAlpha(target); }, again);
}

}  // namespace umbrix

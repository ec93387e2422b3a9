#pragma once
// The part of the camera screen that its layouts ("Main~iPhone", "Main~iPad") bind to: the
// elements by outlet name, the actions by the names the controls send, and the operations that
// only arrange those elements (the iPhone fitting and the placing of the vertical sliders).
// The screen controller derives from it and gives the actions their behaviour; here they do
// nothing, so a layout can be built and drawn without a camera.

#include "pipeline/vizel_view.h"
#include "platform/ui/controls.h"
#include "platform/ui/layout.h"
#include "screens/camera/ui_knob_slider.h"
#include "screens/common/base_view_controller.h"

namespace umbrix {

class CameraScreenBase : public BaseViewController {
 public:
  std::string typeName() const override { return "CameraScreenBase"; }

  // The view classes the layouts use ("UIKnobSlider", "VizelView") and the drawer's scene.
  static void registerLayoutClasses();
  // Fills the outlet and action table of screen class `T` and makes it the layouts'
  // "ViewController".
  template <typename T>
  static void registerScreenClass();

  // ---- actions (the sender is the control; most ignore it)
  virtual void btnPowerTap(platform::View*) {}
  virtual void modeSelect(platform::View*) {}
  virtual void btnNormTap(platform::View*) {}
  virtual void btnHighTap(platform::View*) {}
  virtual void btnMaxTap(platform::View*) {}
  virtual void switchFlash(platform::View*) {}
  virtual void rotateCamera(platform::View*) {}
  virtual void refreshCamera(platform::View*) {}
  virtual void amplificationSliderChange(platform::View*) {}
  virtual void zoomSliderChange(platform::View*) {}
  virtual void colorSliderChange(platform::View*) {}
  virtual void colorModeButton(platform::View*) {}
  virtual void greenFilterModeButton(platform::View*) {}
  virtual void settingsButton(platform::View*) {}
  virtual void btnBackSettingsTap(platform::View*) {}
  virtual void photoBrowser(platform::View*) {}
  virtual void captureMedia(platform::View*) {}
  virtual void captureModeButtonSlide(platform::View*) {}
  virtual void btnTimerTap(platform::View*) {}
  virtual void btnTimerButtonsTap(platform::View*) {}

  // ---- arranging the elements
  // Scales a frame by the screen scale factor, whole or its height only.
  void resizeViewFrame(platform::View* view);
  void resizeViewFrameHeight(platform::View* view);
  // The iPhone fitting of the layout (drawn for 320 points) to the main screen.
  void resizeViews();
  // Scales the fonts of labels and buttons below `view` by the screen scale factor.
  void scaleFontSizes(platform::View* view);
  // The white disc of the shutter, as a share of the button's width.
  static constexpr double kShutterDiscRadius = 27.0 / 72.0;
  // The one-time placing of the vertical sliders: on iPhone into their placeholders, on iPad
  // the colour slider as long as its placeholder is high; both turned upright.
  void positionColorSlider();
  bool positioned() const { return positioned_; }
  // The countdown's font, made small enough for its text to stay on the shutter's white disc.
  void fitCountdownToShutter();
  // The phone's settings panel laid over the whole screen.
  void coverScreenWithSettings();
  // The phone's mode panel: closed behind the top bar, open under it and as tall as the scaled
  // layout needs for it to hide the row of looks beneath.
  platform::Rect modePanelFrame(bool open) const;
  static constexpr double kModePanelMargin = 2;
  // The mode's font, made small enough for the widest mode to keep clear of the chevron beside
  // it (the phone's fonts grow with the screen, the top bar does not).
  void fitModeLabelBesideChevron();
  // The chevron beside the mode on the phone's top bar.
  platform::View* modeChevron() const;
  static constexpr double kModeChevronGap = 4;

  // ---- elements (owned by the view tree)
  VizelView* cameraView = nullptr;
  platform::View* topBar = nullptr;
  platform::View* viewMods = nullptr;
  platform::Button* btnNorm = nullptr;
  platform::Button* btnHigh = nullptr;
  platform::Button* btnMax = nullptr;
  platform::Label* modeLabel = nullptr;
  platform::View* viewAmplifier = nullptr;
  UIKnobSlider* amplificationSlider = nullptr;
  UIKnobSlider* zoomSlider = nullptr;
  platform::View* zoomSliderPlaceholder = nullptr;
  platform::Label* lblZoom = nullptr;
  UIKnobSlider* colorSlider = nullptr;
  platform::View* colorSliderPlaceholder = nullptr;
  platform::Label* colorLabel = nullptr;
  platform::Button* btnColorCamera = nullptr;
  platform::Button* btnGreenCamera = nullptr;
  platform::Button* btnFlash = nullptr;
  platform::Label* flashLabel = nullptr;
  platform::ImageView* previewImageView = nullptr;
  platform::ImageView* imgFocus = nullptr;
  platform::View* viewSettings = nullptr;
  platform::View* viewInfo = nullptr;
  platform::View* viewMain = nullptr;
  platform::View* viewBottom = nullptr;
  platform::View* viewZoomSliderPlaceHolder = nullptr;
  platform::LayoutConstraint* bottomHeightConstarint = nullptr;
  platform::LayoutConstraint* topHeightConstraint = nullptr;
  platform::Button* captureButton = nullptr;
  platform::Button* captureModeButton = nullptr;
  platform::Button* btnPhotoVideo = nullptr;
  platform::Label* captureButtonTimerLabel = nullptr;
  platform::View* viewTimer = nullptr;
  platform::View* viewTime = nullptr;
  platform::Label* lblVideoTime = nullptr;
  platform::Label* recLabel = nullptr;
  platform::ImageView* imgMargat = nullptr;

 protected:
  bool positioned_ = false;
};

template <typename T>
void CameraScreenBase::registerScreenClass() {
  using B = CameraScreenBase;
  platform::Bindings<T>::shared()
      .outlet("cameraView", &B::cameraView)
      .outlet("topBar", &B::topBar)
      .outlet("viewMods", &B::viewMods)
      .outlet("btnNorm", &B::btnNorm)
      .outlet("btnHigh", &B::btnHigh)
      .outlet("btnMax", &B::btnMax)
      .outlet("modeLabel", &B::modeLabel)
      .outlet("viewAmplifier", &B::viewAmplifier)
      .outlet("amplificationSlider", &B::amplificationSlider)
      .outlet("zoomSlider", &B::zoomSlider)
      .outlet("zoomSliderPlaceholder", &B::zoomSliderPlaceholder)
      .outlet("lblZoom", &B::lblZoom)
      .outlet("colorSlider", &B::colorSlider)
      .outlet("colorSliderPlaceholder", &B::colorSliderPlaceholder)
      .outlet("colorLabel", &B::colorLabel)
      .outlet("btnColorCamera", &B::btnColorCamera)
      .outlet("btnGreenCamera", &B::btnGreenCamera)
      .outlet("btnFlash", &B::btnFlash)
      .outlet("flashLabel", &B::flashLabel)
      .outlet("previewImageView", &B::previewImageView)
      .outlet("imgFocus", &B::imgFocus)
      .outlet("viewSettings", &B::viewSettings)
      .outlet("viewInfo", &B::viewInfo)
      .outlet("viewMain", &B::viewMain)
      .outlet("viewBottom", &B::viewBottom)
      .outlet("viewZoomSliderPlaceHolder", &B::viewZoomSliderPlaceHolder)
      .outlet("bottomHeightConstarint", &B::bottomHeightConstarint)
      .outlet("topHeightConstraint", &B::topHeightConstraint)
      .outlet("captureButton", &B::captureButton)
      .outlet("captureModeButton", &B::captureModeButton)
      .outlet("btnPhotoVideo", &B::btnPhotoVideo)
      .outlet("captureButtonTimerLabel", &B::captureButtonTimerLabel)
      .outlet("viewTimer", &B::viewTimer)
      .outlet("viewTime", &B::viewTime)
      .outlet("lblVideoTime", &B::lblVideoTime)
      .outlet("recLabel", &B::recLabel)
      .outlet("imgMargat", &B::imgMargat)
      .action("btnPowerTap:", &B::btnPowerTap)
      .action("modeSelect:", &B::modeSelect)
      .action("btnNormTap:", &B::btnNormTap)
      .action("btnHighTap:", &B::btnHighTap)
      .action("btnMaxTap:", &B::btnMaxTap)
      .action("switchFlash:", &B::switchFlash)
      .action("rotateCamera:", &B::rotateCamera)
      .action("refreshCamera:", &B::refreshCamera)
      .action("amplificationSliderChange:", &B::amplificationSliderChange)
      .action("zoomSliderChange:", &B::zoomSliderChange)
      .action("colorSliderChange:", &B::colorSliderChange)
      .action("colorModeButton:", &B::colorModeButton)
      .action("greenFilterModeButton:", &B::greenFilterModeButton)
      .action("settingsButton:", &B::settingsButton)
      .action("btnBackSettingsTap:", &B::btnBackSettingsTap)
      .action("photoBrowser:", &B::photoBrowser)
      .action("captureMedia:", &B::captureMedia)
      .action("captureModeButtonSlide:", &B::captureModeButtonSlide)
      .action("btnTimerTap:", &B::btnTimerTap)
      .action("btnTimerButtonsTap:", &B::btnTimerButtonsTap);
  registerLayoutClasses();
  platform::Layout::registerControllerClass<T>("ViewController");
}

}  // namespace umbrix

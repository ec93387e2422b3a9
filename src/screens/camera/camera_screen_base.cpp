#include "screens/camera/camera_screen_base.h"

#include <cmath>

#include "platform/base/device.h"
#include "platform/ui/render.h"
#include "screens/camera/drawer_view_controller.h"
#include "screens/common/screen_scaling.h"
#include "screens/settings/settings_view_controller.h"

using platform::Device;
using platform::Rect;
using platform::View;

namespace {

// `t` turned by `angle` first, as a rotation applied to a view's existing transform.
platform::AffineTransform turned(const platform::AffineTransform& t, double angle) {
  return platform::AffineTransform::makeRotation(angle).concat(t);
}

}  // namespace

void CameraScreenBase::registerLayoutClasses() {
  UIKnobSlider::registerLayoutClass();
  platform::Layout::registerViewClass(
      "VizelView", [] { return std::static_pointer_cast<View>(std::make_shared<VizelView>()); });
  DrawerViewController::registerLayoutClass();
  SettingsViewController::registerLayoutClass();
}

void CameraScreenBase::resizeViewFrame(View* view) {
  ScreenScaling::resizeViewFrame(view, ScreenScaling::screenScaleFactor());
}

void CameraScreenBase::resizeViewFrameHeight(View* view) {
  ScreenScaling::resizeViewFrameHeight(view, ScreenScaling::screenScaleFactor());
}

void CameraScreenBase::resizeViews() {
  const double scale = ScreenScaling::screenScaleFactor();
  ScreenScaling::fitPhoneLayout(
      {viewInfo, imgFocus, viewZoomSliderPlaceHolder, colorSliderPlaceholder, viewMain, viewBottom,
       topHeightConstraint, bottomHeightConstarint},
      Device::mainScreenSize().height, scale);
  // The recording's time grows with its font: the pill and its contents grow alike, centred.
  if (viewTime) {
    const double middle = viewTime->frame().midX();
    resizeViewFrame(viewTime);
    for (const auto& child : viewTime->subviews()) resizeViewFrame(child.get());
    Rect f = viewTime->frame();
    f.origin.x = std::round(middle - f.width() / 2);
    viewTime->setFrame(f);
    viewTime->layer().setCornerRadius(f.height() / 2);
  }
  coverScreenWithSettings();
}

void CameraScreenBase::coverScreenWithSettings() {
  // The settings panel hides the whole camera screen, also the strips above and below the part
  // of the screen the controls keep to on phones with rounded corners and a notch.
  if (!viewSettings || !viewSettings->superview() || !view()) return;
  View* host = viewSettings->superview();
  const Rect screen = view()->convertRectToView(view()->bounds(), host);
  const Rect old = viewSettings->frame();
  viewSettings->setFrame(screen);
  const double top = old.minY() - screen.minY();
  const auto& children = viewSettings->subviews();
  if (children.size() < 2 || top <= 0) return;
  // The header reaches up to the screen's edge, its contents stay where they were; the panel
  // under it reaches down to the bottom edge.
  View* header = children[0].get();
  Rect h = header->frame();
  for (const auto& c : header->subviews()) {
    Rect f = c->frame();
    f.origin.y += top;
    c->setFrame(f);
  }
  h.size.height += top;
  header->setFrame(h);
  for (std::size_t i = 1; i < children.size(); ++i) {
    Rect f = children[i]->frame();
    f.origin.y += top;
    f.size.height = screen.height() - f.minY();
    children[i]->setFrame(f);
  }
}

void CameraScreenBase::scaleFontSizes(View* view) {
  ScreenScaling::scaleFontSizes(view, ScreenScaling::screenScaleFactor());
  fitCountdownToShutter();
}

void CameraScreenBase::fitCountdownToShutter() {
  // The countdown reads on the shutter's white disc: its widest text, centred, stays inside it.
  if (!captureButtonTimerLabel || !captureButton) return;
  const double radius = captureButton->bounds().width() * kShutterDiscRadius;
  platform::Font font = captureButtonTimerLabel->font();
  for (; font.pointSize > 6; font = font.withSize(font.pointSize - 0.5)) {
    const platform::Size text = platform::measureText("00:00", font);
    if (std::hypot(text.width / 2, text.height / 2) <= radius) break;
  }
  captureButtonTimerLabel->setFont(font);
}

void CameraScreenBase::positionColorSlider() {
  positioned_ = true;
  const double upright = 3 * M_PI / 2;
  if (Device::isPad()) {
    if (!colorSlider || !colorSliderPlaceholder) return;
    const Rect own = colorSlider->bounds();
    colorSlider->setBounds(
        Rect::make(0, 0, colorSliderPlaceholder->bounds().height(), own.height()));
    colorSlider->initVertView();
    platform::AffineTransform t = colorSlider->transform().inverted();
    t.tx = 0;
    t.ty = 0;
    colorSlider->setTransform(turned(t, upright));
    return;
  }
  const std::pair<UIKnobSlider*, View*> pairs[] = {{zoomSlider, zoomSliderPlaceholder},
                                                   {colorSlider, colorSliderPlaceholder}};
  for (auto [slider, placeholder] : pairs) {
    if (!slider || !placeholder) continue;
    slider->initVertView();
    slider->setTransform(turned(slider->transform(), upright));
    slider->setFrame(Rect::make(0, 0, placeholder->frame().width(), placeholder->frame().height()));
    auto keep = slider->sharedFromThis();
    placeholder->addSubview(keep);
  }
}

#include "screens/camera/camera_screen_base.h"

#include <algorithm>
#include <cmath>

#include "platform/base/device.h"
#include "platform/ui/render.h"
#include "screens/camera/drawer_view_controller.h"
#include "screens/common/screen_scaling.h"
#include "screens/settings/settings_view_controller.h"

namespace umbrix {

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
  if (viewMods) viewMods->setFrame(modePanelFrame(false));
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
  fitModeLabelBesideChevron();
}

Rect CameraScreenBase::modePanelFrame(bool open) const {
  if (!viewMods) return {};
  const Rect f = viewMods->frame();
  const double bar = topBar ? topBar->frame().height() : f.height();
  if (!open) return Rect::make(f.minX(), 0, f.width(), bar);
  // The looks below the top bar move down with the screen's scale: the panel reaches just past
  // them, short of the captions under them.
  double bottom = bar + bar * ScreenScaling::screenScaleFactor();
  if (View* host = viewMods->superview()) {
    double looks = 0;
    for (View* look : {static_cast<View*>(btnColorCamera), static_cast<View*>(btnGreenCamera)})
      if (look && look->superview())
        looks = std::max(looks, look->convertRectToView(look->bounds(), host).maxY());
    if (looks > 0) bottom = looks + kModePanelMargin;
  }
  return Rect::make(f.minX(), bar, f.width(), std::ceil(bottom - bar));
}

View* CameraScreenBase::modeChevron() const {
  if (!modeLabel || !modeLabel->superview()) return nullptr;
  const auto& siblings = modeLabel->superview()->subviews();
  for (const auto& v : siblings)
    if (v.get() != modeLabel && v->isKindOfClass<platform::ImageView>() &&
        v->frame().minX() >= modeLabel->frame().minX() &&
        v->frame().minX() <= modeLabel->frame().maxX() + kModeChevronGap)
      return v.get();
  return nullptr;
}

void CameraScreenBase::fitModeLabelBesideChevron() {
  View* chevron = modeChevron();
  if (!chevron || Device::isPad()) return;
  const double room = chevron->frame().minX() - modeLabel->frame().minX() - kModeChevronGap;
  platform::Font font = modeLabel->font();
  for (; font.pointSize > 8; font = font.withSize(font.pointSize - 0.5)) {
    double widest = 0;
    for (const char* mode : {"NORM", "HIGH", "MAX"})
      widest = std::max(widest, platform::measureText(mode, font).width);
    if (widest <= room) break;
  }
  modeLabel->setFont(font);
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

}  // namespace umbrix

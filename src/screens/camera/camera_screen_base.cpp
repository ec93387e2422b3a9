#include "screens/camera/camera_screen_base.h"

#include <cmath>

#include "platform/base/device.h"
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
  ScreenScaling::fitPhoneLayout(
      {viewInfo, imgFocus, viewZoomSliderPlaceHolder, colorSliderPlaceholder, viewMain, viewBottom,
       topHeightConstraint, bottomHeightConstarint},
      Device::mainScreenSize().height, ScreenScaling::screenScaleFactor());
}

void CameraScreenBase::scaleFontSizes(View* view) {
  ScreenScaling::scaleFontSizes(view, ScreenScaling::screenScaleFactor());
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

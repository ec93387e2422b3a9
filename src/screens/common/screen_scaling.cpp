/*
 * Helpers that fit the phone layout to the screen: they scale frames and heights, rounding up, and
 * scale the fonts of labels and button titles down a tree of views. fitPhoneLayout also places the
 * main and bottom views for 812- and 896-point screen heights. pictureAreaFor fits a picture's
 * shape inside an area, centred.
 */
#include "screens/common/screen_scaling.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "platform/base/device.h"
#include "platform/ui/controls.h"

namespace umbrix {

using platform::Rect;
using platform::View;

double ScreenScaling::screenScaleFactor() {
  return platform::Device::screenScaleFactor();
}

void ScreenScaling::resizeViewFrame(View* view, double scale) {
  if (!view) return;
  const Rect f = view->frame();
  // Each value is rounded up; at scale 1.5 the frame (5, 7, 101, 33) becomes (8, 11, 152, 50).
  view->setFrame(Rect::make(std::ceil(f.minX() * scale), std::ceil(f.minY() * scale),
                            std::ceil(f.width() * scale), std::ceil(f.height() * scale)));
}

void ScreenScaling::resizeViewFrameHeight(View* view, double scale) {
  if (!view) return;
  const Rect f = view->frame();
  view->setFrame(Rect::make(f.minX(), f.minY(), f.width(), std::ceil(f.height() * scale)));
}

void ScreenScaling::scaleFontSizes(View* view, double scale) {
  if (!view) return;
  // A copy: nothing here changes the tree, but the children are views of their own.
  const auto children = view->subviews();
  for (const auto& child : children) {
    if (auto* label = dynamic_cast<platform::Label*>(child.get())) {
      label->setFont(label->font().withSize(label->font().pointSize * scale));
    }
    if (auto* button = dynamic_cast<platform::Button*>(child.get())) {
      platform::Label* title = button->titleLabel();
      title->setFont(title->font().withSize(title->font().pointSize * scale));
    }
    // Recursion enters only views of exactly the base View class, so children of labels, buttons
    // and other subclasses keep their font sizes.
    if (child->isMemberOfClass<View>()) scaleFontSizes(child.get(), scale);
  }
}

namespace {

bool sameHeight(double height, double expected) {
  // Heights match only within DBL_EPSILON, which in practice means an exact match.
  return std::fabs(height - expected) < DBL_EPSILON;
}

}  // namespace

void ScreenScaling::fitPhoneLayout(const ScreenScaling::PhoneLayoutElements& e, double screenHeight,
                                   double scale) {
  resizeViewFrame(e.viewInfo, scale);
  resizeViewFrame(e.imgFocus, scale);
  resizeViewFrameHeight(e.viewZoomSliderPlaceHolder, scale);
  resizeViewFrameHeight(e.colorSliderPlaceholder, scale);

  double bottom = screenHeight;
  auto placeMain = [&](double height) {
    if (!e.viewMain) return;
    const Rect f = e.viewMain->frame();
    e.viewMain->setFrame(Rect::make(f.minX(), 31, f.width(), height));
  };
  // An 812-point screen gets the main view at y 31 with height 747, and the bottom view ends at
  // 747.
  if (sameHeight(screenHeight, 812)) {
    bottom = 747;
    placeMain(bottom);
  } else if (sameHeight(screenHeight, 896)) {
    // An 896-point screen ends the bottom view at 831.
    bottom = screenHeight - 65;
    placeMain(bottom);
  } else {
    // On any other height both constraints drop to 0 and the bottom view ends at the screen's
    // height.
    if (e.bottomHeightConstarint) e.bottomHeightConstarint->setConstant(0);
    if (e.topHeightConstraint) e.topHeightConstraint->setConstant(0);
  }
  if (e.viewBottom) {
    const Rect f = e.viewBottom->frame();
    // A bottom view 80 points high on an 812-point screen lands at y 667.
    e.viewBottom->setFrame(Rect::make(f.minX(), bottom - f.height(), f.width(), f.height()));
  }
}

Rect ScreenScaling::pictureAreaFor(platform::Size picture, Rect area) {
  // A missing, zero or NaN picture size, or an empty area, returns the area unchanged.
  if (!(picture.width > 0) || !(picture.height > 0) || area.width() <= 0 || area.height() <= 0)
    return area;
  // Worked example: a 1920×1080 picture in the area (0, 50, 800, 600) gives a zoom of about
  // 0.4167. That makes the picture 800×450, and centring it yields (0, 125, 800, 450).
  const double zoom = std::min(area.width() / picture.width, area.height() / picture.height);
  const double w = std::min(area.width(), std::round(picture.width * zoom));
  const double h = std::min(area.height(), std::round(picture.height * zoom));
  return Rect::make(area.minX() + std::floor((area.width() - w) / 2),
                    area.minY() + std::floor((area.height() - h) / 2), w, h);
}

}  // namespace umbrix

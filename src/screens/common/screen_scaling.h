#pragma once
// Fitting the iPhone layouts, drawn for a screen 320 points wide, to the device: frames and fonts
// scaled by the screen scale factor s = |min(width, height)| / 320, and the main and bottom areas
// moved for the two tall screens (812 and 896 points).

#include "platform/ui/view.h"

namespace umbrix {

class ScreenScaling {
 public:
  // The screen scale factor of the main screen (the same in both orientations).
  static double screenScaleFactor();

  // Frame (x, y, w, h) -> (ceil(x·s), ceil(y·s), ceil(w·s), ceil(h·s)). Nothing for no view.
  static void resizeViewFrame(platform::View* view, double scale);
  // Frame (x, y, w, h) -> (x, y, w, ceil(h·s)).
  static void resizeViewFrameHeight(platform::View* view, double scale);

  // Scales the fonts of the labels and buttons among the direct children of `view` by `scale`,
  // and goes on into the children that are exactly plain views (not image views, sliders, the
  // camera picture or other derived containers, and not into labels or buttons).
  static void scaleFontSizes(platform::View* view, double scale);

  // The elements of the camera screen that the iPhone fitting moves; any may be missing.
  struct PhoneLayoutElements {
    platform::View* viewInfo = nullptr;
    platform::View* imgFocus = nullptr;
    platform::View* viewZoomSliderPlaceHolder = nullptr;
    platform::View* colorSliderPlaceholder = nullptr;
    platform::View* viewMain = nullptr;
    platform::View* viewBottom = nullptr;
    platform::LayoutConstraint* topHeightConstraint = nullptr;
    platform::LayoutConstraint* bottomHeightConstarint = nullptr;
  };

  // The iPhone fitting of the camera screen for a screen of `screenHeight` points and scale
  // factor `scale`: the info area and the focus marker scaled, the two slider places made taller,
  // and on the 812- and 896-point screens the main area put 31 points from the top and ending
  // 34 points above the bottom edge, with the bottom area's lower edge there; on other screens
  // the two height constraints are zeroed and the bottom area sits on the screen's bottom edge.
  static void fitPhoneLayout(const PhoneLayoutElements& elements, double screenHeight,
                             double scale);

  // The largest rectangle of the picture's shape inside `area`, centred, on whole points: the
  // desktop window's picture area, which shows the camera's whole frame. The area itself when
  // the picture has no size yet.
  static platform::Rect pictureAreaFor(platform::Size picture, platform::Rect area);
};

}  // namespace umbrix

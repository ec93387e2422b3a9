/*
 * Sets up the standard slider with one knob image for both its normal and highlighted states, and
 * lays an image view under its other children as the track. The knob and track images depend on
 * the device kind. On the phone the knob is rescaled to a square sized by the screen scale factor,
 * and the track is moved by a point or two on certain screen heights. trackView builds the track
 * once and reuses it. A second call to initView or initVertView therefore only moves the track and
 * keeps the image picked the first time.
 */
#include "screens/camera/ui_knob_slider.h"

#include <cfloat>
#include <cmath>

#include "platform/base/device.h"
#include "platform/base/log.h"
#include "platform/image/image_context.h"
#include "platform/image/image_resources.h"
#include "platform/ui/layout.h"
#include "platform/ui/render.h"

namespace umbrix {

using platform::Device;
using platform::ImagePtr;
using platform::Rect;
using platform::Size;

namespace {

// Drops the fraction as a conversion to an unsigned whole number does: below zero gives 0.
double truncUnsigned(double x) {
  // The negated test also turns NaN into 0, since every comparison with NaN is false; e.g. -3.7
  // gives 0 and 12.9 gives 12.
  if (!(x > 0)) return 0;
  return std::floor(x);
}

double screenHeight() {
  return Device::mainScreenSize().height;
}

Size pointSize(const ImagePtr& image) {
  return image ? platform::imagePointSize(*image) : Size{};
}

}  // namespace

UIKnobSlider::UIKnobSlider(Rect frame) : platform::Slider(frame) {}

void UIKnobSlider::registerLayoutClass() {
  platform::Layout::registerViewClass("UIKnobSlider", [] {
    return std::static_pointer_cast<platform::View>(create<UIKnobSlider>());
  });
}

ImagePtr UIKnobSlider::imageWithImageScaledToSize(const ImagePtr& image, Size size) {
  ImagePtr scaled = platform::scaleImage(image, size, Device::mainScreenScale());
  // A null image or a non-positive width is returned as it came, which also keeps the division
  // below from dividing by zero.
  if (!scaled || size.width <= 0) return scaled;
  // The bitmap has whole pixels; keep the size asked for as the image's size in points.
  const double exact = scaled->pixelWidth() / size.width;
  // e.g. 25.25 points at scale 3 ask for 75.75 pixels, stored as 76; 76 / 25.25 ≈ 3.0099 replaces
  // 3, so the image measures 25.25 points again; within 1e-12 no copy is made.
  if (std::fabs(exact - scaled->scale()) > 1e-12) scaled = scaled->withScale(exact);
  return scaled;
}

ImagePtr UIKnobSlider::phoneKnob() {
  // The square's side is 25 points times the device factor; e.g. a factor of 1.2 gives a 30-point
  // knob.
  const double side = 25 * Device::screenScaleFactor();
  return imageWithImageScaledToSize(platform::imageNamed("icKnob"), {side, side});
}

void UIKnobSlider::setKnob(const ImagePtr& knob) {
  // The same image in both states keeps the knob's look unchanged while it is dragged.
  setThumbImage(knob, platform::ControlStateNormal);
  setThumbImage(knob, platform::ControlStateHighlighted);
}

platform::ImageView& UIKnobSlider::trackView(const char* imageName) {
  if (!bgView_) {
    // A missing image still yields an empty image view, so bgView_ is non-null after the first
    // call and the returned reference is always usable; later calls ignore imageName.
    ImagePtr image = platform::imageNamed(imageName);
    bgView_ = image ? std::make_shared<platform::ImageView>(image)
                    : std::make_shared<platform::ImageView>(Rect{});
    // The track follows the slider's length when a turned slider is fitted to its place.
    bgView_->setAutoresizingMask(platform::AutoresizingFlexibleWidth);
    // Index 0 puts the track beneath the slider's own parts, so the knob draws over it.
    insertSubview(bgView_, 0);
  }
  return *bgView_;
}

void UIKnobSlider::initView() {
  const Rect f = frame();
  if (Device::isPad()) {
    ImagePtr knob = platform::imageNamed("slider_knob");
    setKnob(knob);
    platform::ImageView& track = trackView("slider_horiz_bg");
    const double trackHeight = track.frame().height();
    // Centers the track on the knob's height: a 30-point knob and a 6-point track give y = 12.
    const double y = (pointSize(knob).height - trackHeight) * 0.5;
    track.setFrame(Rect::make(0, y, truncUnsigned(f.width()), trackHeight));
    return;
  }
  ImagePtr knob = phoneKnob();
  setKnob(knob);
  platform::ImageView& track = trackView("bgSliderHoriz");
  const double trackHeight = track.frame().height();
  // The phone track is 2 points shorter than the slider.
  const double length = f.width() - 2;
  // Only a main screen exactly 568 points high moves the track 2 points down.
  const double offset = screenHeight() == 568 ? 2 : 0;
  const double y = offset + (pointSize(knob).height - trackHeight) * 0.5;
  track.setFrame(Rect::make(0, y, truncUnsigned(length), trackHeight));
}

void UIKnobSlider::initVertView() {
  const Rect f = frame();
  if (Device::isPad()) {
    setKnob(platform::imageNamed("slider_knob"));
    platform::ImageView& track = trackView("slider_horiz_bg");
    // Here the track sits at the slider's top, keeping the height it got from its image.
    track.setFrame(Rect::make(0, 0, truncUnsigned(f.width()), track.frame().height()));
    return;
  }
  setKnob(phoneKnob());
  platform::ImageView& track = trackView("bgSliderVert");
  const double trackHeight = track.frame().height();
  // One point shorter, then truncated: a 200.6-point slider gives a 199-point track.
  const double length = truncUnsigned(f.width() - 1);
  const double h = screenHeight();
  // 568 is compared exactly and 667 within DBL_EPSILON; either one raises the track by 1 point.
  const double offset = (h == 568 || std::fabs(h - 667) < DBL_EPSILON) ? 1 : 0;
  // e.g. a 40-point-high slider and a 10-point track give y = 15, or 14 with the offset.
  const double y = (f.height() - trackHeight) * 0.5 - offset;
  track.setFrame(Rect::make(0, y, length, trackHeight));
}

}  // namespace umbrix

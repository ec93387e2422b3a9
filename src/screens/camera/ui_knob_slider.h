#pragma once
// The camera screen's slider: the standard slider with a knob image and a track image laid under
// it. iPad: knob "slider_knob" unscaled, track "slider_horiz_bg" for both directions (a vertical
// slider is a turned horizontal one). iPhone: knob "icKnob" scaled to 25·s points square, track
// "bgSliderHoriz" or "bgSliderVert", with small offsets on the 568- and 667-point screens.
//
// A slider built from a layout is plain until initView() or initVertView() sets it up.

#include <memory>

#include "platform/image/image.h"
#include "platform/ui/controls.h"

namespace umbrix {

class UIKnobSlider : public platform::Slider {
 public:
  explicit UIKnobSlider(platform::Rect frame = {});
  std::string typeName() const override { return "UIKnobSlider"; }

  // Makes the class known to the layouts as "UIKnobSlider".
  static void registerLayoutClass();

  // Set-up as a horizontal slider, or as one to be turned upright.
  void initView();
  void initVertView();

  // The image drawn over the whole of a new transparent bitmap of `size` points at the main
  // screen's pixel scale; its size in points is `size` even where the pixels round up.
  static platform::ImagePtr imageWithImageScaledToSize(const platform::ImagePtr& image,
                                                       platform::Size size);

  // The track image view, the slider's bottom-most child once set up.
  const std::shared_ptr<platform::ImageView>& bgView() const { return bgView_; }
  void setBgView(std::shared_ptr<platform::ImageView> view) { bgView_ = std::move(view); }

 private:
  // The track view, made from the named image the first time and reused afterwards.
  platform::ImageView& trackView(const char* imageName);
  void setKnob(const platform::ImagePtr& knob);
  // The knob of the iPhone look: "icKnob" at 25·s points square.
  static platform::ImagePtr phoneKnob();

  std::shared_ptr<platform::ImageView> bgView_;
};

}  // namespace umbrix

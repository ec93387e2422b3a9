#pragma once
// An overlay blend of the grey value with a tint colour, mixed with the input by `intensity`.

#include "pipeline/vizel_filter.h"

namespace umbrix {

class VizelMonochromeFilter : public VizelFilter {
 public:
  VizelMonochromeFilter();
  double intensity() const { return intensity_; }
  void setIntensity(double intensity);
  // The first three components are the tint; the fourth is stored and not used.
  VizelVector4 color() const { return color_; }
  void setColor(VizelVector4 color);
  void setColorRed(float red, float green, float blue);

 private:
  double intensity_ = 1.0;
  VizelVector4 color_{0.6f, 0.45f, 0.3f, 1.0f};
};

}  // namespace umbrix

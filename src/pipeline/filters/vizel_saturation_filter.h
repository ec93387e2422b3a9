#pragma once
// L = dot(rgb, (0.2125, 0.7154, 0.0721)); rgb = mix((L, L, L), rgb, saturation).

#include "pipeline/vizel_filter.h"

namespace umbrix {

class VizelSaturationFilter : public VizelFilter {
 public:
  VizelSaturationFilter();
  double saturation() const { return saturation_; }
  void setSaturation(double saturation);

 private:
  double saturation_ = 1.0;
};

}  // namespace umbrix

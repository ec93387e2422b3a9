#pragma once
// rgb = pow(rgb, gamma) per component.

#include "pipeline/vizel_filter.h"

namespace umbrix {

class VizelGammaFilter : public VizelFilter {
 public:
  VizelGammaFilter();
  double gamma() const { return gamma_; }
  void setGamma(double gamma);

 private:
  double gamma_ = 1.0;
};

}  // namespace umbrix

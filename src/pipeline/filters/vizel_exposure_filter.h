#pragma once
// rgb = rgb * 2^exposure.

#include "pipeline/vizel_filter.h"

class VizelExposureFilter : public VizelFilter {
 public:
  VizelExposureFilter();
  double exposure() const { return exposure_; }
  void setExposure(double exposure);

 private:
  double exposure_ = 0.0;
};

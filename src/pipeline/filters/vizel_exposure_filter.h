/*
 * Holds the exposure value for a filter whose kernel multiplies each colour component by two to
 * that power.
 */
#pragma once
// rgb = rgb * 2^exposure.

#include "pipeline/vizel_filter.h"

namespace umbrix {

class VizelExposureFilter : public VizelFilter {
 public:
  VizelExposureFilter();
  double exposure() const { return exposure_; }
  void setExposure(double exposure);

 private:
  double exposure_ = 0.0;
};

}  // namespace umbrix

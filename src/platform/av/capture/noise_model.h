#pragma once
// How noisy a camera's values are at a given gain: photon shot noise (Poisson, its variance the
// electrons counted) plus the read-out's own noise (a constant number of electrons). Both are
// fixed by the sensor and the exposure, so a filter that knows them can tell noise from a real
// change: anything well beyond a few standard deviations is the picture moving.
//
// Linear values run from 0 (black) to 1 (full scale); encoded values are 8-bit codes of the
// sRGB curve the frames carry.

#include <algorithm>
#include <cmath>

namespace platform {

struct NoiseModel {
  double fullScaleElectrons = 4000;  // electrons that reach full scale at this gain
  double readNoiseElectrons = 3;

  // The variance of a linear value whose mean is `v`.
  double linearVariance(double v) const {
    const double e = std::max(0.0, v) * fullScaleElectrons;
    return (e + readNoiseElectrons * readNoiseElectrons) /
           (fullScaleElectrons * fullScaleElectrons);
  }
  double linearSigma(double v) const { return std::sqrt(linearVariance(v)); }

  // The standard deviation, in 8-bit codes, of a full-range sRGB-encoded value whose mean
  // encodes to `code` (0..255): the linear noise carried through the curve's slope there. The
  // slope is taken over a step of one linear sigma, so the steep foot of the curve does not
  // overstate the noise of the darkest codes.
  double encodedSigma(double code) const {
    const double v = decode(std::clamp(code, 0.0, 255.0) / 255);
    const double s = linearSigma(v);
    const double lo = std::max(0.0, v - s), hi = std::min(1.0, v + s);
    if (hi <= lo) return 0;
    return 255 * (encode(hi) - encode(lo)) / 2;
  }

  static double encode(double v) {
    if (v <= 0) return 0;
    if (v >= 1) return 1;
    return v < 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
  }
  static double decode(double e) {
    if (e <= 0) return 0;
    if (e >= 1) return 1;
    return e < 0.04045 ? e / 12.92 : std::pow((e + 0.055) / 1.055, 2.4);
  }
};

}  // namespace platform

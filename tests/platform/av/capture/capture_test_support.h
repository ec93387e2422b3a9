#pragma once
// Shared helpers of the capture tests: a seeded, on-demand simulated camera and plane statistics.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "platform/av/capture/capture_device.h"
#include "platform/av/capture/simulated_source.h"
#include "platform/media/sample_buffer.h"

namespace capturetest {

inline void configureOnDemand(double sceneLight = 1.0, bool front = true) {
  platform::SimulatedCameraSettings s;
  s.seed = 7;
  s.sceneLight = sceneLight;
  s.hasFrontCamera = front;
  s.pacing = platform::FramePacing::OnDemand;
  platform::SimulatedCamera::configure(s);
}

// The sensor behind a simulated camera.
inline platform::SimulatedSensor& simulatedSensor(const platform::CaptureDevicePtr& device) {
  return dynamic_cast<platform::SimulatedVideoSource&>(*device->videoSource()).simulatedSensor();
}

struct Stats {
  double mean = 0;
  double stddev = 0;
};

// Luma statistics of a rectangle of plane 0.
inline Stats lumaStats(const platform::MediaPixelBuffer& b, int x0, int y0, int w, int h) {
  double sum = 0, sum2 = 0;
  for (int y = y0; y < y0 + h; ++y) {
    const std::uint8_t* row = b.baseAddressOfPlane(0) + y * b.bytesPerRowOfPlane(0);
    for (int x = x0; x < x0 + w; ++x) {
      sum += row[x];
      sum2 += double(row[x]) * row[x];
    }
  }
  const double n = double(w) * h;
  Stats s;
  s.mean = sum / n;
  s.stddev = std::sqrt(std::max(0.0, sum2 / n - s.mean * s.mean));
  return s;
}

inline Stats lumaStats(const platform::MediaPixelBuffer& b) {
  return lumaStats(b, 0, 0, b.width(), b.height());
}

// The noise of a frame: the spread of the difference of two frames of the same exposure,
// divided by sqrt(2).
inline double noiseBetween(const platform::MediaPixelBuffer& a,
                           const platform::MediaPixelBuffer& b) {
  double sum = 0, sum2 = 0;
  const int n = a.width() * a.height();
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      const double d = double(a.baseAddressOfPlane(0)[y * a.bytesPerRowOfPlane(0) + x]) -
                       b.baseAddressOfPlane(0)[y * b.bytesPerRowOfPlane(0) + x];
      sum += d;
      sum2 += d * d;
    }
  }
  const double mean = sum / n;
  return std::sqrt(std::max(0.0, sum2 / n - mean * mean) / 2);
}

}  // namespace capturetest

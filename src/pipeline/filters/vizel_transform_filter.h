#pragma once
// Draws the frame through an affine or 3D transform about its centre; the output keeps the
// input size and what leaves the frame is cut off. With the aspect ratio respected (the
// default) the quad is (-1, -h/w)..(1, h/w) and an orthographic projection for that range maps
// it back onto the frame, so scale(s, s) magnifies s times about the centre.

#include <array>

#include "pipeline/vizel_filter.h"
#include "platform/base/geometry.h"

namespace umbrix {

class VizelTransformFilter : public VizelFilter {
 public:
  VizelTransformFilter();

  platform::AffineTransform affineTransform() const;
  void setAffineTransform(const platform::AffineTransform& transform);
  VizelTransform3D transform3D() const;
  void setTransform3D(const VizelTransform3D& transform);
  bool ignoreAspectRatio() const { return ignoreAspectRatio_; }
  void setIgnoreAspectRatio(bool ignore);
  bool anchorTopLeft() const { return anchorTopLeft_; }
  void setAnchorTopLeft(bool anchor);

  void setupFilterForSize(platform::Size filterFrameSize) override;
  const float* quadVertices() const override { return quad_.data(); }

  // The orthographic projection as the shader takes it (column-major; applied as a row vector
  // times the matrix, so column j gives output component j).
  static std::array<float, 16> orthographicMatrix(float left, float right, float bottom, float top,
                                                  float near, float far, bool anchorTopLeft);
  std::array<float, 16> currentOrthographicMatrix() const;

 private:
  void updateGeometry(platform::Size frameSize);

  mutable std::mutex transformMutex_;
  VizelTransform3D transform3D_;
  bool ignoreAspectRatio_ = false;
  bool anchorTopLeft_ = false;
  std::array<float, 8> quad_{-1, -1, 1, -1, -1, 1, 1, 1};
  std::array<float, 16> orthographic_{};
};

}  // namespace umbrix

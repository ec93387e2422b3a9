#pragma once
// Small value types shared by every stage of the frame graph: rotation modes with their
// texture-coordinate tables, texture options (graphics-library enumerants), fill modes, vectors
// and the 4x4 transform of the transform filter.

#include <array>
#include <cstdint>

#include "platform/base/geometry.h"

namespace umbrix {

// Graphics-library enumerants, kept numerically identical so that a GL back end can pass them on.
inline constexpr std::uint32_t kVizelGLNearest = 0x2600;
inline constexpr std::uint32_t kVizelGLLinear = 0x2601;
inline constexpr std::uint32_t kVizelGLClampToEdge = 0x812F;
inline constexpr std::uint32_t kVizelGLRepeat = 0x2901;
inline constexpr std::uint32_t kVizelGLRGBA = 0x1908;
inline constexpr std::uint32_t kVizelGLBGRA = 0x80E1;
inline constexpr std::uint32_t kVizelGLUnsignedByte = 0x1401;

enum VizelRotationMode : std::int32_t {
  kVizelNoRotation = 0,
  kVizelRotateLeft = 1,
  kVizelRotateRight = 2,
  kVizelFlipVertical = 3,
  kVizelFlipHorizonal = 4,
  kVizelRotateRightFlipVertical = 5,
  kVizelRotateRightFlipHorizontal = 6,
  kVizelRotate180 = 7,
};

// True for the modes that turn the frame by a quarter (width and height swap).
bool VizelRotationSwapsWidthAndHeight(VizelRotationMode mode);
// The mode that turns a frame as `first` and then `second` do, one after the other.
VizelRotationMode VizelRotationThen(VizelRotationMode first, VizelRotationMode second);
// Eight floats: the texture coordinates of the quad corners bottom-left, bottom-right, top-left,
// top-right that a filter uses for its input. Values outside 0..7 use the row of 0.
const float* VizelFilterTextureCoordinates(VizelRotationMode mode);
// The same for a view, which draws the frame upright on the display (t turned over).
const float* VizelViewTextureCoordinates(VizelRotationMode mode);
// The full-frame quad: (-1,-1), (1,-1), (-1,1), (1,1).
const float* VizelFullQuadVertices();
// A size turned by the rotation (swapped for the quarter turns).
platform::Size VizelRotatedSize(platform::Size size, VizelRotationMode mode);

struct VizelTextureOptions {
  std::uint32_t minFilter = kVizelGLLinear;
  std::uint32_t magFilter = kVizelGLLinear;
  std::uint32_t wrapS = kVizelGLClampToEdge;
  std::uint32_t wrapT = kVizelGLClampToEdge;
  std::uint32_t internalFormat = kVizelGLRGBA;
  std::uint32_t format = kVizelGLBGRA;
  std::uint32_t type = kVizelGLUnsignedByte;
  bool operator==(const VizelTextureOptions&) const = default;
};

enum VizelFillMode : std::int32_t {
  kVizelFillModeStretch = 0,
  kVizelFillModePreserveAspectRatio = 1,
  kVizelFillModePreserveAspectRatioAndFill = 2,
};

struct VizelVector4 {
  float one = 0;
  float two = 0;
  float three = 0;
  float four = 0;
  bool operator==(const VizelVector4&) const = default;
};

// A 4x4 transform in the row-vector convention of the platform's 3D transforms: a point p maps
// to p * m, so m[3][0], m[3][1] hold the translation.
struct VizelTransform3D {
  double m[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  bool operator==(const VizelTransform3D&) const = default;

  static VizelTransform3D identity() { return {}; }
  static VizelTransform3D fromAffine(const platform::AffineTransform& t);
  // The affine part (only meaningful when the transform is affine).
  platform::AffineTransform affine() const;
  // The sixteen floats in the order a graphics library takes a column-major matrix, such that
  // "matrix * column vector" in a shader gives this transform.
  std::array<float, 16> glMatrix() const;
};

// The largest rectangle of `aspect`'s aspect ratio inside `bounds`, centred.
platform::Rect VizelRectWithAspectRatioInsideRect(platform::Size aspect, platform::Rect bounds);

}  // namespace umbrix

#include "pipeline/vizel_types.h"

#include <algorithm>
#include <utility>

namespace umbrix {

namespace {

constexpr float kFilterCoordinates[8][8] = {
    {0, 0, 1, 0, 0, 1, 1, 1},  // no rotation
    {1, 0, 1, 1, 0, 0, 0, 1},  // rotate left
    {0, 1, 0, 0, 1, 1, 1, 0},  // rotate right
    {0, 1, 1, 1, 0, 0, 1, 0},  // flip vertical
    {1, 0, 0, 0, 1, 1, 0, 1},  // flip horizontal
    {0, 0, 0, 1, 1, 0, 1, 1},  // rotate right, flip vertical
    {1, 1, 1, 0, 0, 1, 0, 0},  // rotate right, flip horizontal
    {1, 1, 0, 1, 1, 0, 0, 0},  // rotate 180
};

// The view shows frames upright on a display whose first window row is at the bottom, so its
// coordinates are the filter's with t turned over.
struct ViewTable {
  float rows[8][8];
  ViewTable() {
    for (int mode = 0; mode < 8; ++mode) {
      for (int corner = 0; corner < 4; ++corner) {
        rows[mode][corner * 2] = kFilterCoordinates[mode][corner * 2];
        rows[mode][corner * 2 + 1] = 1.0f - kFilterCoordinates[mode][corner * 2 + 1];
      }
    }
  }
};

const ViewTable& viewTable() {
  static const ViewTable table;
  return table;
}

constexpr float kFullQuad[8] = {-1, -1, 1, -1, -1, 1, 1, 1};

int rowFor(VizelRotationMode mode) {
  const int value = static_cast<int>(mode);
  return value >= 0 && value < 8 ? value : 0;
}

// Where a mode's output position (u, v) reads its input: affine in the texture coordinates.
std::pair<float, float> sourceOf(int mode, float u, float v) {
  const float* t = kFilterCoordinates[mode];
  return {t[0] + u * (t[2] - t[0]) + v * (t[4] - t[0]),
          t[1] + u * (t[3] - t[1]) + v * (t[5] - t[1])};
}

}  // namespace

bool VizelRotationSwapsWidthAndHeight(VizelRotationMode mode) {
  switch (rowFor(mode)) {
    case kVizelRotateLeft:
    case kVizelRotateRight:
    case kVizelRotateRightFlipVertical:
    case kVizelRotateRightFlipHorizontal:
      return true;
    default:
      return false;
  }
}

VizelRotationMode VizelRotationThen(VizelRotationMode first, VizelRotationMode second) {
  // Three corners fix an affine map; every value involved is exactly 0 or 1.
  const std::pair<float, float> corners[] = {{0.f, 0.f}, {1.f, 0.f}, {0.f, 1.f}};
  for (int mode = 0; mode < 8; ++mode) {
    bool same = true;
    for (const auto& [u, v] : corners) {
      const auto [su, sv] = sourceOf(rowFor(second), u, v);
      same = same && sourceOf(rowFor(first), su, sv) == sourceOf(mode, u, v);
    }
    if (same) return static_cast<VizelRotationMode>(mode);
  }
  return second;  // not reached: the eight modes are closed under composition
}

const float* VizelFilterTextureCoordinates(VizelRotationMode mode) {
  return kFilterCoordinates[rowFor(mode)];
}

const float* VizelViewTextureCoordinates(VizelRotationMode mode) {
  return viewTable().rows[rowFor(mode)];
}

const float* VizelFullQuadVertices() {
  return kFullQuad;
}

platform::Size VizelRotatedSize(platform::Size size, VizelRotationMode mode) {
  return VizelRotationSwapsWidthAndHeight(mode) ? platform::Size{size.height, size.width} : size;
}

VizelTransform3D VizelTransform3D::fromAffine(const platform::AffineTransform& t) {
  VizelTransform3D r;
  r.m[0][0] = t.a;
  r.m[0][1] = t.b;
  r.m[1][0] = t.c;
  r.m[1][1] = t.d;
  r.m[3][0] = t.tx;
  r.m[3][1] = t.ty;
  return r;
}

platform::AffineTransform VizelTransform3D::affine() const {
  return {m[0][0], m[0][1], m[1][0], m[1][1], m[3][0], m[3][1]};
}

std::array<float, 16> VizelTransform3D::glMatrix() const {
  // Row-vector m equals the transpose of the column-vector matrix; a column-major upload of the
  // transpose is m's rows one after the other.
  std::array<float, 16> out{};
  for (int row = 0; row < 4; ++row) {
    for (int col = 0; col < 4; ++col) out[row * 4 + col] = static_cast<float>(m[row][col]);
  }
  return out;
}

platform::Rect VizelRectWithAspectRatioInsideRect(platform::Size aspect, platform::Rect bounds) {
  if (aspect.width <= 0 || aspect.height <= 0 || bounds.size.width <= 0 ||
      bounds.size.height <= 0) {
    return {{bounds.midX(), bounds.midY()}, {0, 0}};
  }
  const double scale =
      std::min(bounds.size.width / aspect.width, bounds.size.height / aspect.height);
  const double w = aspect.width * scale;
  const double h = aspect.height * scale;
  return {{bounds.midX() - w / 2, bounds.midY() - h / 2}, {w, h}};
}

}  // namespace umbrix

/*
 * Plain value types for points, sizes and rectangles in doubles, and a 2D affine transform. Rect
 * derives its edges and centre from origin and size. AffineTransform builds rotations, scales and
 * translations, chains them with concat and maps points with apply.
 */
#pragma once
// Points, sizes, rectangles and affine transforms in points (doubles), as the screens use them.

#include <cmath>

namespace platform {

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  Point origin;
  Size size;
  bool operator==(const Rect&) const = default;

  static Rect make(double x, double y, double w, double h) { return {{x, y}, {w, h}}; }
  double minX() const { return origin.x; }
  double minY() const { return origin.y; }
  double maxX() const { return origin.x + size.width; }
  double maxY() const { return origin.y + size.height; }
  double midX() const { return origin.x + size.width / 2; }
  double midY() const { return origin.y + size.height / 2; }
  double width() const { return size.width; }
  double height() const { return size.height; }
  bool contains(Point p) const {
    // The test is half-open, so Rect::make(0, 0, 10, 10) contains (0, 0) but not (10, 5). A rect
    // with zero or negative width or height contains no point.
    return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY();
  }
};

// x' = a*x + c*y + tx, y' = b*x + d*y + ty
struct AffineTransform {
  double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
  bool operator==(const AffineTransform&) const = default;

  static AffineTransform identity() { return {}; }
  static AffineTransform makeRotation(double radians) {
    const double cs = std::cos(radians), sn = std::sin(radians);
    // With c = -sin, apply gives x' = cos*x - sin*y and y' = sin*x + cos*y, so a quarter turn maps
    // (1, 0) to (0, 1), up to rounding.
    return {cs, sn, -sn, cs, 0, 0};
  }
  static AffineTransform makeScale(double sx, double sy) { return {sx, 0, 0, sy, 0, 0}; }
  static AffineTransform makeTranslation(double tx, double ty) { return {1, 0, 0, 1, tx, ty}; }
  bool isIdentity() const { return *this == AffineTransform{}; }

  // this, then other.
  AffineTransform concat(const AffineTransform& o) const {
    // Applying the result equals applying this and then o. For example, a translation by (1, 0)
    // concatenated with makeScale(2, 2) gives a = 2, d = 2, tx = 2, which sends (0, 0) to (2, 0).
    return {a * o.a + b * o.c, a * o.b + b * o.d,          c * o.a + d * o.c,
            c * o.b + d * o.d, tx * o.a + ty * o.c + o.tx, tx * o.b + ty * o.d + o.ty};
  }
  Point apply(Point p) const { return {a * p.x + c * p.y + tx, b * p.x + d * p.y + ty}; }
  AffineTransform inverted() const {
    const double det = a * d - b * c;
    // A transform with determinant zero, such as a scale by 0, is returned unchanged instead of
    // dividing by zero.
    if (det == 0) return *this;
    return {d / det, -b / det, -c / det, a / det, (c * ty - d * tx) / det, (b * tx - a * ty) / det};
  }
};

}  // namespace platform

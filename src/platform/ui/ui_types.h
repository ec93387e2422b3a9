#pragma once
// Small value types shared by the views, controls and layouts.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/geometry.h"

namespace platform {

struct Color {
  double red = 0, green = 0, blue = 0, alpha = 0;
  bool operator==(const Color&) const = default;

  static Color rgba(double r, double g, double b, double a = 1.0) { return {r, g, b, a}; }
  static Color white(double a = 1.0) { return {1, 1, 1, a}; }
  static Color black(double a = 1.0) { return {0, 0, 0, a}; }
  static Color gray(double level, double a = 1.0) { return {level, level, level, a}; }
  static Color clear() { return {0, 0, 0, 0}; }
  // "#RRGGBB", "#RRGGBBAA" or a name (white, black, clear, red, green, blue, yellow, gray,
  // lightGray, darkGray); nothing for anything else.
  static std::optional<Color> parse(const std::string& text);
  Color withAlpha(double a) const { return {red, green, blue, a}; }
  std::string description() const;
};

// A font by name and point size. Names may carry a style after a dash ("DejaVuSans-Bold",
// "HelveticaNeue-Medium"); families we do not have fall back to DejaVu Sans.
struct Font {
  std::string name = "DejaVu Sans";
  double pointSize = 17;
  bool operator==(const Font&) const = default;

  static Font fontWithName(const std::string& name, double size) { return {name, size}; }
  static Font systemFont(double size) { return {"DejaVu Sans", size}; }
  static Font boldSystemFont(double size) { return {"DejaVu Sans-Bold", size}; }
  Font withSize(double size) const { return {name, size}; }
  // The Pango description string for this font.
  std::string pangoDescription() const;
};

enum class TextAlignment { Left, Center, Right };

enum class ContentMode { ScaleToFill, ScaleAspectFit, ScaleAspectFill, Center };

enum class AnimationCurve { EaseInOut, EaseIn, EaseOut, Linear };

// Autoresizing mask bits, as the layouts name them.
enum AutoresizingMask : unsigned {
  AutoresizingNone = 0,
  AutoresizingFlexibleLeftMargin = 1 << 0,
  AutoresizingFlexibleWidth = 1 << 1,
  AutoresizingFlexibleRightMargin = 1 << 2,
  AutoresizingFlexibleTopMargin = 1 << 3,
  AutoresizingFlexibleHeight = 1 << 4,
  AutoresizingFlexibleBottomMargin = 1 << 5,
};

// Control states: Normal is 0; the others are bits and combine.
enum ControlState : unsigned {
  ControlStateNormal = 0,
  ControlStateHighlighted = 1 << 0,
  ControlStateDisabled = 1 << 1,
  ControlStateSelected = 1 << 2,
};

enum class ControlEvent {
  TouchDown,
  TouchUpInside,
  TouchUpOutside,
  TouchCancel,
  ValueChanged,
  EditingDidBegin,
  EditingChanged,
  EditingDidEnd,
  EditingDidEndOnExit,
};

// Interface orientations and their mask bits (portrait 2, upside down 4, landscape right 8,
// landscape left 16; all four 30).
enum class InterfaceOrientation {
  Unknown = 0,
  Portrait = 1,
  PortraitUpsideDown = 2,
  LandscapeRight = 3,
  LandscapeLeft = 4,
};
using InterfaceOrientationMask = unsigned;
constexpr InterfaceOrientationMask kOrientationMaskPortrait = 1u << 1;
constexpr InterfaceOrientationMask kOrientationMaskPortraitUpsideDown = 1u << 2;
constexpr InterfaceOrientationMask kOrientationMaskLandscapeRight = 1u << 3;
constexpr InterfaceOrientationMask kOrientationMaskLandscapeLeft = 1u << 4;
constexpr InterfaceOrientationMask kOrientationMaskAll = 30;
inline InterfaceOrientationMask maskFor(InterfaceOrientation o) {
  return o == InterfaceOrientation::Unknown ? 0 : 1u << static_cast<int>(o);
}
inline bool isLandscape(InterfaceOrientation o) {
  return o == InterfaceOrientation::LandscapeLeft || o == InterfaceOrientation::LandscapeRight;
}

struct EdgeInsets {
  double top = 0, left = 0, bottom = 0, right = 0;
  bool operator==(const EdgeInsets&) const = default;
};

struct IndexPath {
  int section = 0;
  int item = 0;
  auto operator<=>(const IndexPath&) const = default;
  static IndexPath forItem(int item, int section = 0) { return {section, item}; }
  std::string description() const;
};

inline Rect rectInset(Rect r, double dx, double dy) {
  return Rect::make(r.minX() + dx, r.minY() + dy, r.width() - 2 * dx, r.height() - 2 * dy);
}
inline bool rectIntersects(Rect a, Rect b) {
  return a.minX() < b.maxX() && b.minX() < a.maxX() && a.minY() < b.maxY() && b.minY() < a.maxY();
}

}  // namespace platform

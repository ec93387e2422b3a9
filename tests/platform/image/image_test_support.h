#pragma once
// Pictures for the image tests: four coloured quadrants (so every turn and mirror shows) and a
// smooth pattern that a JPEG encoder treats like a photo.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/image/image.h"

namespace imagetest {

struct RGBA {
  int r, g, b, a;
};

// Top-left red, top-right green, bottom-left blue, bottom-right white; opaque.
inline constexpr RGBA kTopLeft{255, 0, 0, 255}, kTopRight{0, 255, 0, 255},
    kBottomLeft{0, 0, 255, 255}, kBottomRight{255, 255, 255, 255};

inline platform::ImagePtr quadrants(
    int width, int height, double scale = 1.0,
    platform::ImageOrientation orientation = platform::ImageOrientation::Up) {
  std::vector<std::uint8_t> px(std::size_t(width) * height * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const bool right = x >= width / 2, bottom = y >= height / 2;
      const RGBA c = bottom ? (right ? kBottomRight : kBottomLeft) : (right ? kTopRight : kTopLeft);
      std::uint8_t* p = &px[(std::size_t(y) * width + x) * 4];
      p[0] = std::uint8_t(c.r), p[1] = std::uint8_t(c.g), p[2] = std::uint8_t(c.b),
      p[3] = std::uint8_t(c.a);
    }
  return platform::Image::make(width, height, std::move(px), scale, orientation);
}

inline platform::ImagePtr smoothPattern(int width, int height) {
  std::vector<std::uint8_t> px(std::size_t(width) * height * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &px[(std::size_t(y) * width + x) * 4];
      p[0] = std::uint8_t(x * 255 / width);
      p[1] = std::uint8_t(y * 255 / height);
      p[2] = std::uint8_t(((x / 8 + y / 8) % 2) ? 150 : 100);  // some edges for the encoder
      p[3] = 255;
    }
  return platform::Image::make(width, height, std::move(px));
}

inline RGBA pixelAt(const platform::Image& image, int x, int y) {
  const std::uint8_t* p = image.row(y) + std::size_t(x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

// True when every channel is within `tolerance`.
inline bool near(RGBA a, RGBA b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance && std::abs(a.a - b.a) <= tolerance;
}

inline std::string describe(RGBA c) {
  char text[48];
  std::snprintf(text, sizeof text, "(%d,%d,%d,%d)", c.r, c.g, c.b, c.a);
  return text;
}

// Mean absolute difference over the colour channels of two images of the same size.
inline double meanDifference(const platform::Image& a, const platform::Image& b) {
  double sum = 0;
  for (int y = 0; y < a.pixelHeight(); ++y)
    for (int x = 0; x < a.pixelWidth() * 4; ++x)
      if (x % 4 != 3) sum += std::abs(int(a.row(y)[x]) - int(b.row(y)[x]));
  return sum / (double(a.pixelWidth()) * a.pixelHeight() * 3);
}

}  // namespace imagetest

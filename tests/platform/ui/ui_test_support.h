/*
 * Reads single pixels back from drawn cairo ARGB32 image surfaces, compares and formats them for
 * test messages, and builds opaque one-colour images to draw.
 */
#pragma once
// Pixel reading and small images for the user-interface tests.

#include <cairo.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/image/image.h"

namespace uitest {

struct Pixel {
  int r = 0, g = 0, b = 0, a = 0;
};

// The premultiplied pixel at (x, y) of an ARGB32 surface.
inline Pixel pixelAt(cairo_surface_t* surface, int x, int y) {
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  // Each pixel is one native-endian 32-bit word: x*4 steps along a row, and stride, which may
  // exceed width*4, steps between rows. Neither x nor y is range-checked.
  const auto value = *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4);
  // Alpha is the top byte, then red, green and blue. The colours stay premultiplied, so a
  // translucent pixel's channels come out scaled down by its alpha.
  return {int((value >> 16) & 0xff), int((value >> 8) & 0xff), int(value & 0xff), int(value >> 24)};
}

// Only the colour channels are compared, alpha is ignored; each must lie within ±tolerance
// inclusive, so with the default 3 an expected 250 accepts 247 to 253.
inline bool near(Pixel p, int r, int g, int b, int tolerance = 3) {
  auto close = [&](int a, int e) { return a >= e - tolerance && a <= e + tolerance; };
  return close(p.r, r) && close(p.g, g) && close(p.b, b);
}

inline std::string describe(Pixel p) {
  return "(" + std::to_string(p.r) + ", " + std::to_string(p.g) + ", " + std::to_string(p.b) +
         ", " + std::to_string(p.a) + ")";
}

inline platform::ImagePtr solidImage(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  // Four bytes per pixel in R, G, B, A order with alpha always 255; the size is multiplied in
  // size_t rather than int.
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = r;
    rgba[i + 1] = g;
    rgba[i + 2] = b;
    rgba[i + 3] = 255;
  }
  return platform::Image::make(w, h, std::move(rgba));
}

}  // namespace uitest

#pragma once
// Copying a picture's rows into tightly or loosely packed RGBA rows, swapping BGRA on the way:
// how both back ends take pixels in.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "pipeline/render/render_backend.h"

namespace umbrix::render {

inline void copyRowsAsRGBA(const std::uint8_t* pixels, std::size_t sourceBytesPerRow,
                           PixelLayout layout, int width, int height, std::uint8_t* destination,
                           std::size_t destinationBytesPerRow) {
  const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* in = pixels + static_cast<std::size_t>(y) * sourceBytesPerRow;
    std::uint8_t* out = destination + static_cast<std::size_t>(y) * destinationBytesPerRow;
    if (layout == PixelLayout::RGBA) {
      std::memcpy(out, in, rowBytes);
    } else {
      for (int x = 0; x < width; ++x, in += 4, out += 4) {
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
        out[3] = in[3];
      }
    }
  }
}

// A texture's RGBA rows: its own memory when the back end keeps the contents there, else the
// contents read back into `scratch`.
struct RGBARows {
  const std::uint8_t* data;
  std::size_t bytesPerRow;
};
inline RGBARows rgbaRows(const Texture& texture, std::vector<std::uint8_t>& scratch) {
  if (const std::uint8_t* own = texture.bytes()) return {own, texture.bytesPerRow()};
  const std::size_t bytesPerRow = static_cast<std::size_t>(texture.width()) * 4;
  scratch.resize(bytesPerRow * static_cast<std::size_t>(texture.height()));
  texture.readRGBA(scratch.data(), bytesPerRow);
  return {scratch.data(), bytesPerRow};
}

}  // namespace umbrix::render

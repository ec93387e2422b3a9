#pragma once
// A picture handed from whatever makes frames (the camera's chain, a movie being played) to
// whatever shows them, without a copy.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform {

// Straight-alpha RGBA pixels a view supplies for its content (the frame pipeline's view).
struct PixelBuffer {
  int width = 0;
  int height = 0;
  std::size_t bytesPerRow = 0;
  const std::uint8_t* rgba = nullptr;
  std::shared_ptr<void> keepAlive;  // keeps `rgba` valid while the buffer is in use
  // Non-zero when the supplier numbers its pictures: the same `rgba` with the same generation
  // holds the same pixels, so what was made of them for drawing can be used again.
  std::uint64_t generation = 0;
};

}  // namespace platform

// The camera's frame conversion against a plain per-pixel reference: floating-point colour
// matrices and the source pixel found for each output pixel by walking the rotation's texture
// coordinates, on random frames with the extremes of every channel, for every rotation, both
// ranges, odd sizes, downscaling and frames large enough to be split between threads.

#include "camera/frame_conversion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace umbrix;

namespace {

platform::MediaPixelBufferPtr randomFrame(int w, int h, platform::PixelFormatType format,
                                          std::uint32_t seed) {
  auto b = platform::MediaPixelBuffer::make(w, h, format);
  std::mt19937 rng(seed);
  const std::uint8_t extremes[] = {0, 255, 16, 235, 128, 127};
  auto value = [&] {
    const auto r = rng();
    return r % 4 == 0 ? extremes[(r >> 8) % 6] : std::uint8_t(r >> 16);
  };
  const int planes = b->isPlanar() ? 2 : 1;
  for (int p = 0; p < planes; ++p) {
    const int rowBytes = b->isPlanar() ? (p == 0 ? w : 2 * ((w + 1) / 2)) : 4 * w;
    for (int y = 0; y < b->heightOfPlane(p); ++y) {
      for (int x = 0; x < rowBytes; ++x) {
        b->baseAddressOfPlane(p)[std::size_t(y) * b->bytesPerRowOfPlane(p) + x] = value();
      }
    }
  }
  return b;
}

// The source pixels output pixel (ox, oy) may take: one, or two along an axis where the output
// pixel's centre falls exactly on a border between source pixels (scaling by some factors).
std::vector<std::pair<int, int>> sourcePixels(const platform::MediaPixelBuffer& src,
                                              VizelRotationMode rotation, int outW, int outH,
                                              int ox, int oy) {
  const float* t = VizelFilterTextureCoordinates(rotation);
  // Texture coordinates are bilinear over the quad's corners (bottom-left, bottom-right,
  // top-left, top-right); the output's row 0 is the quad's bottom.
  const double u = (ox + 0.5) / outW, v = (oy + 0.5) / outH;
  std::vector<int> options[2];
  for (int a = 0; a < 2; ++a) {
    const double bottom = t[a] + u * (t[2 + a] - t[a]);
    const double top = t[4 + a] + u * (t[6 + a] - t[4 + a]);
    const int size = a == 0 ? src.width() : src.height();
    const double s = (bottom + v * (top - bottom)) * size;
    if (std::abs(s - std::round(s)) < 1e-6) {
      options[a].push_back(std::clamp(int(std::round(s)) - 1, 0, size - 1));
      options[a].push_back(std::clamp(int(std::round(s)), 0, size - 1));
    } else {
      options[a].push_back(std::clamp(int(std::floor(s)), 0, size - 1));
    }
  }
  std::vector<std::pair<int, int>> out;
  for (int x : options[0])
    for (int y : options[1]) out.push_back({x, y});
  return out;
}

// RGBA of source pixel (x, y), worked out in floating point.
std::array<int, 4> referencePixel(const platform::MediaPixelBuffer& src, const VizelColorMatrix& m,
                                  bool fullRange, int x, int y) {
  if (!src.isPlanar()) {
    const std::uint8_t* p = src.baseAddressOfPlane(0) + std::size_t(y) * src.bytesPerRow() + 4 * x;
    return {p[2], p[1], p[0], 255};
  }
  const double Y = src.baseAddressOfPlane(0)[std::size_t(y) * src.bytesPerRowOfPlane(0) + x];
  const std::uint8_t* c =
      src.baseAddressOfPlane(1) + std::size_t(y / 2) * src.bytesPerRowOfPlane(1) + (x / 2) * 2;
  const double l = (Y - (fullRange ? 0 : 16)) / 255, cb = c[0] / 255.0 - 0.5,
               cr = c[1] / 255.0 - 0.5;
  std::array<int, 4> out{0, 0, 0, 255};
  for (int i = 0; i < 3; ++i) {
    const double value = m[i] * l + m[3 + i] * cb + m[6 + i] * cr;
    out[i] = std::clamp(int(std::lround(value * 255)), 0, 255);
  }
  return out;
}

struct Case {
  const char* name;
  int srcW, srcH;
  int outW, outH;  // before the turn; swapped for quarter turns
  platform::PixelFormatType format;
  const VizelColorMatrix* matrix;
};

}  // namespace

TEST(FrameConversion, EveryRotationMatchesThePerPixelReference) {
  using F = platform::PixelFormatType;
  const Case cases[] = {
      {"small, full range", 64, 48, 64, 48, F::BiPlanar420FullRange,
       &kVizelColorConversion601FullRange},
      {"odd sizes, video range", 37, 19, 37, 19, F::BiPlanar420VideoRange,
       &kVizelColorConversion601},
      {"709, scaled down", 64, 48, 40, 30, F::BiPlanar420VideoRange, &kVizelColorConversion709},
      {"scaled to an odd size", 50, 40, 21, 13, F::BiPlanar420FullRange,
       &kVizelColorConversion601FullRange},
      {"split between threads", 656, 368, 656, 368, F::BiPlanar420FullRange,
       &kVizelColorConversion601FullRange},
      {"BGRA", 30, 22, 30, 22, F::BGRA32, &kVizelColorConversion601FullRange},
  };
  const VizelRotationMode rotations[] = {kVizelNoRotation,
                                         kVizelRotateLeft,
                                         kVizelRotateRight,
                                         kVizelFlipVertical,
                                         kVizelFlipHorizonal,
                                         kVizelRotateRightFlipVertical,
                                         kVizelRotateRightFlipHorizontal,
                                         kVizelRotate180};
  std::uint32_t seed = 1;
  for (const auto& c : cases) {
    const auto src = randomFrame(c.srcW, c.srcH, c.format, seed++);
    const bool full = c.format != F::BiPlanar420VideoRange;
    for (const auto rotation : rotations) {
      // BGRA frames are turned by the targets, never while converting.
      if (c.format == F::BGRA32 && rotation != kVizelNoRotation) continue;
      SCOPED_TRACE(std::string(c.name) + ", rotation " + std::to_string(int(rotation)));
      const bool swap = VizelRotationSwapsWidthAndHeight(rotation);
      const int w = swap ? c.outH : c.outW, h = swap ? c.outW : c.outH;
      const std::size_t bpr = std::size_t(w) * 4 + 12;  // padded rows stay untouched
      std::vector<std::uint8_t> out(bpr * h + 1, 0xAB);
      // One byte in: rows need not start at a four-byte boundary.
      VizelConvertToRGBA(*src, *c.matrix, full, rotation, w, h, out.data() + 1, bpr);
      int wrongPadding = 0;
      for (int oy = 0; oy < h; ++oy) {
        const std::uint8_t* row = out.data() + 1 + std::size_t(oy) * bpr;
        for (int ox = 0; ox < w; ++ox) {
          int closest = 256;
          for (const auto& [x, y] : sourcePixels(*src, rotation, w, h, ox, oy)) {
            const auto expected = referencePixel(*src, *c.matrix, full, x, y);
            int off = 0;
            for (int i = 0; i < 4; ++i)
              off = std::max(off, std::abs(row[4 * ox + i] - expected[i]));
            closest = std::min(closest, off);
          }
          if (closest > 1) {
            ADD_FAILURE() << "pixel " << ox << "," << oy;
            return;
          }
        }
        for (std::size_t i = std::size_t(w) * 4; i < bpr; ++i) wrongPadding += row[i] != 0xAB;
      }
      EXPECT_EQ(wrongPadding, 0);
    }
  }
}

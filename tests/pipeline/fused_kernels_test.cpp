// The vector steps of the one-pass chain against plain integer and float arithmetic, on every
// instruction set this processor offers (each is its own build of the kernels): the rounding of
// bilinear sums next to a tie, the byte tables, and the blend across with loads and gathers.

#include "pipeline/render/fused_kernels.h"

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

using namespace umbrix;

using namespace umbrix::render;

namespace {

// The reference sampler's byte for a bilinear sum (0 .. 255 * 65536): the sum as a float in
// [0, 1], scaled to 255 and rounded half up.
std::uint8_t referenceByte(std::uint32_t sum) {
  float v = static_cast<float>(sum) * (1.0f / (255.0f * 65536.0f));
  v = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
  return static_cast<std::uint8_t>(v * 255.0f + 0.5f);
}

// The first sum of each byte and how far those lie from the plain rounding ties, as the back end
// hands them to the kernels.
struct Rounding {
  std::uint32_t first[257];
  int tieLow = 0, tieHigh = 0;
  Rounding() {
    for (int value = 0; value < 256; ++value) {
      std::uint32_t lo = 0, hi = 255u * 65536u + 1;
      while (lo < hi) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        if (referenceByte(mid) >= value) {
          hi = mid;
        } else {
          lo = mid + 1;
        }
      }
      first[value] = lo;
      if (value > 0) {
        const long offset = long(lo) - (long(value) * 65536 - 32768);
        tieLow = std::min<int>(tieLow, int(offset));
        tieHigh = std::max<int>(tieHigh, int(offset));
      }
    }
    first[256] = 0xFFFFFFFFu;
  }
};

// Runs `body` once per instruction set the processor has, with the kernels dispatched to it.
template <typename F>
void forEachTarget(F body) {
  const std::int64_t all = hwy::SupportedTargets();
  for (std::int64_t targets = all; targets != 0; targets &= targets - 1) {
    const std::int64_t target = targets & -targets;
    hwy::SetSupportedTargetsForTest(target);
    SCOPED_TRACE(hwy::TargetName(target));
    body();
  }
  hwy::SetSupportedTargetsForTest(0);
}

// A table that moves every byte, so a channel it skips or takes twice shows.
std::vector<std::uint8_t> brighten() {
  std::vector<std::uint8_t> table(256);
  for (int v = 0; v < 256; ++v) table[v] = static_cast<std::uint8_t>(std::min(255, v * 2 + 1));
  return table;
}

}  // namespace

TEST(FusedKernels, BlendDownRoundsSumsNextToATieAsTheReferenceSampler) {
  const Rounding rounding;
  const std::vector<std::uint8_t> table = brighten();
  // For each byte, sums from 3 below its rounding tie to 2 above, made with the weights 255 and
  // 1 (sum = top + 255 * bottom, or the other way round), then random sums at every weight. The
  // runs are of odd lengths so that vector tails are covered too.
  struct Case {
    std::vector<std::uint16_t> top, bottom;
    unsigned weight;
  };
  std::vector<Case> cases;
  for (unsigned weight : {255u, 1u}) {
    Case c{{}, {}, weight};
    for (std::uint32_t v = 1; v < 256; ++v) {
      for (int k = -3; k <= 2; ++k) {
        const std::uint32_t sum = v * 65536 - 32768 + std::uint32_t(k);
        const std::uint32_t big = sum / 255, small = sum - big * 255;
        c.top.push_back(static_cast<std::uint16_t>(weight == 255 ? small : big));
        c.bottom.push_back(static_cast<std::uint16_t>(weight == 255 ? big : small));
      }
    }
    while (c.top.size() % 4 != 0 || (c.top.size() / 4) % 2 == 0) {
      c.top.push_back(65280);  // the largest sum, which is 255 exactly
      c.bottom.push_back(65280);
    }
    cases.push_back(c);
  }
  std::mt19937 random(17);
  for (unsigned weight = 0; weight < 256; ++weight) {
    Case c{{}, {}, weight};
    const int pixels = 1 + int(random() % 90);
    for (int j = 0; j < pixels * 4; ++j) {
      c.top.push_back(static_cast<std::uint16_t>(random() % 65281));
      c.bottom.push_back(static_cast<std::uint16_t>(random() % 65281));
    }
    cases.push_back(c);
  }
  forEachTarget([&] {
    for (const Case& c : cases) {
      const int pixels = int(c.top.size() / 4);
      for (const std::uint8_t* lut : {static_cast<const std::uint8_t*>(nullptr), table.data()}) {
        std::vector<std::uint8_t> out(c.top.size());
        fused::blendDown(c.top.data(), c.bottom.data(), c.weight, rounding.first, rounding.tieLow,
                         rounding.tieHigh, lut, out.data(), pixels);
        for (std::size_t j = 0; j < out.size(); ++j) {
          const std::uint32_t sum =
              std::uint32_t(c.top[j]) * (256 - c.weight) + std::uint32_t(c.bottom[j]) * c.weight;
          const std::uint8_t byte = referenceByte(sum);
          const std::uint8_t expected = lut && j % 4 != 3 ? lut[byte] : byte;
          ASSERT_EQ(int(out[j]), int(expected))
              << "sum " << sum << " weight " << c.weight << " channel " << j % 4
              << (lut ? " with a table" : "");
        }
      }
    }
  });
}

TEST(FusedKernels, TablesChangeTheColoursAndKeepAlpha) {
  const std::vector<std::uint8_t> table = brighten();
  std::mt19937 random(5);
  forEachTarget([&] {
    for (int pixels : {1, 15, 16, 17, 64, 133}) {
      std::vector<std::uint8_t> in(std::size_t(pixels) * 4);
      for (auto& byte : in) byte = static_cast<std::uint8_t>(random());
      std::vector<std::uint8_t> out(in.size());
      fused::lookupColours(in.data(), out.data(), table.data(), pixels);
      for (std::size_t j = 0; j < in.size(); ++j) {
        ASSERT_EQ(int(out[j]), int(j % 4 == 3 ? in[j] : table[in[j]])) << pixels << " pixels";
      }
      // After the saturation and tint, in the same loop: the same as the table drawn next.
      const float tint[3] = {0.6f, 0.45f, 0.3f};
      std::vector<std::uint8_t> separate(in.size()), together(in.size());
      fused::saturateAndTint(in.data(), separate.data(), pixels, true, 1.6f, tint, 0.4f);
      fused::lookupColours(separate.data(), separate.data(), table.data(), pixels);
      fused::saturateAndTint(in.data(), together.data(), pixels, true, 1.6f, tint, 0.4f,
                             table.data());
      ASSERT_EQ(together, separate) << pixels << " pixels";
    }
  });
}

// The saturation and the monochrome tint of one pixel, each rounded to bytes, as the filters
// define them.
std::uint8_t filterByte(float v) {
  v = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
  return static_cast<std::uint8_t>(v * 255.0f + 0.5f);
}
void saturateThenTint(const std::uint8_t* in, std::uint8_t* out, float s, const float* tint,
                      float k) {
  int c[3] = {in[0], in[1], in[2]};
  float v[3];
  for (int j = 0; j < 3; ++j) v[j] = static_cast<float>(c[j]) / 255.0f;
  float l = v[0] * 0.2125f + v[1] * 0.7154f + v[2] * 0.0721f;
  for (int j = 0; j < 3; ++j) c[j] = filterByte(l + (v[j] - l) * s);
  for (int j = 0; j < 3; ++j) v[j] = static_cast<float>(c[j]) / 255.0f;
  l = v[0] * 0.2125f + v[1] * 0.7154f + v[2] * 0.0721f;
  for (int j = 0; j < 3; ++j) {
    const float overlay =
        l < 0.5f ? 2.0f * l * tint[j] : 1.0f - 2.0f * (1.0f - l) * (1.0f - tint[j]);
    out[j] = filterByte(v[j] + (overlay - v[j]) * k);
  }
  out[3] = in[3];
}

TEST(FusedKernels, SaturationAndTintGiveTheFiltersBytesForEveryLook) {
  // Colours from black to white with the extremes of each channel, under looks inside [0, 1]
  // (where the vector code leaves out clamping) and beyond it.
  std::vector<std::uint8_t> in;
  for (int r : {0, 1, 17, 64, 127, 128, 200, 254, 255})
    for (int g : {0, 1, 90, 127, 128, 254, 255})
      for (int b = 0; b < 256; b += 15)
        in.insert(in.end(),
                  {std::uint8_t(r), std::uint8_t(g), std::uint8_t(b), std::uint8_t(b ^ 0x5A)});
  const int pixels = int(in.size() / 4);
  struct Look {
    float saturation, intensity, tint[3];
  };
  const Look looks[] = {{0.5f, 1.0f, {0, 1, 0}},           {1.6f, 0.4f, {0.6f, 0.45f, 0.3f}},
                        {0.0f, 0.0f, {1, 1, 1}},           {1.0f, 1.0f, {0, 0, 0}},
                        {2.0f, 1.5f, {1.2f, -0.2f, 0.5f}}, {-0.5f, -0.3f, {0.5f, 0.5f, 0.5f}}};
  forEachTarget([&] {
    for (const Look& look : looks) {
      std::vector<std::uint8_t> out(in.size());
      fused::saturateAndTint(in.data(), out.data(), pixels, true, look.saturation, look.tint,
                             look.intensity);
      for (int i = 0; i < pixels; ++i) {
        std::uint8_t expected[4];
        saturateThenTint(&in[std::size_t(i) * 4], expected, look.saturation, look.tint,
                         look.intensity);
        for (int c = 0; c < 4; ++c) {
          ASSERT_EQ(int(out[std::size_t(i) * 4 + c]), int(expected[c]))
              << "pixel " << int(in[std::size_t(i) * 4]) << "," << int(in[std::size_t(i) * 4 + 1])
              << "," << int(in[std::size_t(i) * 4 + 2]) << " channel " << c << " saturation "
              << look.saturation << " intensity " << look.intensity;
        }
      }
    }
  });
}

TEST(FusedKernels, BlendAcrossMatchesTheIntegerSums) {
  // Columns of a zoom in (few source pixels per vector: one load), a shrink and a flip (spread
  // or backwards: gathers), each clamped at the row's ends.
  struct Walk {
    const char* name;
    double start, step;
  };
  const Walk walks[] = {{"zoom 1.5", -0.3, 1 / 1.5},
                        {"zoom 8", 10.2, 1 / 8.0},
                        {"shrink 0.4", -2.0, 2.5},
                        {"flip", 77.6, -1 / 1.3}};
  const int rowPixels = 97, pixels = 83;
  std::mt19937 random(3);
  std::vector<std::uint8_t> row(std::size_t(rowPixels) * 4);
  for (auto& byte : row) byte = static_cast<std::uint8_t>(random());
  forEachTarget([&] {
    for (const Walk& walk : walks) {
      std::vector<std::int32_t> left(pixels), right(pixels);
      std::vector<std::uint16_t> weights(std::size_t(pixels) * 4);
      for (int i = 0; i < pixels; ++i) {
        const double u = walk.start + walk.step * i;
        const auto whole = static_cast<std::int64_t>(std::floor(u));
        left[i] = int(std::clamp<std::int64_t>(whole, 0, rowPixels - 1));
        right[i] = int(std::clamp<std::int64_t>(whole + 1, 0, rowPixels - 1));
        const auto w = static_cast<std::uint16_t>((u - std::floor(u)) * 256);
        for (int c = 0; c < 4; ++c) weights[std::size_t(i) * 4 + c] = w;
      }
      std::vector<std::uint16_t> out(std::size_t(pixels) * 4);
      fused::blendAcross(row.data(), rowPixels, left.data(), right.data(), weights.data(),
                         out.data(), pixels);
      for (int i = 0; i < pixels; ++i) {
        for (int c = 0; c < 4; ++c) {
          const unsigned w = weights[std::size_t(i) * 4];
          const unsigned expected = row[std::size_t(left[i]) * 4 + c] * (256 - w) +
                                    row[std::size_t(right[i]) * 4 + c] * w;
          ASSERT_EQ(out[std::size_t(i) * 4 + c], expected)
              << walk.name << " pixel " << i << " channel " << c;
        }
      }
    }
  });
}

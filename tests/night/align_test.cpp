// The alignment finds a known move, whole and between pixels, through noise.

#include "night/align.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>

using namespace umbrix::night;

namespace {

// Value noise: random values on lattices of several spacings, smoothly interpolated and
// summed, defined anywhere (so a move between pixels is exact), with Gaussian noise of `sigma`.
double lattice(int i, int j, int octave) {
  std::uint64_t h = std::uint64_t(i) * 0x9E3779B97F4A7C15ull ^
                    std::uint64_t(j) * 0xC2B2AE3D27D4EB4Full ^
                    std::uint64_t(octave) * 0x165667B19E3779F9ull;
  h ^= h >> 29, h *= 0xBF58476D1CE4E5B9ull, h ^= h >> 32;
  return double(h >> 11) / double(1ull << 53);
}

double valueNoise(double u, double v) {
  double value = 0, amplitude = 0.5;
  int octave = 0;
  for (double spacing : {40.0, 20.0, 10.0, 5.0}) {
    const double x = u / spacing + 1000, y = v / spacing + 1000;
    const int i = int(std::floor(x)), j = int(std::floor(y));
    const double fx = x - i, fy = y - j;
    const double sx = fx * fx * (3 - 2 * fx), sy = fy * fy * (3 - 2 * fy);
    const double top =
        lattice(i, j, octave) + sx * (lattice(i + 1, j, octave) - lattice(i, j, octave));
    const double bottom = lattice(i, j + 1, octave) +
                          sx * (lattice(i + 1, j + 1, octave) - lattice(i, j + 1, octave));
    value += amplitude * (top + sy * (bottom - top));
    amplitude *= 0.6, ++octave;
  }
  return value;
}

Plane texture(int w, int h, double dx, double dy, double sigma, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0, float(sigma));
  Plane p;
  p.width = w, p.height = h;
  p.values.resize(std::size_t(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x)
      p.values[std::size_t(y) * w + x] = float(valueNoise(x + dx, y + dy)) + noise(rng);
  }
  return p;
}

}  // namespace

TEST(AlignTest, AKnownMoveIsFoundWholeAndBetweenPixels) {
  struct Case {
    double dx, dy;
    double tolerance;
  };
  // Whole moves land exactly; a move between pixels within a fifth of one; a large move needs the
  // coarse levels.
  for (const Case c : {Case{6, -4, 0.01}, Case{-2, 2, 0.01}, Case{25, 13, 0.01},
                       Case{2.5, -1.5, 0.2}, Case{-3.25, 0.5, 0.2}}) {
    SCOPED_TRACE(testing::Message() << c.dx << ", " << c.dy);
    const Pyramid ref = buildPyramid(texture(256, 192, 0, 0, 0.01, 1), 4);
    const Pyramid moved = buildPyramid(texture(256, 192, -c.dx, -c.dy, 0.01, 2), 4);
    // The frame at (x + dx, y + dy) shows the reference's (x, y): moved(x) = ref(x - d).
    const Alignment a = align(ref, moved, {});
    int good = 0, inner = 0;
    for (int ty = 1; ty + 1 < a.tilesY; ++ty) {
      for (int tx = 1; tx + 1 < a.tilesX; ++tx) {
        const TileShift& t = a.at(tx, ty);
        good += std::fabs(t.dx - c.dx) <= c.tolerance && std::fabs(t.dy - c.dy) <= c.tolerance;
        ++inner;
      }
    }
    EXPECT_GE(good, inner * 9 / 10);
  }
}

// Without sub-pixel placement a move between pixels is rounded to a whole one.
TEST(AlignTest, WithoutSubPixelTheMoveIsWhole) {
  const Pyramid ref = buildPyramid(texture(128, 128, 0, 0, 0.01, 1), 4);
  const Pyramid moved = buildPyramid(texture(128, 128, -2.4, 0, 0.01, 2), 4);
  AlignOptions options;
  options.subPixel = false;
  const Alignment a = align(ref, moved, options);
  EXPECT_FLOAT_EQ(a.at(1, 1).dx, 2.f);
  EXPECT_FLOAT_EQ(a.at(1, 1).dy, 0.f);
}

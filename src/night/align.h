#pragma once
// Alignment of a burst's frames against its reference: a coarse-to-fine search, tile by tile, on
// a pyramid of the frames' luminance. The coarsest level finds large moves cheaply, each finer
// one refines its guess by a pixel, and the finest may place a tile between pixels where the
// match says so clearly.

#include <vector>

namespace umbrix::night {

// A plane of floats.
struct Plane {
  int width = 0, height = 0;
  std::vector<float> values;
  float at(int x, int y) const { return values[std::size_t(y) * width + x]; }
  const float* row(int y) const { return values.data() + std::size_t(y) * width; }
  float* row(int y) { return values.data() + std::size_t(y) * width; }
};

// Level 0 is the frame's luminance; each next one is half as wide and high (2 x 2 means).
struct Pyramid {
  std::vector<Plane> levels;
};
Pyramid buildPyramid(Plane luma, int levels);

// How sharp a picture is: the mean squared difference of neighbouring pixels at its pyramid's
// level 1 (where the noise weighs less than the detail).
double sharpness(const Pyramid& pyramid);

struct TileShift {
  float dx = 0, dy = 0;  // the frame at (x + dx, y + dy) shows what the reference shows at (x, y)
  // The mean squared luminance difference left at the finest level's best match.
  float residual = 0;
  float referenceMean = 0;  // the reference tile's mean luminance
};

struct Alignment {
  int tileSize = 32;
  int tilesX = 0, tilesY = 0;
  std::vector<TileShift> tiles;  // row by row
  const TileShift& at(int tx, int ty) const { return tiles[std::size_t(ty) * tilesX + tx]; }
  // The median length of the tiles' moves, in pixels.
  double medianMove() const;
};

struct AlignOptions {
  int tileSize = 32;
  int coarseRadius = 4;  // the search's reach at the coarsest level, in its pixels
  bool subPixel = true;
  unsigned threads = 0;  // 0: UMBRIX_THREADS, else one per core
};

Alignment align(const Pyramid& reference, const Pyramid& frame, const AlignOptions& options);

}  // namespace umbrix::night

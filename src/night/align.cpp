#include "night/align.h"

#include <algorithm>
#include <cmath>

#include "night/night_kernels.h"
#include "night/parallel.h"

namespace umbrix::night {

Pyramid buildPyramid(Plane luma, int levels) {
  Pyramid p;
  p.levels.push_back(std::move(luma));
  while (int(p.levels.size()) < levels) {
    const Plane& fine = p.levels.back();
    if (fine.width < 32 || fine.height < 32) break;
    Plane coarse;
    coarse.width = fine.width / 2;
    coarse.height = fine.height / 2;
    coarse.values.resize(std::size_t(coarse.width) * coarse.height);
    for (int y = 0; y < coarse.height; ++y) {
      const float* a = fine.row(2 * y);
      const float* b = fine.row(2 * y + 1);
      float* o = coarse.row(y);
      for (int x = 0; x < coarse.width; ++x)
        o[x] = 0.25f * (a[2 * x] + a[2 * x + 1] + b[2 * x] + b[2 * x + 1]);
    }
    p.levels.push_back(std::move(coarse));
  }
  return p;
}

double sharpness(const Pyramid& pyramid) {
  const Plane& p = pyramid.levels[std::min<std::size_t>(1, pyramid.levels.size() - 1)];
  double sum = 0;
  for (int y = 0; y + 1 < p.height; ++y) {
    const float* a = p.row(y);
    const float* b = p.row(y + 1);
    sum += squaredDifference(a, a + 1, p.width - 1) + squaredDifference(a, b, p.width);
  }
  return sum / std::max(1.0, double(p.width) * p.height);
}

double Alignment::medianMove() const {
  if (tiles.empty()) return 0;
  std::vector<float> moves;
  moves.reserve(tiles.size());
  for (const auto& t : tiles) moves.push_back(std::hypot(t.dx, t.dy));
  std::nth_element(moves.begin(), moves.begin() + moves.size() / 2, moves.end());
  return moves[moves.size() / 2];
}

namespace {

// The mean squared difference between the reference's square [cx - h, cx + h) x [cy - h, cy + h)
// and the frame's moved by (dx, dy), over the part inside both; huge when nothing overlaps.
float matchError(const Plane& ref, const Plane& frame, int cx, int cy, int h, int dx, int dy) {
  const int x0 = std::max({cx - h, 0, -dx}), x1 = std::min({cx + h, ref.width, frame.width - dx});
  const int y0 = std::max({cy - h, 0, -dy}), y1 = std::min({cy + h, ref.height, frame.height - dy});
  if (x1 - x0 < h || y1 - y0 < h) return 1e30f;  // less than a quarter of the square
  double sum = 0;
  for (int y = y0; y < y1; ++y)
    sum += squaredDifference(ref.row(y) + x0, frame.row(y + dy) + x0 + dx, x1 - x0);
  return float(sum / (double(x1 - x0) * (y1 - y0)));
}

// Where the least of three errors lies between -1 and 1, by the parabola through them; 0 when
// they do not curve upwards or when placing it there would lower the error by less than
// `worthIt`: in a flat or noisy tile the vertex is noise, and resampling only blurs.
float vertex(float minus, float centre, float plus, float worthIt) {
  const float curve = minus - 2 * centre + plus;
  if (!(curve > 0)) return 0;
  const float gain = (minus - plus) * (minus - plus) / (8 * curve);
  if (gain < worthIt) return 0;
  return std::clamp(0.5f * (minus - plus) / curve, -0.5f, 0.5f);
}

}  // namespace

Alignment align(const Pyramid& reference, const Pyramid& frame, const AlignOptions& options) {
  Alignment result;
  const Plane& base = reference.levels.front();
  result.tileSize = options.tileSize;
  result.tilesX = (base.width + options.tileSize - 1) / options.tileSize;
  result.tilesY = (base.height + options.tileSize - 1) / options.tileSize;
  result.tiles.resize(std::size_t(result.tilesX) * result.tilesY);
  const int levels = int(std::min(reference.levels.size(), frame.levels.size()));
  inBands(result.tilesY, options.threads, [&](int first, int last) {
    for (int ty = first; ty < last; ++ty) {
      for (int tx = 0; tx < result.tilesX; ++tx) {
        const int cx0 = std::min(base.width, tx * options.tileSize + options.tileSize / 2);
        const int cy0 = std::min(base.height, ty * options.tileSize + options.tileSize / 2);
        int dx = 0, dy = 0, finestDx = 0, finestDy = 0;
        float best = 0;
        float errors[9];  // the finest level's 3 x 3 search, by its offset from its centre
        std::fill_n(errors, 9, -1.f);
        for (int level = levels - 1; level >= 0; --level) {
          const Plane& r = reference.levels[std::size_t(level)];
          const Plane& f = frame.levels[std::size_t(level)];
          const int cx = cx0 >> level, cy = cy0 >> level;
          // At least 8 x 8 pixels to match, the tile's own size at the finest level.
          const int h = std::max(4, (options.tileSize / 2) >> level);
          const int radius = level == levels - 1 ? options.coarseRadius : 1;
          best = 1e30f;
          int bx = dx, by = dy;
          for (int sy = dy - radius; sy <= dy + radius; ++sy) {
            for (int sx = dx - radius; sx <= dx + radius; ++sx) {
              const float e = matchError(r, f, cx, cy, h, sx, sy);
              if (level == 0 && radius == 1) errors[(sy - dy + 1) * 3 + (sx - dx + 1)] = e;
              // Ties go to the smaller move: a flat tile stays where it is.
              if (e < best ||
                  (e == best && std::abs(sx) + std::abs(sy) < std::abs(bx) + std::abs(by))) {
                best = e, bx = sx, by = sy;
              }
            }
          }
          if (level == 0) finestDx = dx, finestDy = dy;
          dx = bx, dy = by;
          if (level > 0) dx *= 2, dy *= 2;
        }
        TileShift& t = result.tiles[std::size_t(ty) * result.tilesX + tx];
        t.dx = float(dx), t.dy = float(dy);
        t.residual = best;
        const Plane& r = reference.levels.front();
        const int h = options.tileSize / 2;
        const int cx = cx0, cy = cy0;
        if (options.subPixel && best < 1e29f) {
          // Between pixels only where it pays: a clear curve whose vertex lowers the error by
          // more than a small share of what is left.
          const float worthIt = 0.005f * best;
          // The neighbours' errors, from the search where it covered them.
          const auto errorAt = [&](int sx, int sy) {
            const int i = sx - finestDx + 1, j = sy - finestDy + 1;
            if (i >= 0 && i < 3 && j >= 0 && j < 3 && errors[j * 3 + i] >= 0)
              return errors[j * 3 + i];
            return matchError(r, frame.levels.front(), cx, cy, h, sx, sy);
          };
          const float fx = vertex(errorAt(dx - 1, dy), best, errorAt(dx + 1, dy), worthIt);
          const float fy = vertex(errorAt(dx, dy - 1), best, errorAt(dx, dy + 1), worthIt);
          if (std::fabs(fx) >= 0.125f) t.dx += fx;
          if (std::fabs(fy) >= 0.125f) t.dy += fy;
        }
        double sum = 0;
        int n = 0;
        for (int y = std::max(0, cy - h); y < std::min(r.height, cy + h); ++y) {
          for (int x = std::max(0, cx - h); x < std::min(r.width, cx + h); ++x)
            sum += r.at(x, y), ++n;
        }
        t.referenceMean = n ? float(sum / n) : 0.f;
      }
    }
  });
  return result;
}

}  // namespace umbrix::night

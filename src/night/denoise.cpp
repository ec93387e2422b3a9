/*
 * Smooths a merged image and turns it into an 8-bit frame. boxMean finds window means with running
 * sums, first along rows and then down columns. wienerPlane uses it to get each plane's mean and
 * mean of squares, then hands them to the wiener kernel with a noise variance set per block from
 * the noise model and the block's weight. denoise rewrites r, g, b in place as a luminance and two
 * differences, filters each one, and converts back, so the planes hold r, g, b again on return.
 * encodeFrame maps linear values through a sampled encode curve into BGRA or bi-planar 4:2:0
 * bytes.
 */
#include "night/denoise.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "night/night_kernels.h"
#include "night/parallel.h"

namespace umbrix::night {

namespace {

// The mean over a (2r + 1) square window of each value of `in` (cut at the edges), into `out`.
void boxMean(const Plane& in, int r, Plane& out, unsigned threads) {
  const int w = in.width, h = in.height;
  Plane across;
  across.width = w, across.height = h;
  across.values.resize(in.values.size());
  inBands(h, threads, [&](int first, int last) {
    for (int y = first; y < last; ++y) {
      const float* s = in.row(y);
      float* o = across.row(y);
      // Each row's window sum slides: hi advances to x + r and lo to x - r, so every value is
      // added and removed once and a row costs O(w) whatever r is. Dividing by hi - lo + 1 counts
      // only the values inside the image; for example, r = 2 at x = 0 averages 3 values.
      double sum = 0;
      int lo = 0, hi = -1;
      for (int x = 0; x < w; ++x) {
        while (hi < std::min(w - 1, x + r)) sum += s[++hi];
        while (lo < x - r) sum -= s[lo++];
        o[x] = float(sum / (hi - lo + 1));
      }
    }
  });
  out.width = w, out.height = h;
  out.values.resize(in.values.size());
  inBands(h, threads, [&](int first, int last) {
    std::vector<float> sums(std::size_t(w), 0.f);
    // Each band rebuilds its column sums from rows first - r .. first + r, clipped to the image,
    // so bands share no state. After that, each row adds the row entering at y + r and removes the
    // one leaving at y - r - 1.
    const int lo0 = std::max(0, first - r), hi0 = std::min(h - 1, first + r);
    for (int j = lo0; j <= hi0; ++j) accumulate(across.row(j), 1.f, w, sums.data());
    for (int y = first; y < last; ++y) {
      if (y > first) {
        if (y + r < h) accumulate(across.row(y + r), 1.f, w, sums.data());
        if (y - r - 1 >= 0) accumulate(across.row(y - r - 1), -1.f, w, sums.data());
      }
      // The divisor counts the rows really inside the window. The horizontal pass already divided
      // by the columns, so the product is the mean over the clipped square.
      const float scale = 1.f / float(std::min(h - 1, y + r) - std::max(0, y - r) + 1);
      float* o = out.row(y);
      for (int x = 0; x < w; ++x) o[x] = sums[std::size_t(x)] * scale;
    }
  });
}

// The Wiener filter over one plane (window radius `radius`) whose noise variance, for a block
// of weight W, is share * variance(light) / W, the light read from `light`'s window mean (the
// plane's own when null).
void wienerPlane(Plane& plane, int radius, double share, const Plane* light,
                 const MergedImage& image, const DenoiseOptions& options) {
  Plane mean, squares, meanSquares, level;
  boxMean(plane, radius, mean, options.threads);
  squares.width = plane.width, squares.height = plane.height;
  squares.values.resize(plane.values.size());
  inBands(plane.height, options.threads, [&](int first, int last) {
    for (std::size_t i = std::size_t(first) * plane.width; i < std::size_t(last) * plane.width; ++i)
      squares.values[i] = plane.values[i] * plane.values[i];
  });
  boxMean(squares, radius, meanSquares, options.threads);
  // The squares are released as soon as their window means exist, since only the means are read
  // below.
  squares = Plane{};
  if (light) boxMean(*light, radius, level, options.threads);
  const double f = image.noise.fullScaleElectrons,
               read2 = image.noise.readNoiseElectrons * image.noise.readNoiseElectrons;
  inBands(plane.height, options.threads, [&](int first, int last) {
    for (int y = first; y < last; ++y) {
      // Blocks along a row can differ in weight, so the filter runs one block's span at a time
      // with that block's coefficients. n shortens the last span at the right edge.
      for (int x0 = 0; x0 < plane.width; x0 += image.blockSize) {
        const int n = std::min(image.blockSize, plane.width - x0);
        // k scales one frame's noise variance: a block merged from fewer frames (a smaller weight)
        // gets more noise. For example, weight 4, share 0.375 and strength 1 give k = 0.09375.
        const double k = share * options.strength / image.weightAt(x0, y);
        // variance(v) = (v * F + read^2) / F^2
        const float a = float(k * read2 / (f * f)), b = float(k / f);
        wiener(plane.row(y) + x0, mean.row(y) + x0, meanSquares.row(y) + x0,
               light ? level.row(y) + x0 : nullptr, a, b, n, plane.row(y) + x0);
      }
    }
  });
}

}  // namespace

void denoise(MergedImage& image, const DenoiseOptions& options) {
  // Luminance y = (r + 2g + b) / 4 and the differences r - g, b - g, in place of r, g, b.
  const auto rows = [&](int first, int last) {
    return std::pair{std::size_t(first) * image.width, std::size_t(last) * image.width};
  };
  inBands(image.height, options.threads, [&](int first, int last) {
    const auto [begin, end] = rows(first, last);
    for (std::size_t i = begin; i < end; ++i) {
      const float r = image.r.values[i], g = image.g.values[i], b = image.b.values[i];
      image.g.values[i] = 0.25f * (r + 2 * g + b);
      image.r.values[i] = r - g;
      image.b.values[i] = b - g;
    }
  });
  // 0.375 is the variance of (r + 2g + b) / 4 relative to one channel's: (1 + 4 + 1) / 16, for
  // channels with equal, independent noise.
  wienerPlane(image.g, options.lumaRadius, 0.375, nullptr, image, options);
  // A difference's noise is two channels' at the luminance's level (its own mean is near zero
  // and says nothing of the light).
  for (Plane* c : {&image.r, &image.b})
    wienerPlane(*c, options.chromaRadius, 2.0, &image.g, image, options);
  // This inverts the transform, since y = g + (dr + db) / 4. For example, r 0.5, g 0.3, b 0.1 give
  // y 0.3, dr 0.2, db -0.2, and back g = 0.3 - 0 = 0.3.
  inBands(image.height, options.threads, [&](int first, int last) {
    const auto [begin, end] = rows(first, last);
    for (std::size_t i = begin; i < end; ++i) {
      const float y = image.g.values[i], dr = image.r.values[i], db = image.b.values[i];
      const float g = y - 0.25f * (dr + db);
      image.r.values[i] = dr + g;
      image.g.values[i] = g;
      image.b.values[i] = db + g;
    }
  });
}

platform::MediaPixelBufferPtr encodeFrame(const MergedImage& image,
                                          platform::PixelFormatType format, float gain,
                                          unsigned threads) {
  using platform::PixelFormatType;
  auto out = platform::MediaPixelBuffer::make(image.width, image.height, format);
  // Returns nullptr when the buffer cannot be made or the format is LinearRGB16. Every other
  // format that is not BGRA32 is written as bi-planar 4:2:0 below.
  if (!out || format == PixelFormatType::LinearRGB16) return nullptr;
  constexpr int kSteps = 4096;
  // The encode curve, times 255, is sampled at 4097 points once per process as a function-local
  // static. encode then interpolates linearly between neighbouring samples.
  static const std::array<float, kSteps + 1> curve = [] {
    std::array<float, kSteps + 1> t{};
    for (int i = 0; i <= kSteps; ++i)
      t[std::size_t(i)] = float(platform::NoiseModel::encode(double(i) / kSteps) * 255);
    return t;
  }();
  const auto encode = [&](float v) {
    const float i = std::clamp(v * gain, 0.f, 1.f) * kSteps;
    // lo is capped at kSteps - 1 so that a value of 1 uses the last segment with fraction 1. For
    // example, gain 2 and v 0.3 give i = 2457.6, lo 2457 and fraction 0.6.
    const int lo = std::min(kSteps - 1, int(i));
    return curve[std::size_t(lo)] +
           (i - float(lo)) * (curve[std::size_t(lo) + 1] - curve[std::size_t(lo)]);
  };
  // Adding 0.5 before truncation rounds to the nearest byte.
  const auto byte = [](float v) { return std::uint8_t(std::clamp(v + 0.5f, 0.f, 255.f)); };
  if (format == PixelFormatType::BGRA32) {
    inBands(image.height, threads, [&](int first, int last) {
      for (int y = first; y < last; ++y) {
        std::uint8_t* o = out->baseAddress() + std::size_t(y) * out->bytesPerRow();
        for (int x = 0; x < image.width; ++x) {
          o[4 * x] = byte(encode(image.b.row(y)[x]));
          o[4 * x + 1] = byte(encode(image.g.row(y)[x]));
          o[4 * x + 2] = byte(encode(image.r.row(y)[x]));
          o[4 * x + 3] = 255;
        }
      }
    });
  } else {
    const bool full = format == PixelFormatType::BiPlanar420FullRange;
    // Full range writes Y and chroma unscaled. Video range maps Y to 16 + 219/255 of its value and
    // scales chroma by 224/255 around 128.
    const float ys = full ? 1.f : 219.f / 255, yo = full ? 0.f : 16.f,
                cs = full ? 1.f : 224.f / 255;
    const int cw = out->widthOfPlane(1), ch = out->heightOfPlane(1);
    // Work is split by chroma row, and each chroma row's two luma rows are written in the same
    // pass, so no two bands write the same bytes. n counts the pixels of the 2x2 block inside the
    // image, so odd edges average fewer samples.
    inBands(ch, threads, [&](int first, int last) {
      for (int cy = first; cy < last; ++cy) {
        std::uint8_t* c = out->baseAddressOfPlane(1) + std::size_t(cy) * out->bytesPerRowOfPlane(1);
        for (int cx = 0; cx < cw; ++cx) {
          float cb = 0, cr = 0;
          int n = 0;
          for (int dy = 0; dy < 2; ++dy) {
            const int y = 2 * cy + dy;
            if (y >= image.height) continue;
            std::uint8_t* l =
                out->baseAddressOfPlane(0) + std::size_t(y) * out->bytesPerRowOfPlane(0);
            for (int dx = 0; dx < 2; ++dx) {
              const int x = 2 * cx + dx;
              if (x >= image.width) continue;
              const float r = encode(image.r.row(y)[x]), g = encode(image.g.row(y)[x]),
                          b = encode(image.b.row(y)[x]);
              const float Y = 0.299f * r + 0.587f * g + 0.114f * b;
              l[x] = byte(yo + ys * Y);
              // 1.772 = 2 * (1 - 0.114) and 1.402 = 2 * (1 - 0.299) scale B - Y and R - Y into the
              // BT.601 Cb and Cr ranges.
              cb += (b - Y) / 1.772f, cr += (r - Y) / 1.402f;
              ++n;
            }
          }
          c[2 * cx] = byte(128 + cs * cb / float(n));
          c[2 * cx + 1] = byte(128 + cs * cr / float(n));
        }
      }
    });
    out->attachments()[platform::kYCbCrMatrixKey] = platform::kYCbCrMatrixITU_R_601_4;
  }
  return out;
}

}  // namespace umbrix::night

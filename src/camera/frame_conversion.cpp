#include "camera/frame_conversion.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "camera/frame_conversion.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace umbrix::camera {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void ConvertRowNV12(const ConversionCoefficients& c, const std::uint8_t* luma,
                    const std::uint8_t* chroma, int width, std::uint32_t* out) {
  int x = 0;
#if HWY_TARGET != HWY_SCALAR  // chroma pairs need two lanes
  {
    const hn::ScalableTag<std::int32_t> d;
    const hn::RebindToUnsigned<decltype(d)> du;
    const hn::Rebind<std::uint8_t, decltype(d)> d8;
    const int lanes = static_cast<int>(hn::Lanes(d));
    const auto offset = hn::Set(d, c.lumaOffset);
    const auto kLuma = hn::Set(d, c.luma);
    const auto kRCr = hn::Set(d, c.rCr), kGCb = hn::Set(d, c.gCb), kGCr = hn::Set(d, c.gCr);
    const auto kBCb = hn::Set(d, c.bCb);
    const auto centre = hn::Set(d, 255), half = hn::Set(d, 32768);
    const auto zero = hn::Zero(d), top = hn::Set(d, 255);
    const auto alpha = hn::Set(du, 0xFF000000u);
    for (; x + lanes <= width; x += lanes) {
      const auto y = hn::Sub(hn::PromoteTo(d, hn::LoadU(d8, luma + x)), offset);
      // Cb, Cr, Cb, Cr ... of lanes / 2 pixel pairs, each spread over its two pixels.
      const auto pairs = hn::PromoteTo(d, hn::LoadU(d8, chroma + x));
      const auto cb = hn::Sub(hn::Add(hn::DupEven(pairs), hn::DupEven(pairs)), centre);
      const auto cr = hn::Sub(hn::Add(hn::DupOdd(pairs), hn::DupOdd(pairs)), centre);
      const auto base = hn::Add(hn::Mul(y, kLuma), half);
      auto r = hn::ShiftRight<16>(hn::Add(base, hn::Mul(cr, kRCr)));
      auto g = hn::ShiftRight<16>(hn::Add(base, hn::Add(hn::Mul(cb, kGCb), hn::Mul(cr, kGCr))));
      auto b = hn::ShiftRight<16>(hn::Add(base, hn::Mul(cb, kBCb)));
      r = hn::Min(hn::Max(r, zero), top);
      g = hn::Min(hn::Max(g, zero), top);
      b = hn::Min(hn::Max(b, zero), top);
      const auto rgb = hn::Or(r, hn::Or(hn::ShiftLeft<8>(g), hn::ShiftLeft<16>(b)));
      hn::StoreU(hn::Or(hn::BitCast(du, rgb), alpha), du, out + x);
    }
  }
#endif
  for (; x < width; ++x) {
    out[x] = convertPixel(c, luma[x], chroma[(x >> 1) * 2], chroma[(x >> 1) * 2 + 1]);
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace umbrix::camera
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/base/dispatch.h"

namespace umbrix {

const VizelColorMatrix kVizelColorConversion601 = {1.164f, 1.164f, 1.164f,  0.0f, -0.392f,
                                                   2.017f, 1.596f, -0.813f, 0.0f};
const VizelColorMatrix kVizelColorConversion601FullRange = {1.0f,   1.0f, 1.0f,    0.0f, -0.343f,
                                                            1.765f, 1.4f, -0.711f, 0.0f};
const VizelColorMatrix kVizelColorConversion709 = {1.164f, 1.164f, 1.164f,  0.0f, -0.213f,
                                                   2.112f, 1.793f, -0.533f, 0.0f};

namespace camera {

HWY_EXPORT(ConvertRowNV12);

ConversionCoefficients conversionCoefficients(const VizelColorMatrix& m, bool fullRange) {
  ConversionCoefficients c;
  c.luma = std::int32_t(std::lround(m[0] * 65536.0));
  c.lumaOffset = fullRange ? 0 : 16;
  c.rCr = std::int32_t(std::lround(m[6] * 32768.0));
  c.gCb = std::int32_t(std::lround(m[4] * 32768.0));
  c.gCr = std::int32_t(std::lround(m[7] * 32768.0));
  c.bCb = std::int32_t(std::lround(m[5] * 32768.0));
  return c;
}

std::uint32_t convertPixel(const ConversionCoefficients& c, int y, int cb, int cr) {
  const std::int32_t base = c.luma * (y - c.lumaOffset) + 32768;
  const std::int32_t cbc = 2 * cb - 255, crc = 2 * cr - 255;
  auto channel = [](std::int32_t v) {
    v >>= 16;
    return std::uint32_t(v < 0 ? 0 : (v > 255 ? 255 : v));
  };
  return channel(base + c.rCr * crc) | channel(base + c.gCb * cbc + c.gCr * crc) << 8 |
         channel(base + c.bCb * cbc) << 16 | 0xFF000000u;
}

void convertRowNV12(const ConversionCoefficients& c, const std::uint8_t* luma,
                    const std::uint8_t* chroma, int width, std::uint32_t* out) {
  HWY_DYNAMIC_DISPATCH(ConvertRowNV12)(c, luma, chroma, width, out);
}

}  // namespace camera

namespace {

using umbrix::camera::ConversionCoefficients;

// Which source pixel each output pixel takes, from the rotation's texture coordinates
// (bottom-left, bottom-right, top-left, top-right, with storage row 0 at the bottom of the
// quad), so the camera frame turns exactly as a drawn quad would. Every rotation keeps the
// axes apart: either a source row becomes an output row (rows/columns below index output rows
// and columns) or it becomes an output column (a quarter turn: `rows` indexes output columns,
// `columns` output rows).
struct SourceMap {
  bool quarterTurn = false;
  std::vector<int> rows, columns;
};

SourceMap sourceMap(VizelRotationMode rotation, int srcW, int srcH, int outW, int outH) {
  const float* t = VizelFilterTextureCoordinates(rotation);
  // texture coordinate at normalised output position (u, v), affine for every mode
  auto coord = [&](double u, double v, int axis) {
    const double bl = t[axis], br = t[2 + axis], tl = t[4 + axis];
    return bl + u * (br - bl) + v * (tl - bl);
  };
  const double su = 1.0 / outW, sv = 1.0 / outH;
  // Centre of output pixel (0, 0) in source pixels (whose centres lie at +0.5, so the floor is
  // the nearest pixel) and the change per output pixel.
  const double u0 = 0.5 * su, v0 = 0.5 * sv;
  const double x0 = coord(u0, v0, 0) * srcW;
  const double xdx = (coord(u0 + su, v0, 0) - coord(u0, v0, 0)) * srcW;
  const double xdy = (coord(u0, v0 + sv, 0) - coord(u0, v0, 0)) * srcW;
  const double y0 = coord(u0, v0, 1) * srcH;
  const double ydx = (coord(u0 + su, v0, 1) - coord(u0, v0, 1)) * srcH;
  const double ydy = (coord(u0, v0 + sv, 1) - coord(u0, v0, 1)) * srcH;
  auto index = [](double s, int size) { return std::clamp(int(std::floor(s)), 0, size - 1); };
  SourceMap m;
  m.quarterTurn = xdx == 0 && ydy == 0;
  m.rows.resize(m.quarterTurn ? outW : outH);
  m.columns.resize(m.quarterTurn ? outH : outW);
  if (m.quarterTurn) {
    for (int ox = 0; ox < outW; ++ox) m.rows[ox] = index(y0 + ydx * ox, srcH);
    for (int oy = 0; oy < outH; ++oy) m.columns[oy] = index(x0 + xdy * oy, srcW);
  } else {
    for (int oy = 0; oy < outH; ++oy) m.rows[oy] = index(y0 + ydy * oy, srcH);
    for (int ox = 0; ox < outW; ++ox) m.columns[ox] = index(x0 + xdx * ox, srcW);
  }
  return m;
}

struct Job {
  const platform::MediaPixelBuffer* src;
  ConversionCoefficients coefficients;
  const SourceMap* map;
  int outW, outH;
  std::uint8_t* dst;
  std::size_t dstBpr;
  bool identityColumns;  // output row = converted source row
};

// One source row as RGBA pixels.
void convertSourceRow(const Job& job, int row, std::uint32_t* out) {
  const platform::MediaPixelBuffer& src = *job.src;
  const std::uint8_t* luma =
      src.baseAddressOfPlane(0) + std::size_t(row) * src.bytesPerRowOfPlane(0);
  if (src.isPlanar()) {
    const std::uint8_t* chroma =
        src.baseAddressOfPlane(1) + std::size_t(row >> 1) * src.bytesPerRowOfPlane(1);
    umbrix::camera::convertRowNV12(job.coefficients, luma, chroma, src.width(), out);
    return;
  }
  for (int x = 0; x < src.width(); ++x) {  // BGRA
    const std::uint8_t* p = luma + 4 * x;
    out[x] =
        std::uint32_t(p[2]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[0]) << 16 | 0xFF000000u;
  }
}

std::vector<std::uint32_t>& scratch(std::size_t pixels) {
  thread_local std::vector<std::uint32_t> buffer;
  if (buffer.size() < pixels) buffer.resize(pixels);
  return buffer;
}

// Output rows [begin, end) when rows stay rows.
void convertRows(const Job& job, int begin, int end) {
  const int srcW = job.src->width();
  std::uint32_t* row = job.identityColumns ? nullptr : scratch(std::size_t(srcW)).data();
  int converted = -1;
  for (int oy = begin; oy < end; ++oy) {
    std::uint8_t* out = job.dst + std::size_t(oy) * job.dstBpr;
    const int sourceRow = job.map->rows[oy];
    if (job.identityColumns) {
      if (reinterpret_cast<std::uintptr_t>(out) % alignof(std::uint32_t) == 0) {
        convertSourceRow(job, sourceRow, reinterpret_cast<std::uint32_t*>(out));
      } else {
        std::uint32_t* tmp = scratch(std::size_t(srcW)).data();
        convertSourceRow(job, sourceRow, tmp);
        std::memcpy(out, tmp, std::size_t(srcW) * 4);
      }
      continue;
    }
    if (sourceRow != converted) {
      convertSourceRow(job, sourceRow, row);
      converted = sourceRow;
    }
    const int* columns = job.map->columns.data();
    for (int ox = 0; ox < job.outW; ++ox) std::memcpy(out + 4 * ox, &row[columns[ox]], 4);
  }
}

// A quarter turn: output columns [begin, end), a band of converted source rows at a time, so
// each output row gets a run of pixels and every source row is read once in order.
constexpr int kBand = 16;

void convertColumns(const Job& job, int begin, int end) {
  const int srcW = job.src->width();
  std::uint32_t* band = scratch(std::size_t(srcW) * kBand).data();
  const int* columns = job.map->columns.data();
  for (int c0 = begin; c0 < end; c0 += kBand) {
    const int n = std::min(kBand, end - c0);
    for (int k = 0; k < n; ++k) {
      convertSourceRow(job, job.map->rows[c0 + k], band + std::size_t(k) * srcW);
    }
    for (int oy = 0; oy < job.outH; ++oy) {
      std::uint8_t* out = job.dst + std::size_t(oy) * job.dstBpr + std::size_t(c0) * 4;
      const std::uint32_t* from = band + columns[oy];
      std::uint32_t run[kBand];
      for (int k = 0; k < n; ++k) run[k] = from[std::size_t(k) * srcW];
      std::memcpy(out, run, std::size_t(n) * 4);
    }
  }
}

void convertRange(const Job& job, int begin, int end) {
  if (job.map->quarterTurn) {
    convertColumns(job, begin, end);
  } else {
    convertRows(job, begin, end);
  }
}

}  // namespace

void VizelConvertToRGBA(const platform::MediaPixelBuffer& source, const VizelColorMatrix& matrix,
                        bool fullRange, VizelRotationMode rotation, int outWidth, int outHeight,
                        std::uint8_t* destination, std::size_t destinationBytesPerRow) {
  if (outWidth <= 0 || outHeight <= 0 || !destination || source.width() <= 0 ||
      source.height() <= 0) {
    return;
  }
  const SourceMap map = sourceMap(rotation, source.width(), source.height(), outWidth, outHeight);
  Job job{&source,
          umbrix::camera::conversionCoefficients(matrix, fullRange),
          &map,
          outWidth,
          outHeight,
          destination,
          destinationBytesPerRow,
          false};
  if (!map.quarterTurn && outWidth == source.width()) {
    job.identityColumns = true;
    for (int ox = 0; ox < outWidth && job.identityColumns; ++ox) {
      job.identityColumns = map.columns[ox] == ox;
    }
  }
  const int units = map.quarterTurn ? outWidth : outHeight;
  if (std::size_t(outWidth) * outHeight < 200000) {
    convertRange(job, 0, units);
    return;
  }
  // Half on the shared concurrent queue, half here; quarter turns split at a whole band.
  const int split = map.quarterTurn ? (units / 2 + kBand - 1) / kBand * kBand : units / 2;
  // Shared with the helper: it may still be inside signal() when wait() here has returned.
  auto done = std::make_shared<platform::Semaphore>();
  platform::DispatchQueue::concurrent().async([&, done] {
    convertRange(job, split, units);
    done->signal();
  });
  convertRange(job, 0, split);
  done->wait();
}

}  // namespace umbrix

#endif  // HWY_ONCE

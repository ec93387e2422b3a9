#include "denoise/temporal_denoiser_kernels.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "denoise/temporal_denoiser_kernels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cstdlib>

#ifndef UMBRIX_DENOISE_KERNELS_SHARED
#define UMBRIX_DENOISE_KERNELS_SHARED
namespace umbrix::denoise::detail {

// Where the vectors of a row run: every sample in [first, end) reads only in-range values.
struct Span {
  int first = 0;
  int end = 0;
};
inline Span vectorSpan(const RowArgs& a, int lanes) {
  const int reach = 2 * a.step;
  const int first = std::max(reach, a.estimateFirst + reach);
  const int last = std::min(a.count - reach, a.estimateEnd - reach);
  const int vectors = last > first ? (last - first) / lanes : 0;
  return {first, first + vectors * lanes};
}

// The nearest index in [lo, hi) of the same channel as j (channels alternate by `step`).
inline int clampSame(int j, int lo, int hi, int step) {
  const int channel = ((j % step) + step) % step;
  if (j < lo) return lo + (((channel - lo) % step) + step) % step;
  if (j >= hi) return hi - 1 - ((((hi - 1) - channel) % step) + step) % step;
  return j;
}

inline int brightnessAt(const RowArgs& a, int index) {
  return a.brightness[std::clamp(index, 0, a.brightnessCount - 1)];
}

}  // namespace umbrix::denoise::detail
#endif

HWY_BEFORE_NAMESPACE();
namespace umbrix::denoise {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using D16 = hn::ScalableTag<std::int16_t>;
using D8 = hn::Rebind<std::uint8_t, D16>;

int Lanes() {
  return int(hn::Lanes(D16()));
}

std::size_t BlendRow(const RowArgs& a) {
  const D16 d;
  const D8 d8;
  const int lanes = int(hn::Lanes(d));
  const detail::Span span = detail::vectorSpan(a, lanes);
  const int s = a.step;
  const auto zero = hn::Zero(d), half = hn::Set(d, 16384), floor = hn::Set(d, a.floor),
             rounding = hn::Set(d, 32);
  std::size_t moving = 0;
  for (int x = span.first; x < span.end; x += lanes) {
    const int code = detail::brightnessAt(a, x + lanes / 2);
    const BlendTable& t = *a.table;
    auto diff = [&](int o) {
      const auto in = hn::BitCast(d, hn::ShiftLeft<6>(hn::PromoteTo(hn::RebindToUnsigned<D16>(),
                                                                    hn::LoadU(d8, a.in + x + o))));
      return hn::Sub(in, hn::LoadU(d, a.estimate + x + o));
    };
    const auto d0 = diff(0);
    auto sum = hn::ShiftRight<2>(d0);
    sum = hn::Add(sum, hn::ShiftRight<2>(diff(-2 * s)));
    sum = hn::Add(sum, hn::ShiftRight<2>(diff(-s)));
    sum = hn::Add(sum, hn::ShiftRight<2>(diff(s)));
    sum = hn::Add(sum, hn::ShiftRight<2>(diff(2 * s)));
    auto ramp = [&](hn::Vec<D16> m, std::int16_t threshold, std::int16_t reach,
                    std::int16_t slope) {
      const auto over =
          hn::Min(hn::Max(hn::Sub(m, hn::Set(d, threshold)), zero), hn::Set(d, reach));
      return hn::Mul(over, hn::Set(d, slope));
    };
    const auto k = hn::Max(
        floor,
        hn::Max(ramp(hn::Abs(sum), t.boxThreshold[code], t.boxSpan[code], t.boxSlope[code]),
                ramp(hn::Abs(d0), t.pixelThreshold[code], t.pixelSpan[code], t.pixelSlope[code])));
    moving += hn::CountTrue(d, hn::Gt(k, half));
    const auto estimate = hn::Add(hn::LoadU(d, a.estimate + x), hn::MulFixedPoint15(d0, k));
    hn::StoreU(estimate, d, a.estimateOut + x);
    hn::StoreU(hn::DemoteTo(d8, hn::ShiftRight<6>(hn::Add(estimate, rounding))), d8, a.out + x);
  }
  return moving;
}

void RestartRow(const std::uint8_t* in, int count, std::int16_t* estimate) {
  const D16 d;
  const D8 d8;
  const int lanes = int(hn::Lanes(d));
  int x = 0;
  for (; x + lanes <= count; x += lanes) {
    hn::StoreU(hn::BitCast(d, hn::ShiftLeft<6>(hn::PromoteTo(hn::RebindToUnsigned<D16>(),
                                                             hn::LoadU(d8, in + x)))),
               d, estimate + x);
  }
  for (; x < count; ++x) estimate[x] = std::int16_t(in[x] << 6);
}

std::uint64_t Sad(const std::uint8_t* a, const std::uint8_t* b, int count) {
  const hn::ScalableTag<std::uint8_t> d;
  const hn::Repartition<std::uint64_t, decltype(d)> d64;
  const int lanes = int(hn::Lanes(d));
  auto total = hn::Zero(d64);
  int x = 0;
  for (; x + lanes <= count; x += lanes) {
    const auto va = hn::LoadU(d, a + x), vb = hn::LoadU(d, b + x);
    total = hn::Add(total, hn::SumsOf8(hn::Sub(hn::Max(va, vb), hn::Min(va, vb))));
  }
  std::uint64_t sum = hn::GetLane(hn::SumOfLanes(d64, total));
  for (; x < count; ++x) sum += std::uint64_t(std::abs(int(a[x]) - int(b[x])));
  return sum;
}

}  // namespace HWY_NAMESPACE
}  // namespace umbrix::denoise
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace umbrix::denoise {

HWY_EXPORT(Lanes);
HWY_EXPORT(BlendRow);
HWY_EXPORT(RestartRow);
HWY_EXPORT(Sad);

namespace {

// One sample of a row, `code` picking its thresholds.
bool blendSample(const RowArgs& a, int j, int code) {
  const int s = a.step;
  auto diff = [&](int o) {
    const int i = detail::clampSame(j + o, 0, a.count, s);
    const int e = detail::clampSame(j + o, a.estimateFirst, a.estimateEnd, s);
    return (int(a.in[i]) << 6) - int(a.estimate[e]);
  };
  const int d0 = diff(0);
  const int sum =
      (d0 >> 2) + (diff(-2 * s) >> 2) + (diff(-s) >> 2) + (diff(s) >> 2) + (diff(2 * s) >> 2);
  const BlendTable& t = *a.table;
  auto ramp = [](int m, int threshold, int reach, int slope) {
    return std::min(std::max(m - threshold, 0), reach) * slope;
  };
  const int k = std::max<int>(
      a.floor,
      std::max(ramp(std::abs(sum), t.boxThreshold[code], t.boxSpan[code], t.boxSlope[code]),
               ramp(std::abs(d0), t.pixelThreshold[code], t.pixelSpan[code], t.pixelSlope[code])));
  const int e0 = a.estimate[detail::clampSame(j, a.estimateFirst, a.estimateEnd, s)];
  const int estimate = e0 + ((2 * d0 * k + 32768) >> 16);
  a.estimateOut[j] = std::int16_t(estimate);
  a.out[j] = std::uint8_t(std::clamp((estimate + 32) >> 6, 0, 255));
  return k > 16384;
}

}  // namespace

int blendRowLanes() {
  return HWY_DYNAMIC_DISPATCH(Lanes)();
}

std::size_t blendRowPlain(const RowArgs& a, int lanes) {
  const detail::Span span = detail::vectorSpan(a, lanes);
  std::size_t moving = 0;
  for (int j = 0; j < a.count; ++j) {
    int code;
    if (j >= span.first && j < span.end) {
      code = detail::brightnessAt(a, span.first + (j - span.first) / lanes * lanes + lanes / 2);
    } else {
      code = detail::brightnessAt(a, j);
    }
    moving += blendSample(a, j, code);
  }
  return moving;
}

std::size_t blendRow(const RowArgs& a) {
  const int lanes = blendRowLanes();
  const detail::Span span = detail::vectorSpan(a, lanes);
  std::size_t moving = HWY_DYNAMIC_DISPATCH(BlendRow)(a);
  for (int j = 0; j < a.count; ++j) {
    if (j == span.first && span.end > span.first) j = span.end;
    if (j >= a.count) break;
    moving += blendSample(a, j, detail::brightnessAt(a, j));
  }
  return moving;
}

std::uint64_t sumOfAbsoluteDifferences(const std::uint8_t* a, const std::uint8_t* b, int count) {
  return HWY_DYNAMIC_DISPATCH(Sad)(a, b, count);
}

void restartRow(const std::uint8_t* in, int count, std::int16_t* estimate) {
  HWY_DYNAMIC_DISPATCH(RestartRow)(in, count, estimate);
}

}  // namespace umbrix::denoise
#endif

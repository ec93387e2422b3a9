/*
 * Row kernels of the temporal denoiser, written once with Highway and compiled for each vector
 * target, plus per-sample versions for the edges. blendRow() first fills the row's differences to
 * the estimate, using vectors over the readable part and single samples elsewhere. It then blends
 * the vector span with BlendRow and the samples outside it with blendSample. Both use the same Q6
 * estimates, Q15 weights and table ramps. Sad serves the shift search and RestartRow serves
 * restarts.
 */
#include "denoise/temporal_denoiser_kernels.h"

#undef HWY_TARGET_INCLUDE
// foreach_target re-includes this file once per target, so the shared helpers sit behind their own
// guard and the dispatch tables under HWY_ONCE are built only once.
#define HWY_TARGET_INCLUDE "denoise/temporal_denoiser_kernels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cstdlib>

#ifndef UMBRIX_DENOISE_KERNELS_SHARED
#define UMBRIX_DENOISE_KERNELS_SHARED
namespace umbrix::denoise::detail {

// Where the vectors of a row's blend run: every sample in [first, end) has all its neighbours'
// differences in the row.
struct Span {
  int first = 0;
  int end = 0;
};
inline Span vectorSpan(const RowArgs& a, int lanes) {
  const int reach = 2 * a.step;
  // The vectors keep 2 * step samples clear at each end for the box's outer neighbours: 1920 luma
  // samples with 8 lanes give [2, 1914).
  const int vectors = a.count > 2 * reach ? (a.count - 2 * reach) / lanes : 0;
  return {reach, reach + vectors * lanes};
}

// The nearest index in [lo, hi) of the same channel as j (channels alternate by `step`).
inline int clampSame(int j, int lo, int hi, int step) {
  // The channel of j, kept non-negative when j is negative. With step 2 and lo 2, j = 1 (Cr) maps
  // to 3; with hi 10, j = 12 (Cb) maps to 8.
  const int channel = ((j % step) + step) % step;
  if (j < lo) return lo + (((channel - lo) % step) + step) % step;
  if (j >= hi) return hi - 1 - ((((hi - 1) - channel) % step) + step) % step;
  return j;
}

inline int brightnessAt(const RowArgs& a, int index) {
  // Indexes past either end of the brightness row take its edge sample.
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

// The differences of the new row to the estimate, where the estimate may be read.
void Differences(const RowArgs& a) {
  const D16 d;
  const D8 d8;
  const int lanes = int(hn::Lanes(d));
  int x = a.estimateFirst;
  for (; x + lanes <= a.estimateEnd; x += lanes) {
    // Converts samples to Q6, code times 64, so 255 becomes 16320.
    const auto in = hn::BitCast(
        d, hn::ShiftLeft<6>(hn::PromoteTo(hn::RebindToUnsigned<D16>(), hn::LoadU(d8, a.in + x))));
    hn::StoreU(hn::Sub(in, hn::LoadU(d, a.estimate + x)), d, a.differences + x);
  }
}

std::size_t BlendRow(const RowArgs& a) {
  const D16 d;
  const D8 d8;
  const int lanes = int(hn::Lanes(d));
  const detail::Span span = detail::vectorSpan(a, lanes);
  const int s = a.step;
  const std::int16_t* diff = a.differences;
  const auto zero = hn::Zero(d), half = hn::Set(d, 16384), floor = hn::Set(d, a.floor),
             rounding = hn::Set(d, 32);
  std::size_t moving = 0;
  for (int x = span.first; x < span.end; x += lanes) {
    // One code per vector, taken from its middle sample, so a single table lookup serves every
    // lane.
    const int code = detail::brightnessAt(a, x + lanes / 2);
    const BlendTable& t = *a.table;
    const auto d0 = hn::LoadU(d, diff + x);
    // Each of the five same-channel differences, at offsets -2s to 2s, is shifted to Q4 before
    // adding.
    auto sum = hn::ShiftRight<2>(d0);
    sum = hn::Add(sum, hn::ShiftRight<2>(hn::LoadU(d, diff + x - 2 * s)));
    sum = hn::Add(sum, hn::ShiftRight<2>(hn::LoadU(d, diff + x - s)));
    sum = hn::Add(sum, hn::ShiftRight<2>(hn::LoadU(d, diff + x + s)));
    sum = hn::Add(sum, hn::ShiftRight<2>(hn::LoadU(d, diff + x + 2 * s)));
    auto ramp = [&](hn::Vec<D16> m, std::int16_t threshold, std::int16_t reach,
                    std::int16_t slope) {
      const auto over =
          hn::Min(hn::Max(hn::Sub(m, hn::Set(d, threshold)), zero), hn::Set(d, reach));
      return hn::Mul(over, hn::Set(d, slope));
    };
    // k is the new sample's weight in Q15: the floor where nothing moved, rising to full where
    // either measure shows motion.
    const auto k = hn::Max(
        floor,
        hn::Max(ramp(hn::Abs(sum), t.boxThreshold[code], t.boxSpan[code], t.boxSlope[code]),
                ramp(hn::Abs(d0), t.pixelThreshold[code], t.pixelSpan[code], t.pixelSlope[code])));
    // A lane counts as moving when the new sample weighs more than one half.
    moving += hn::CountTrue(d, hn::Gt(k, half));
    // The estimate is the new sample less the difference; it moves by the weighted difference.
    const auto in = hn::BitCast(
        d, hn::ShiftLeft<6>(hn::PromoteTo(hn::RebindToUnsigned<D16>(), hn::LoadU(d8, a.in + x))));
    // in - d0 is the old estimate, so it need not be loaded again. MulFixedPoint15 adds d0 * k /
    // 32768, rounded.
    const auto estimate = hn::Add(hn::Sub(in, d0), hn::MulFixedPoint15(d0, k));
    hn::StoreU(estimate, d, a.estimateOut + x);
    // Back to 8 bits, rounded to nearest and saturated at 0 and 255.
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
    // The unsigned absolute difference is max minus min, summed in groups of eight into 64-bit
    // lanes.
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

// Each export builds the per-target table that HWY_DYNAMIC_DISPATCH chooses from at run time.
HWY_EXPORT(Lanes);
HWY_EXPORT(BlendRow);
HWY_EXPORT(Differences);
HWY_EXPORT(RestartRow);
HWY_EXPORT(Sad);

namespace {

// The differences of the new row to the estimate, a sample at a time, from `first` on (outside
// the estimate's readable part, its nearest sample stands in).
void plainDifferences(const RowArgs& a, int first, int end) {
  for (int j = first; j < end; ++j) {
    const int e = detail::clampSame(j, a.estimateFirst, a.estimateEnd, a.step);
    a.differences[j] = std::int16_t((int(a.in[j]) << 6) - int(a.estimate[e]));
  }
}

// One sample of a row, `code` picking its thresholds.
bool blendSample(const RowArgs& a, int j, int code) {
  const int s = a.step;
  // Neighbours past the row's ends take the nearest sample of the same channel.
  auto diff = [&](int o) { return int(a.differences[detail::clampSame(j + o, 0, a.count, s)]); };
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
  // Uses the same rounding as MulFixedPoint15. With d0 640 (ten codes) and k 6553 (0.2), the step
  // is (2 * 640 * 6553 + 32768) >> 16 = 128, which adds two codes to the old estimate.
  const int estimate = (int(a.in[j]) << 6) - d0 + ((2 * d0 * k + 32768) >> 16);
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
  plainDifferences(a, 0, a.count);
  std::size_t moving = 0;
  for (int j = 0; j < a.count; ++j) {
    int code;
    if (j >= span.first && j < span.end) {
      // Inside the vector span, the code comes from the middle sample of the vector group that j
      // falls in, as BlendRow picks it, so this plain row uses the same thresholds.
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
  // Differences first (vectors over the estimate's readable part, the rest one by one), then
  // the blend, which reads each difference five times.
  const int readable = a.estimateEnd - a.estimateFirst;
  // The end of the whole vectors that Differences writes, so the plain passes cover exactly what
  // it leaves.
  const int vectorEnd = a.estimateFirst + std::max(0, readable) / lanes * lanes;
  HWY_DYNAMIC_DISPATCH(Differences)(a);
  plainDifferences(a, 0, a.estimateFirst);
  plainDifferences(a, std::max(a.estimateFirst, vectorEnd), a.count);
  std::size_t moving = HWY_DYNAMIC_DISPATCH(BlendRow)(a);
  for (int j = 0; j < a.count; ++j) {
    // Skips the span BlendRow has already done: with 1920 samples and 8 lanes, only 0, 1 and 1914
    // to 1919 are blended here.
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

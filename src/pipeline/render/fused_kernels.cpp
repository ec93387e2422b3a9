#include "pipeline/render/fused_kernels.h"

#include <algorithm>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "pipeline/render/fused_kernels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace umbrix::render::fused {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void BlendRows(const std::uint8_t* top, const std::uint8_t* bottom, unsigned weight,
               std::uint16_t* out, int count) {
  const hn::ScalableTag<std::uint16_t> d16;
  const hn::Rebind<std::uint8_t, decltype(d16)> d8;
  const auto wTop = hn::Set(d16, static_cast<std::uint16_t>(256 - weight));
  const auto wBottom = hn::Set(d16, static_cast<std::uint16_t>(weight));
  const int lanes = static_cast<int>(hn::Lanes(d16));
  int i = 0;
  for (; i + lanes <= count; i += lanes) {
    const auto t = hn::PromoteTo(d16, hn::LoadU(d8, top + i));
    const auto b = hn::PromoteTo(d16, hn::LoadU(d8, bottom + i));
    hn::StoreU(hn::Add(hn::Mul(t, wTop), hn::Mul(b, wBottom)), d16, out + i);
  }
  for (; i < count; ++i) {
    out[i] = static_cast<std::uint16_t>(top[i] * (256 - weight) + bottom[i] * weight);
  }
}

// Sums this close to a tie (in 1/65536 of a byte) are settled by the table.
constexpr std::uint16_t kTieMargin = 64;

inline std::uint8_t exactByte(std::uint32_t sum, const std::uint32_t* first) {
  unsigned value = (sum + 32768u) >> 16;
  value += sum >= first[value + 1] ? 1u : 0u;
  value -= sum < first[value] ? 1u : 0u;
  return static_cast<std::uint8_t>(value);
}

void BlendColumns(const std::uint16_t* a, const std::uint16_t* b, const std::uint16_t* weights,
                  const std::uint32_t* first, std::uint8_t* out, int pixels) {
  const hn::ScalableTag<std::uint16_t> d16;
  const hn::Rebind<std::uint8_t, decltype(d16)> d8;
  const hn::RebindToSigned<decltype(d16)> di16;
  const int lanes = static_cast<int>(hn::Lanes(d16));
  const int count = pixels * 4;
  const auto k256 = hn::Set(d16, 256);
  const auto half = hn::Set(d16, 0x8000);
  const auto one = hn::Set(d16, 1);
  const auto margin = hn::Set(d16, kTieMargin);
  const auto marginHigh = hn::Set(d16, static_cast<std::uint16_t>(0xFFFF - kTieMargin));
  int i = 0;
  for (; i + lanes <= count; i += lanes) {
    const auto va = hn::LoadU(d16, a + i);
    const auto vb = hn::LoadU(d16, b + i);
    const auto wb = hn::LoadU(d16, weights + i);
    const auto wa = hn::Sub(k256, wb);
    // The 32-bit sum as high and low halves, with the carries between them.
    const auto lo1 = hn::Mul(va, wa);
    const auto lo2 = hn::Mul(vb, wb);
    const auto lo = hn::Add(lo1, lo2);
    auto hi = hn::Add(hn::MulHigh(va, wa), hn::MulHigh(vb, wb));
    hi = hn::IfThenElse(hn::Lt(lo, lo1), hn::Add(hi, one), hi);
    const auto rounded = hn::Add(lo, half);
    hi = hn::IfThenElse(hn::Lt(rounded, lo), hn::Add(hi, one), hi);
    hn::StoreU(hn::DemoteTo(d8, hn::BitCast(di16, hi)), d8, out + i);  // hi <= 255
    const auto nearTie = hn::Or(hn::Lt(rounded, margin), hn::Gt(rounded, marginHigh));
    if (HWY_UNLIKELY(!hn::AllFalse(d16, nearTie))) {
      for (int j = i; j < i + lanes; ++j) {
        const std::uint32_t sum =
            std::uint32_t(a[j]) * (256u - weights[j]) + std::uint32_t(b[j]) * weights[j];
        out[j] = exactByte(sum, first);
      }
    }
  }
  for (; i < count; ++i) {
    const std::uint32_t sum =
        std::uint32_t(a[i]) * (256u - weights[i]) + std::uint32_t(b[i]) * weights[i];
    out[i] = exactByte(sum, first);
  }
}

void BlendColumnsAt(const std::uint16_t* row, int rowPixels, const std::int64_t* left,
                    const std::int64_t* right, const std::uint16_t* weights,
                    const std::uint32_t* first, std::uint8_t* out, int pixels) {
  (void)rowPixels;  // not needed by the one-lane build
  int i = 0;
#if HWY_TARGET != HWY_SCALAR
  // One pixel (four 16-bit sums) per 64-bit lane, fetched with gathers.
  const hn::ScalableTag<std::uint64_t> d64;
  const hn::RebindToSigned<decltype(d64)> di64;
  const hn::Repartition<std::uint16_t, decltype(d64)> d16;
  const hn::Rebind<std::uint8_t, decltype(d16)> d8;
  const hn::RebindToSigned<decltype(d16)> di16;
  const int lanes = static_cast<int>(hn::Lanes(d64));
  const auto* pixelsIn = reinterpret_cast<const std::uint64_t*>(row);
  const auto k256 = hn::Set(d16, 256);
  const auto half = hn::Set(d16, 0x8000);
  const auto one = hn::Set(d16, 1);
  const auto margin = hn::Set(d16, kTieMargin);
  const auto marginHigh = hn::Set(d16, static_cast<std::uint16_t>(0xFFFF - kTieMargin));
  for (; i + lanes <= pixels; i += lanes) {
    const auto indexA = hn::LoadU(di64, left + i);
    const auto indexB = hn::LoadU(di64, right + i);
    const std::int64_t lowest = std::min(left[i], left[i + lanes - 1]);
    const std::int64_t highest = std::max(right[i], right[i + lanes - 1]);
    hn::Vec<decltype(d16)> va, vb;
    if (highest - lowest < lanes && lowest + lanes <= rowPixels) {
      // A zoom in reads few enough pixels to load them at once and pick them out by lane,
      // much cheaper than gathers.
      const auto block = hn::LoadU(d64, pixelsIn + lowest);
      const auto base = hn::Set(di64, lowest);
      va = hn::BitCast(d16,
                       hn::TableLookupLanes(block, hn::IndicesFromVec(d64, hn::Sub(indexA, base))));
      vb = hn::BitCast(d16,
                       hn::TableLookupLanes(block, hn::IndicesFromVec(d64, hn::Sub(indexB, base))));
    } else {
      va = hn::BitCast(d16, hn::GatherIndex(d64, pixelsIn, indexA));
      vb = hn::BitCast(d16, hn::GatherIndex(d64, pixelsIn, indexB));
    }
    const auto wb = hn::LoadU(d16, weights + i * 4);
    const auto wa = hn::Sub(k256, wb);
    const auto lo1 = hn::Mul(va, wa);
    const auto lo = hn::Add(lo1, hn::Mul(vb, wb));
    auto hi = hn::Add(hn::MulHigh(va, wa), hn::MulHigh(vb, wb));
    hi = hn::IfThenElse(hn::Lt(lo, lo1), hn::Add(hi, one), hi);
    const auto rounded = hn::Add(lo, half);
    hi = hn::IfThenElse(hn::Lt(rounded, lo), hn::Add(hi, one), hi);
    hn::StoreU(hn::DemoteTo(d8, hn::BitCast(di16, hi)), d8, out + i * 4);
    const auto nearTie = hn::Or(hn::Lt(rounded, margin), hn::Gt(rounded, marginHigh));
    if (HWY_UNLIKELY(!hn::AllFalse(d16, nearTie))) {
      for (int p = i; p < i + lanes; ++p) {
        for (int c = 0; c < 4; ++c) {
          const std::uint32_t w = weights[p * 4 + c];
          const std::uint32_t sum = std::uint32_t(row[left[p] * 4 + c]) * (256u - w) +
                                    std::uint32_t(row[right[p] * 4 + c]) * w;
          out[p * 4 + c] = exactByte(sum, first);
        }
      }
    }
  }
#endif
  for (; i < pixels; ++i) {
    for (int c = 0; c < 4; ++c) {
      const std::uint32_t w = weights[i * 4 + c];
      const std::uint32_t sum = std::uint32_t(row[left[i] * 4 + c]) * (256u - w) +
                                std::uint32_t(row[right[i] * 4 + c]) * w;
      out[i * 4 + c] = exactByte(sum, first);
    }
  }
}

// k / 255 for whole numbers k in [0, 255]. With a fused multiply-add the product with the
// reciprocal, corrected by its remainder, is the correctly rounded quotient (for every such k) at a
// fraction of a division's cost.
template <class D, class V>
HWY_INLINE V Unit(D d, V k) {
#if HWY_TARGET <= HWY_AVX2 && HWY_ARCH_X86
  const auto reciprocal = hn::Set(d, 1.0f / 255.0f);
  const auto q = hn::Mul(k, reciprocal);
  return hn::MulAdd(hn::NegMulAdd(q, hn::Set(d, 255.0f), k), reciprocal, q);
#else
  return hn::Div(k, hn::Set(d, 255.0f));
#endif
}

// Saturates to [0, 1] (NaN gives 0), scales to 255 and rounds half up, as a whole number.
template <class D, class V>
HWY_INLINE auto ToByte(D d, V v) {
  const hn::RebindToSigned<D> di;
  v = hn::Min(hn::Max(v, hn::Zero(d)), hn::Set(d, 1.0f));
  return hn::ConvertTo(di, hn::Add(hn::Mul(v, hn::Set(d, 255.0f)), hn::Set(d, 0.5f)));
}

void SaturateAndTint(const std::uint8_t* in, std::uint8_t* out, int pixels, bool saturate, float s,
                     const float* tint, float intensity) {
  const hn::ScalableTag<float> df;
  const hn::RebindToSigned<decltype(df)> di;
  const hn::RebindToUnsigned<decltype(df)> du;
  const int lanes = static_cast<int>(hn::Lanes(df));  // one pixel per lane
  const auto wr = hn::Set(df, 0.2125f), wg = hn::Set(df, 0.7154f), wb = hn::Set(df, 0.0721f);
  const auto vs = hn::Set(df, s), k = hn::Set(df, intensity);
  const auto f0 = hn::Set(df, tint ? tint[0] : 0.0f), f1 = hn::Set(df, tint ? tint[1] : 0.0f),
             f2 = hn::Set(df, tint ? tint[2] : 0.0f);
  const auto one = hn::Set(df, 1.0f), two = hn::Set(df, 2.0f), half = hn::Set(df, 0.5f);
  const auto byteMask = hn::Set(di, 0xFF);
  const auto overlay = [&](auto l, auto fc) {
    const auto dark = hn::Mul(hn::Mul(two, l), fc);
    const auto light = hn::Sub(one, hn::Mul(hn::Mul(two, hn::Sub(one, l)), hn::Sub(one, fc)));
    return hn::IfThenElse(hn::Lt(l, half), dark, light);
  };
  int i = 0;
  for (; i + lanes <= pixels; i += lanes) {
    // Pixels as little-endian words: red in the low byte, alpha in the high one.
    const auto px = hn::BitCast(di, hn::LoadU(du, reinterpret_cast<const std::uint32_t*>(in) + i));
    auto R = hn::And(px, byteMask);
    auto G = hn::And(hn::ShiftRight<8>(px), byteMask);
    auto B = hn::And(hn::ShiftRight<16>(px), byteMask);
    if (saturate) {
      const auto r = Unit(df, hn::ConvertTo(df, R)), g = Unit(df, hn::ConvertTo(df, G)),
                 b = Unit(df, hn::ConvertTo(df, B));
      const auto l = hn::Add(hn::Add(hn::Mul(r, wr), hn::Mul(g, wg)), hn::Mul(b, wb));
      R = ToByte(df, hn::Add(l, hn::Mul(hn::Sub(r, l), vs)));
      G = ToByte(df, hn::Add(l, hn::Mul(hn::Sub(g, l), vs)));
      B = ToByte(df, hn::Add(l, hn::Mul(hn::Sub(b, l), vs)));
    }
    if (tint) {
      const auto r = Unit(df, hn::ConvertTo(df, R)), g = Unit(df, hn::ConvertTo(df, G)),
                 b = Unit(df, hn::ConvertTo(df, B));
      const auto l = hn::Add(hn::Add(hn::Mul(r, wr), hn::Mul(g, wg)), hn::Mul(b, wb));
      R = ToByte(df, hn::Add(r, hn::Mul(hn::Sub(overlay(l, f0), r), k)));
      G = ToByte(df, hn::Add(g, hn::Mul(hn::Sub(overlay(l, f1), g), k)));
      B = ToByte(df, hn::Add(b, hn::Mul(hn::Sub(overlay(l, f2), b), k)));
    }
    const auto alpha = hn::And(px, hn::Set(di, static_cast<std::int32_t>(0xFF000000u)));
    const auto result = hn::Or(hn::Or(alpha, R), hn::Or(hn::ShiftLeft<8>(G), hn::ShiftLeft<16>(B)));
    hn::StoreU(hn::BitCast(du, result), du, reinterpret_cast<std::uint32_t*>(out) + i);
  }
  // The rest one pixel at a time, with the same operations on one lane.
  const hn::CappedTag<float, 1> d1;
  for (; i < pixels; ++i) {
    const std::uint8_t* p = in + i * 4;
    int c[3] = {p[0], p[1], p[2]};
    for (int pass = 0; pass < 2; ++pass) {
      if (pass == 0 ? !saturate : !tint) continue;
      float v[3];
      for (int j = 0; j < 3; ++j) {
        v[j] = hn::GetLane(Unit(d1, hn::Set(d1, static_cast<float>(c[j]))));
      }
      const float l = v[0] * 0.2125f + v[1] * 0.7154f + v[2] * 0.0721f;
      for (int j = 0; j < 3; ++j) {
        float x;
        if (pass == 0) {
          x = l + (v[j] - l) * s;
        } else {
          const float fc = tint[j];
          const float ov = l < 0.5f ? 2.0f * l * fc : 1.0f - 2.0f * (1.0f - l) * (1.0f - fc);
          x = v[j] + (ov - v[j]) * intensity;
        }
        c[j] = hn::GetLane(ToByte(d1, hn::Set(d1, x)));
      }
    }
    out[i * 4] = static_cast<std::uint8_t>(c[0]);
    out[i * 4 + 1] = static_cast<std::uint8_t>(c[1]);
    out[i * 4 + 2] = static_cast<std::uint8_t>(c[2]);
    out[i * 4 + 3] = p[3];
  }
}

void ScaleColours(const std::uint8_t* in, std::uint8_t* out, std::uint32_t gain, int pixels) {
  const hn::ScalableTag<std::uint32_t> d32;
  const auto vGain = hn::Set(d32, gain);
  const auto half = hn::Set(d32, 32768u);
  const auto top = hn::Set(d32, 255u);
  const auto alphaMask = hn::Set(d32, 0xFF000000u);
  const auto colourMask = hn::Set(d32, 0xFFu);
  const int lanes = static_cast<int>(hn::Lanes(d32));  // one pixel per lane
  auto channel = [&](auto px, int shift) {
    const auto v = hn::And(hn::ShiftRightSame(px, shift), colourMask);
    const auto scaled = hn::Min(hn::ShiftRight<16>(hn::Add(hn::Mul(v, vGain), half)), top);
    return hn::ShiftLeftSame(scaled, shift);
  };
  int i = 0;
  for (; i + lanes <= pixels; i += lanes) {
    // Pixels as little-endian words: red in the low byte, alpha in the high one.
    const auto px = hn::LoadU(d32, reinterpret_cast<const std::uint32_t*>(in + i * 4));
    const auto result = hn::Or(hn::And(px, alphaMask),
                               hn::Or(channel(px, 0), hn::Or(channel(px, 8), channel(px, 16))));
    hn::StoreU(result, d32, reinterpret_cast<std::uint32_t*>(out + i * 4));
  }
  for (; i < pixels; ++i) {
    for (int c = 0; c < 3; ++c) {
      const std::uint32_t v = (in[i * 4 + c] * gain + 32768u) >> 16;
      out[i * 4 + c] = static_cast<std::uint8_t>(v < 255u ? v : 255u);
    }
    out[i * 4 + 3] = in[i * 4 + 3];
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace umbrix::render::fused
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace umbrix::render::fused {

HWY_EXPORT(BlendRows);
HWY_EXPORT(BlendColumns);
HWY_EXPORT(ScaleColours);
HWY_EXPORT(BlendColumnsAt);
HWY_EXPORT(SaturateAndTint);

void saturateAndTint(const std::uint8_t* in, std::uint8_t* out, int pixels, bool saturate, float s,
                     const float* tint, float intensity) {
  HWY_DYNAMIC_DISPATCH(SaturateAndTint)(in, out, pixels, saturate, s, tint, intensity);
}

void blendColumnsAt(const std::uint16_t* row, int rowPixels, const std::int64_t* left,
                    const std::int64_t* right, const std::uint16_t* weights,
                    const std::uint32_t* first, std::uint8_t* out, int pixels) {
  HWY_DYNAMIC_DISPATCH(BlendColumnsAt)(row, rowPixels, left, right, weights, first, out, pixels);
}

void scaleColours(const std::uint8_t* in, std::uint8_t* out, std::uint32_t gain, int pixels) {
  HWY_DYNAMIC_DISPATCH(ScaleColours)(in, out, gain, pixels);
}

void blendRows(const std::uint8_t* top, const std::uint8_t* bottom, unsigned weight,
               std::uint16_t* out, int count) {
  HWY_DYNAMIC_DISPATCH(BlendRows)(top, bottom, weight, out, count);
}

void blendColumns(const std::uint16_t* a, const std::uint16_t* b, const std::uint16_t* weights,
                  const std::uint32_t* first, std::uint8_t* out, int pixels) {
  HWY_DYNAMIC_DISPATCH(BlendColumns)(a, b, weights, first, out, pixels);
}

}  // namespace umbrix::render::fused
#endif

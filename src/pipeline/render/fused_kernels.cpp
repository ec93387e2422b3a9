#include "pipeline/render/fused_kernels.h"

#include <algorithm>

// Processors with byte permutes (AVX-512 VBMI) look a byte up in a 256-entry table for 64 bytes
// at once; Highway builds that target only when asked.
#ifndef HWY_WANT_AVX3_DL
#define HWY_WANT_AVX3_DL
#endif
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "pipeline/render/fused_kernels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace umbrix::render::fused {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// The reference's byte for a bilinear sum: the nearest, moved by one where `first` says the
// reference rounds the other way.
inline std::uint8_t exactByte(std::uint32_t sum, const std::uint32_t* first) {
  unsigned value = (sum + 32768u) >> 16;
  value += sum >= first[value + 1] ? 1u : 0u;
  value -= sum < first[value] ? 1u : 0u;
  return static_cast<std::uint8_t>(value);
}

// A 256-entry byte table, held the way this target looks bytes up in it.
struct ByteTable {
  const std::uint8_t* bytes;
#if HWY_TARGET == HWY_AVX3_DL
  __m512i part[4];
  explicit ByteTable(const std::uint8_t* table) : bytes(table) {
    for (int k = 0; k < 4; ++k) {
      part[k] = table ? _mm512_loadu_si512(table + 64 * k) : _mm512_setzero_si512();
    }
  }
#else
  explicit ByteTable(const std::uint8_t* table) : bytes(table) {}
#endif
};

// The colour bytes of whole pixels (a vector of four-byte pixels, red first) through `table`,
// alpha kept.
template <class D>
HWY_INLINE hn::Vec<D> LookUpColours(D d, hn::Vec<D> v, const ByteTable& table) {
#if HWY_TARGET == HWY_AVX3_DL
  if constexpr (hn::MaxLanes(D()) == 64) {
    (void)d;
    // Two 128-entry halves, picked by each byte's top bit.
    const __m512i low = _mm512_permutex2var_epi8(table.part[0], v.raw, table.part[1]);
    const __m512i high = _mm512_permutex2var_epi8(table.part[2], v.raw, table.part[3]);
    const __m512i looked = _mm512_mask_blend_epi8(_mm512_movepi8_mask(v.raw), low, high);
    return hn::Vec<D>{_mm512_mask_blend_epi8(0x8888888888888888ull, looked, v.raw)};
  } else
#endif
  {
    HWY_ALIGN std::uint8_t bytes[hn::MaxLanes(D())];
    hn::Store(v, d, bytes);
    const std::size_t lanes = hn::Lanes(d);
    for (std::size_t j = 0; j < lanes; ++j) {
      if (j % 4 != 3) bytes[j] = table.bytes[bytes[j]];
    }
    return hn::Load(d, bytes);
  }
}

bool HasByteTables() {
  return HWY_TARGET == HWY_AVX3_DL;
}

void LookupColours(const std::uint8_t* in, std::uint8_t* out, const std::uint8_t* table,
                   int pixels) {
  const int count = pixels * 4;
  int i = 0;
#if HWY_TARGET != HWY_SCALAR  // whole pixels per vector
  const hn::ScalableTag<std::uint8_t> d8;
  const ByteTable t(table);
  const int lanes = static_cast<int>(hn::Lanes(d8));
  for (; i + lanes <= count; i += lanes) {
    hn::StoreU(LookUpColours(d8, hn::LoadU(d8, in + i), t), d8, out + i);
  }
#endif
  for (; i < count; ++i) out[i] = i % 4 == 3 ? in[i] : table[in[i]];
}

void BlendAcross(const std::uint8_t* row, int rowPixels, const std::int32_t* left,
                 const std::int32_t* right, const std::uint16_t* weights, std::uint16_t* out,
                 int pixels) {
  int i = 0;
#if HWY_TARGET != HWY_SCALAR
  // One pixel per 32-bit lane, its four bytes widened to 16 bits for the sums.
  const hn::ScalableTag<std::uint32_t> d32;
  const hn::RebindToSigned<decltype(d32)> di32;
  const hn::Repartition<std::uint8_t, decltype(d32)> d8;
  const hn::Half<decltype(d8)> d8h;
  const hn::Repartition<std::uint16_t, decltype(d32)> d16;
  const int lanes = static_cast<int>(hn::Lanes(d32));
  const int lanes16 = static_cast<int>(hn::Lanes(d16));
  const auto* pixelsIn = reinterpret_cast<const std::uint32_t*>(row);
  const auto k256 = hn::Set(d16, 256);
  for (; i + lanes <= pixels; i += lanes) {
    const auto indexA = hn::LoadU(di32, left + i);
    const auto indexB = hn::LoadU(di32, right + i);
    const std::int32_t lowest = std::min(left[i], left[i + lanes - 1]);
    const std::int32_t highest = std::max(right[i], right[i + lanes - 1]);
    hn::Vec<decltype(d32)> va, vb;
    if (highest - lowest < lanes && lowest + lanes <= rowPixels) {
      // A zoom in reads few enough pixels to load them at once and pick them out by lane.
      const auto block = hn::LoadU(d32, pixelsIn + lowest);
      const auto base = hn::Set(di32, lowest);
      va = hn::TableLookupLanes(block, hn::IndicesFromVec(d32, hn::Sub(indexA, base)));
      vb = hn::TableLookupLanes(block, hn::IndicesFromVec(d32, hn::Sub(indexB, base)));
    } else {
      va = hn::GatherIndex(d32, pixelsIn, indexA);
      vb = hn::GatherIndex(d32, pixelsIn, indexB);
    }
    const auto ba = hn::BitCast(d8, va), bb = hn::BitCast(d8, vb);
    const auto wLow = hn::LoadU(d16, weights + i * 4);
    const auto wHigh = hn::LoadU(d16, weights + i * 4 + lanes16);
    const auto low =
        hn::Add(hn::Mul(hn::PromoteTo(d16, hn::LowerHalf(d8h, ba)), hn::Sub(k256, wLow)),
                hn::Mul(hn::PromoteTo(d16, hn::LowerHalf(d8h, bb)), wLow));
    const auto high =
        hn::Add(hn::Mul(hn::PromoteTo(d16, hn::UpperHalf(d8h, ba)), hn::Sub(k256, wHigh)),
                hn::Mul(hn::PromoteTo(d16, hn::UpperHalf(d8h, bb)), wHigh));
    hn::StoreU(low, d16, out + i * 4);
    hn::StoreU(high, d16, out + i * 4 + lanes16);
  }
#else
  (void)rowPixels;
#endif
  for (; i < pixels; ++i) {
    const unsigned w = weights[i * 4];
    for (int c = 0; c < 4; ++c) {
      out[i * 4 + c] =
          static_cast<std::uint16_t>(row[left[i] * 4 + c] * (256 - w) + row[right[i] * 4 + c] * w);
    }
  }
}

void BlendDown(const std::uint16_t* top, const std::uint16_t* bottom, unsigned weight,
               const std::uint32_t* first, int tieLow, int tieHigh, const std::uint8_t* table,
               std::uint8_t* out, int pixels) {
  const int count = pixels * 4;
  int i = 0;
#if HWY_TARGET == HWY_SCALAR
  (void)tieLow;
  (void)tieHigh;
#else
  const hn::ScalableTag<std::uint16_t> d16;
  const hn::RebindToSigned<decltype(d16)> di16;
  const hn::Repartition<std::uint8_t, decltype(d16)> d8;
  const hn::Half<decltype(d8)> d8h;
  const int lanes = static_cast<int>(hn::Lanes(d16));
  const auto wTop = hn::Set(d16, static_cast<std::uint16_t>(256 - weight));
  const auto wBottom = hn::Set(d16, static_cast<std::uint16_t>(weight));
  const auto half = hn::Set(d16, 0x8000);
  const auto one = hn::Set(d16, 1);
  // A sum's offset from the nearest rounding tie is the low half of sum + 0x8000 as a signed
  // number; offsets in [tieLow, tieHigh) may round either way.
  const auto tieStart = hn::Set(d16, static_cast<std::uint16_t>(tieLow));
  const auto tieWidth = hn::Set(d16, static_cast<std::uint16_t>(tieHigh - tieLow));
  const ByteTable lookup(table);
  // The byte of each 32-bit sum (high and low halves with the carries between them); `nearTie`
  // gathers the lanes close enough to a rounding tie to be settled by the table.
  const auto bytesAt = [&](int j, hn::Mask<decltype(d16)>& nearTie) {
    const auto va = hn::LoadU(d16, top + j);
    const auto vb = hn::LoadU(d16, bottom + j);
    const auto lo1 = hn::Mul(va, wTop);
    const auto lo = hn::Add(lo1, hn::Mul(vb, wBottom));
    auto hi = hn::Add(hn::MulHigh(va, wTop), hn::MulHigh(vb, wBottom));
    hi = hn::IfThenElse(hn::Lt(lo, lo1), hn::Add(hi, one), hi);
    const auto rounded = hn::Add(lo, half);
    hi = hn::IfThenElse(hn::Lt(rounded, lo), hn::Add(hi, one), hi);
    nearTie = hn::Or(nearTie, hn::Lt(hn::Sub(rounded, tieStart), tieWidth));
    return hn::DemoteTo(d8h, hn::BitCast(di16, hi));  // hi <= 255
  };
  for (; i + 2 * lanes <= count; i += 2 * lanes) {
    auto nearTie = hn::FirstN(d16, 0);
    const auto low = bytesAt(i, nearTie);
    const auto high = bytesAt(i + lanes, nearTie);
    auto bytes = hn::Combine(d8, high, low);
    if (HWY_UNLIKELY(!hn::AllFalse(d16, nearTie))) {
      hn::StoreU(bytes, d8, out + i);
      for (int j = i; j < i + 2 * lanes; ++j) {
        out[j] = exactByte(
            std::uint32_t(top[j]) * (256u - weight) + std::uint32_t(bottom[j]) * weight, first);
      }
      bytes = hn::LoadU(d8, out + i);
    }
    if (table) bytes = LookUpColours(d8, bytes, lookup);
    hn::StoreU(bytes, d8, out + i);
  }
#endif
  for (; i < count; ++i) {
    const std::uint8_t v = exactByte(
        std::uint32_t(top[i]) * (256u - weight) + std::uint32_t(bottom[i]) * weight, first);
    out[i] = table && i % 4 != 3 ? table[v] : v;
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

// Truncation toward zero of floats known to be in the int32 range: on x86 one instruction,
// without the corrections ConvertTo makes for values beyond it.
template <class D, class V>
HWY_INLINE auto TruncateInRange(D d, V v) {
  const hn::RebindToSigned<D> di;
  (void)d;
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_SSSE3
  if constexpr (hn::MaxLanes(D()) == 16) {
    return hn::Vec<decltype(di)>{_mm512_cvttps_epi32(v.raw)};
  } else if constexpr (hn::MaxLanes(D()) == 8) {
    return hn::Vec<decltype(di)>{_mm256_cvttps_epi32(v.raw)};
  } else if constexpr (hn::MaxLanes(D()) == 4) {
    return hn::Vec<decltype(di)>{_mm_cvttps_epi32(v.raw)};
  }
#endif
  return hn::ConvertTo(di, v);
}

// Saturates to [0, 1] (NaN gives 0), scales to 255 and rounds half up, as a whole number.
// Without kClamp for values known to lie in [0, 1] give or take rounding errors far below
// 0.5 / 255, which give the same bytes unclamped.
template <bool kClamp = true, class D, class V>
HWY_INLINE auto ToByte(D d, V v) {
  if constexpr (kClamp) v = hn::Min(hn::Max(v, hn::Zero(d)), hn::Set(d, 1.0f));
  return TruncateInRange(d, hn::Add(hn::Mul(v, hn::Set(d, 255.0f)), hn::Set(d, 0.5f)));
}

template <bool kClampSaturation, bool kClampTint>
void SaturateAndTintWith(const std::uint8_t* in, std::uint8_t* out, int pixels, bool saturate,
                         float s, const float* tint, float intensity, const std::uint8_t* table) {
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
#if HWY_TARGET != HWY_SCALAR
  const hn::Repartition<std::uint8_t, decltype(df)> d8;
  const ByteTable lookup(table);
#endif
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
      R = ToByte<kClampSaturation>(df, hn::Add(l, hn::Mul(hn::Sub(r, l), vs)));
      G = ToByte<kClampSaturation>(df, hn::Add(l, hn::Mul(hn::Sub(g, l), vs)));
      B = ToByte<kClampSaturation>(df, hn::Add(l, hn::Mul(hn::Sub(b, l), vs)));
    }
    if (tint) {
      const auto r = Unit(df, hn::ConvertTo(df, R)), g = Unit(df, hn::ConvertTo(df, G)),
                 b = Unit(df, hn::ConvertTo(df, B));
      const auto l = hn::Add(hn::Add(hn::Mul(r, wr), hn::Mul(g, wg)), hn::Mul(b, wb));
      R = ToByte<kClampTint>(df, hn::Add(r, hn::Mul(hn::Sub(overlay(l, f0), r), k)));
      G = ToByte<kClampTint>(df, hn::Add(g, hn::Mul(hn::Sub(overlay(l, f1), g), k)));
      B = ToByte<kClampTint>(df, hn::Add(b, hn::Mul(hn::Sub(overlay(l, f2), b), k)));
    }
    const auto alpha = hn::And(px, hn::Set(di, static_cast<std::int32_t>(0xFF000000u)));
    const auto result = hn::Or(hn::Or(alpha, R), hn::Or(hn::ShiftLeft<8>(G), hn::ShiftLeft<16>(B)));
#if HWY_TARGET != HWY_SCALAR
    if (table) {
      hn::StoreU(LookUpColours(d8, hn::BitCast(d8, result), lookup), d8, out + i * 4);
      continue;
    }
#endif
    hn::StoreU(hn::BitCast(du, result), du, reinterpret_cast<std::uint32_t*>(out) + i);
    if (table) {
      for (int j = i * 4; j < (i + lanes) * 4; ++j) {
        if (j % 4 != 3) out[j] = table[out[j]];
      }
    }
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
    const std::uint8_t alpha = p[3];
    for (int j = 0; j < 3; ++j) {
      out[i * 4 + j] = table ? table[c[j]] : static_cast<std::uint8_t>(c[j]);
    }
    out[i * 4 + 3] = alpha;
  }
}

void SaturateAndTint(const std::uint8_t* in, std::uint8_t* out, int pixels, bool saturate, float s,
                     const float* tint, float intensity, const std::uint8_t* table) {
  // A saturation in [0, 1] mixes each colour with its grey, a tint of intensity in [0, 1] with a
  // colour in [0, 1] mixes each colour with an overlay in [0, 1]: neither leaves [0, 1].
  const auto unit = [](float v) { return v >= 0.0f && v <= 1.0f; };
  const bool clampSaturation = !unit(s);
  const bool clampTint =
      !tint || !unit(intensity) || !unit(tint[0]) || !unit(tint[1]) || !unit(tint[2]);
  if (clampSaturation && clampTint) {
    SaturateAndTintWith<true, true>(in, out, pixels, saturate, s, tint, intensity, table);
  } else if (clampSaturation) {
    SaturateAndTintWith<true, false>(in, out, pixels, saturate, s, tint, intensity, table);
  } else if (clampTint) {
    SaturateAndTintWith<false, true>(in, out, pixels, saturate, s, tint, intensity, table);
  } else {
    SaturateAndTintWith<false, false>(in, out, pixels, saturate, s, tint, intensity, table);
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

HWY_EXPORT(ScaleColours);
HWY_EXPORT(SaturateAndTint);
HWY_EXPORT(LookupColours);
HWY_EXPORT(HasByteTables);

bool hasByteTables() {
  return HWY_DYNAMIC_DISPATCH(HasByteTables)();
}
HWY_EXPORT(BlendAcross);
HWY_EXPORT(BlendDown);

void saturateAndTint(const std::uint8_t* in, std::uint8_t* out, int pixels, bool saturate, float s,
                     const float* tint, float intensity, const std::uint8_t* table) {
  HWY_DYNAMIC_DISPATCH(SaturateAndTint)(in, out, pixels, saturate, s, tint, intensity, table);
}

void lookupColours(const std::uint8_t* in, std::uint8_t* out, const std::uint8_t* table,
                   int pixels) {
  HWY_DYNAMIC_DISPATCH(LookupColours)(in, out, table, pixels);
}

void blendAcross(const std::uint8_t* row, int rowPixels, const std::int32_t* left,
                 const std::int32_t* right, const std::uint16_t* weights, std::uint16_t* out,
                 int pixels) {
  HWY_DYNAMIC_DISPATCH(BlendAcross)(row, rowPixels, left, right, weights, out, pixels);
}

void blendDown(const std::uint16_t* top, const std::uint16_t* bottom, unsigned weight,
               const std::uint32_t* first, int tieLow, int tieHigh, const std::uint8_t* table,
               std::uint8_t* out, int pixels) {
  HWY_DYNAMIC_DISPATCH(BlendDown)(top, bottom, weight, first, tieLow, tieHigh, table, out, pixels);
}

void scaleColours(const std::uint8_t* in, std::uint8_t* out, std::uint32_t gain, int pixels) {
  HWY_DYNAMIC_DISPATCH(ScaleColours)(in, out, gain, pixels);
}

}  // namespace umbrix::render::fused
#endif

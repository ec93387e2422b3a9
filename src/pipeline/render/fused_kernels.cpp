#include "pipeline/render/fused_kernels.h"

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

}  // namespace HWY_NAMESPACE
}  // namespace umbrix::render::fused
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace umbrix::render::fused {

HWY_EXPORT(BlendRows);
HWY_EXPORT(BlendColumns);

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

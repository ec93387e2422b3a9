/*
 * Implements the sensor's per-pixel exposure, focus-weight and blend kernels with Highway, once
 * per instruction set, and exports each through a plain function that dispatches to the best set
 * at run time. Each exposure kernel loads the lane generators from a NoiseState, runs whole
 * vectors along the row, runs the row's last partial vector through zero-padded local buffers, and
 * stores the generators back, so consecutive calls on one NoiseState continue one noise sequence.
 * Deviates come from per-lane xorshift32 generators whose byte sum approximates a normal, and
 * encoded values are gathered from caller-supplied tables. FocusWeights produces per-pixel depth
 * weights that BlendRow and BlendRowHalf use to mix a blurred row into a sharp one.
 */
#include "platform/av/capture/simulated_sensor_kernels.h"

#undef HWY_TARGET_INCLUDE
// foreach_target re-includes the file named here once per instruction set, so it must name this
// very file; the part under HWY_ONCE is compiled only once.
#define HWY_TARGET_INCLUDE "platform/av/capture/simulated_sensor_kernels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cmath>

// HWY_BEFORE_NAMESPACE and HWY_AFTER_NAMESPACE bracket the per-target code so its functions are
// compiled for the current target's instruction set.
HWY_BEFORE_NAMESPACE();
namespace platform::sensor {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;
using DI = hn::RebindToSigned<DF>;
using DU = hn::RebindToUnsigned<DF>;

// xorshift32 in every lane; the sum of its four bytes, centred and scaled to unit variance, is
// the deviate (Irwin-Hall: close to normal, its tails cut at 3.45 sigma, where a frame's noise
// never shows). Computing it is a few shifts and adds; looking deviates up in a table was a
// gather, and gathers were most of a frame's time.
HWY_INLINE hn::Vec<DF> nextNormal(hn::Vec<DU>& state) {
  const DF df;
  const DU du;
  // A xorshift step is a bijection that maps zero to zero, so a lane seeded nonzero never reaches
  // zero; NoiseState forces every seed odd for that reason.
  state = hn::Xor(state, hn::ShiftLeft<13>(state));
  state = hn::Xor(state, hn::ShiftRight<17>(state));
  state = hn::Xor(state, hn::ShiftLeft<5>(state));
  const auto bytes = hn::Set(du, 0x00FF00FFu);
  // Bytes 0 and 1, and bytes 2 and 3, are added within 16-bit halves (each at most 510, so no
  // carry crosses), then the two halves are added, giving 0 to 1020.
  const auto pairs = hn::Add(hn::And(state, bytes), hn::And(hn::ShiftRight<8>(state), bytes));
  const auto sum = hn::Add(hn::And(pairs, hn::Set(du, 0xFFFFu)), hn::ShiftRight<16>(pairs));
  // Four uniform bytes: mean 510, variance 4 * (256^2 - 1) / 12.
  constexpr float kScale = 0.00676588f;  // 1 / sqrt(21845)
  // A sum of 510 maps to 0, and the extremes 0 and 1020 map to about -3.45 and +3.45; the sum is
  // below 2^31, so the signed bit cast keeps its value.
  return hn::MulAdd(hn::ConvertTo(df, hn::BitCast(hn::RebindToSigned<DF>(), sum)),
                    hn::Set(df, kScale), hn::Set(df, -510.f * kScale));
}

// Electrons with shot and read noise, as a clamped table index.
HWY_INLINE hn::Vec<DI> noisyIndex(hn::Vec<DF> electrons, const Exposure& e, hn::Vec<DU>& state) {
  const DF df;
  const DI di;
  // Shot and read noise together have variance electrons + read2, so one deviate scaled by its
  // square root adds both; 100 electrons with read2 of 9 give a sigma of about 10.4. Without noise
  // the generators do not advance.
  const auto noisy = e.noise ? hn::MulAdd(hn::Sqrt(hn::Add(electrons, hn::Set(df, e.read2))),
                                          nextNormal(state), electrons)
                             : electrons;
  // Clamping before the conversion keeps negative noisy values and overflow inside the table; the
  // conversion truncates, so 12.9 becomes index 12.
  const auto index = hn::Min(hn::Max(hn::Mul(noisy, hn::Set(df, e.toIndex)), hn::Zero(df)),
                             hn::Set(df, float(e.tableSize - 1)));
  return hn::ConvertTo(di, index);
}

void ExposeLuma(const float* scene, const float* torch, float torchGain, int width,
                const Exposure& e, const std::int32_t* table, NoiseState& noise,
                std::uint8_t* out) {
  const DF df;
  const DI di;
  const DU du;
  const hn::Rebind<std::uint8_t, DI> d8;
  const int lanes = int(hn::Lanes(df));
  // The generators are loaded once and stored back at the end, so the next row on the same state
  // continues their sequences.
  auto state = hn::LoadU(du, noise.lanes);
  const auto gain = hn::Set(df, e.gain), tg = hn::Set(df, torchGain);
  auto one = [&](const float* s, const float* t, std::uint8_t* o) {
    // Electrons per unit of scene value are the base gain plus torchGain times that pixel's torch
    // value.
    auto g = t ? hn::MulAdd(hn::LoadU(df, t), tg, gain) : gain;
    const auto index = noisyIndex(hn::Mul(hn::LoadU(df, s), g), e, state);
    // The int32 entries are gathered and demoted to bytes, saturating any that fall outside 0 to
    // 255.
    hn::StoreU(hn::DemoteTo(d8, hn::GatherIndex(di, table, index)), d8, o);
  };
  int x = 0;
  for (; x + lanes <= width; x += lanes) one(scene + x, torch ? torch + x : nullptr, out + x);
  // Padding lanes are zero and their outputs are dropped, but the generators still advance in
  // every lane, so a row's noise sequence moves on by whole vectors whatever its width.
  if (x < width) {  // the row's end through a padded vector
    HWY_ALIGN float s[kNoiseLanes] = {}, t[kNoiseLanes] = {};
    std::uint8_t o[kNoiseLanes];
    for (int i = x; i < width; ++i) {
      s[i - x] = scene[i];
      if (torch) t[i - x] = torch[i];
    }
    one(s, torch ? t : nullptr, o);
    for (int i = x; i < width; ++i) out[i] = o[i - x];
  }
  hn::StoreU(state, du, noise.lanes);
}

void ExposeChroma(const float* r, const float* g, const float* b, const float* torch,
                  float torchGain, int width, const Exposure& e, const float* table, float scale,
                  NoiseState& noise, std::uint8_t* out) {
  const DF df;
  const DI di;
  const DU du;
  const hn::Rebind<std::uint16_t, DI> d16;
  const int lanes = int(hn::Lanes(df));
  auto state = hn::LoadU(du, noise.lanes);
  const auto gain = hn::Set(df, e.gain), tg = hn::Set(df, torchGain);
  // These are the BT.601 luma weights applied to the encoded R, G and B; Cb and Cr below are (B -
  // Y) / 1.772 and (R - Y) / 1.402, times scale.
  const auto kr = hn::Set(df, 0.299f), kg = hn::Set(df, 0.587f), kb = hn::Set(df, 0.114f);
  const auto cbScale = hn::Set(df, scale / 1.772f), crScale = hn::Set(df, scale / 1.402f);
  // The midpoint is 128.5 and the ceiling 255.5 because the conversion truncates, so the added
  // half rounds to nearest; a grey pixel with equal R, G and B gives Cb = Cr = 128.
  const auto mid = hn::Set(df, 128.5f), zero = hn::Zero(df), top = hn::Set(df, 255.5f);
  auto one = [&](const float* rs, const float* gs, const float* bs, const float* t,
                 std::uint8_t* o) {
    const auto k = t ? hn::MulAdd(hn::LoadU(df, t), tg, gain) : gain;
    auto encoded = [&](const float* s) {
      // Each call advances the generators, so every block draws three deviates per lane, in R, G,
      // B order.
      return hn::GatherIndex(df, table, noisyIndex(hn::Mul(hn::LoadU(df, s), k), e, state));
    };
    const auto er = encoded(rs), eg = encoded(gs), eb = encoded(bs);
    const auto y = hn::MulAdd(kr, er, hn::MulAdd(kg, eg, hn::Mul(kb, eb)));
    // Rounded to the nearest byte, clamped to 0..255.
    auto toByte = [&](hn::Vec<DF> v) { return hn::ConvertTo(di, hn::Min(hn::Max(v, zero), top)); };
    const auto cb = toByte(hn::MulAdd(cbScale, hn::Sub(eb, y), mid));
    const auto cr = toByte(hn::MulAdd(crScale, hn::Sub(er, y), mid));
    // Cb goes in the low byte and Cr in the high byte of a 16-bit value; on a little-endian
    // machine this stores them as the byte pair Cb, Cr.
    const auto pair = hn::Or(cb, hn::ShiftLeft<8>(hn::Min(cr, hn::Set(di, 255))));
    hn::StoreU(hn::DemoteTo(d16, hn::Min(pair, hn::Set(di, 0xFFFF))), d16,
               reinterpret_cast<std::uint16_t*>(o));
  };
  int x = 0;
  for (; x + lanes <= width; x += lanes) {
    // The output advances two bytes per chroma sample, one for Cb and one for Cr.
    one(r + x, g + x, b + x, torch ? torch + x : nullptr, out + 2 * x);
  }
  if (x < width) {
    HWY_ALIGN float rs[kNoiseLanes] = {}, gs[kNoiseLanes] = {}, bs[kNoiseLanes] = {},
                    t[kNoiseLanes] = {};
    HWY_ALIGN std::uint8_t o[2 * kNoiseLanes];
    for (int i = x; i < width; ++i) {
      rs[i - x] = r[i];
      gs[i - x] = g[i];
      bs[i - x] = b[i];
      if (torch) t[i - x] = torch[i];
    }
    one(rs, gs, bs, torch ? t : nullptr, o);
    // The copy covers two output bytes for each remaining sample.
    for (int i = 2 * x; i < 2 * width; ++i) out[i] = o[i - 2 * x];
  }
  hn::StoreU(state, du, noise.lanes);
}

void ExposeLinear(const float* scene, const float* torch, float torchGain, int width,
                  const Exposure& e, NoiseState& noise, float* out) {
  const DF df;
  const DU du;
  const int lanes = int(hn::Lanes(df));
  auto state = hn::LoadU(du, noise.lanes);
  const auto gain = hn::Set(df, e.gain), tg = hn::Set(df, torchGain), read2 = hn::Set(df, e.read2),
             scale = hn::Set(df, e.toIndex);
  auto one = [&](const float* s, const float* t, float* o) {
    const auto g = t ? hn::MulAdd(hn::LoadU(df, t), tg, gain) : gain;
    const auto electrons = hn::Mul(hn::LoadU(df, s), g);
    const auto noisy =
        e.noise ? hn::MulAdd(hn::Sqrt(hn::Add(electrons, read2)), nextNormal(state), electrons)
                : electrons;
    // The result is in the same units as the encoded kernels' table index before clamping and
    // truncation.
    hn::StoreU(hn::Mul(noisy, scale), df, o);
  };
  int x = 0;
  for (; x + lanes <= width; x += lanes) one(scene + x, torch ? torch + x : nullptr, out + x);
  if (x < width) {
    HWY_ALIGN float s[kNoiseLanes] = {}, t[kNoiseLanes] = {}, o[kNoiseLanes];
    for (int i = x; i < width; ++i) {
      s[i - x] = scene[i];
      if (torch) t[i - x] = torch[i];
    }
    one(s, torch ? t : nullptr, o);
    for (int i = x; i < width; ++i) out[i] = o[i - x];
  }
  hn::StoreU(state, du, noise.lanes);
}

bool FocusWeights(const std::uint16_t* codes, const FocusShare& share, int width, float* out) {
  const DF df;
  const DI di;
  const hn::Rebind<std::uint16_t, DI> d16;
  const int lanes = int(hn::Lanes(df));
  const auto step = hn::Set(df, share.step), lens = hn::Set(df, share.lens),
             perDioptre = hn::Set(df, share.perDioptre), one = hn::Set(df, 1.f);
  // This six-bit mask selects the pixel's own depth code; the upper field is read by shifting
  // right six.
  const auto low = hn::Set(di, 63);
  // The share of one depth code: min(1, |code * step - lens| * perDioptre).
  auto of = [&](hn::Vec<DI> code) {
    const auto d = hn::Sub(hn::Mul(hn::ConvertTo(df, code), step), lens);
    return hn::Min(one, hn::Mul(hn::Abs(d), perDioptre));
  };
  auto most = hn::Zero(df);
  int x = 0;
  for (; x + lanes <= width; x += lanes) {
    const auto code = hn::PromoteTo(di, hn::LoadU(d16, codes + x));
    // A pixel takes the larger share of its two depths: with step 0.1, lens 1.0 and perDioptre 2,
    // code 970 holds own depth 10 (1.0 dioptre, share 0) and depth 15 (1.5 dioptres, share 1), so
    // its weight is 1.
    const auto w = hn::Max(of(hn::And(code, low)), of(hn::ShiftRight<6>(code)));
    // most keeps each lane's largest weight, so a single test after the loop tells whether any
    // vector lane was above zero.
    most = hn::Max(most, w);
    hn::StoreU(w, df, out + x);
  }
  bool any = !hn::AllFalse(df, hn::Gt(most, hn::Zero(df)));
  for (; x < width; ++x) {
    auto one1 = [&](int code) {
      return std::min(1.f, std::fabs(float(code) * share.step - share.lens) * share.perDioptre);
    };
    out[x] = std::max(one1(codes[x] & 63), one1(codes[x] >> 6));
    any |= out[x] > 0;
  }
  return any;
}

void BlendRow(const float* sharp, const float* blurred, const float* weight, int width,
              float* out) {
  const DF df;
  const int lanes = int(hn::Lanes(df));
  int x = 0;
  for (; x + lanes <= width; x += lanes) {
    const auto s = hn::LoadU(df, sharp + x);
    const auto d = hn::Sub(hn::LoadU(df, blurred + x), s);
    // A weight of 0 keeps the sharp value, and a weight of 1 takes the blurred one.
    hn::StoreU(hn::MulAdd(hn::LoadU(df, weight + x), d, s), df, out + x);
  }
  for (; x < width; ++x) out[x] = sharp[x] + weight[x] * (blurred[x] - sharp[x]);
}

void BlendRowHalf(const float* sharp, const float* blurred, const float* weight, int width,
                  float* out) {
  const DF df;
  const DI di;
  const int lanes = int(hn::Lanes(df));
  // Each half-resolution value serves two neighbouring pixels: lane i takes lane i / 2.
  const auto twice = hn::IndicesFromVec(df, hn::ShiftRight<1>(hn::Iota(di, 0)));
  int x = 0;
  for (; x + lanes <= width; x += lanes) {
    const auto s = hn::LoadU(df, sharp + x);
    // x is a multiple of the lane count, so x / 2 is pixel x's half-row position; near the row's
    // end, the full-width load reads past the half row.
    const auto b = hn::TableLookupLanes(hn::LoadU(df, blurred + x / 2), twice);
    const auto w = hn::TableLookupLanes(hn::LoadU(df, weight + x / 2), twice);
    hn::StoreU(hn::MulAdd(w, hn::Sub(b, s), s), df, out + x);
  }
  for (; x < width; ++x) out[x] = sharp[x] + weight[x / 2] * (blurred[x / 2] - sharp[x]);
}

}  // namespace HWY_NAMESPACE
}  // namespace platform::sensor
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace platform::sensor {

// HWY_EXPORT collects each kernel's per-target versions into a table, and HWY_DYNAMIC_DISPATCH
// picks the best one for this processor.
HWY_EXPORT(ExposeLuma);
HWY_EXPORT(ExposeChroma);
HWY_EXPORT(FocusWeights);
HWY_EXPORT(ExposeLinear);
HWY_EXPORT(BlendRow);
HWY_EXPORT(BlendRowHalf);

// Each lane's 32-bit state comes from mixing successive 64-bit increments of the seed, so the same
// seed gives the same lanes and nearby seeds give unrelated ones.
NoiseState::NoiseState(std::uint64_t seed) {
  std::uint64_t x = seed;
  for (auto& lane : lanes) {
    std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    lane = std::uint32_t(z ^ (z >> 31)) | 1u;  // xorshift needs a state other than zero
  }
}

// The exported functions only forward to the chosen target's kernel.
void exposeLuma(const float* scene, const float* torch, float torchGain, int width,
                const Exposure& e, const std::int32_t* table, NoiseState& noise,
                std::uint8_t* out) {
  HWY_DYNAMIC_DISPATCH(ExposeLuma)(scene, torch, torchGain, width, e, table, noise, out);
}

void exposeChroma(const float* r, const float* g, const float* b, const float* torch,
                  float torchGain, int width, const Exposure& e, const float* table, float scale,
                  NoiseState& noise, std::uint8_t* out) {
  HWY_DYNAMIC_DISPATCH(ExposeChroma)
  (r, g, b, torch, torchGain, width, e, table, scale, noise, out);
}

void exposeLinear(const float* scene, const float* torch, float torchGain, int width,
                  const Exposure& e, NoiseState& noise, float* out) {
  HWY_DYNAMIC_DISPATCH(ExposeLinear)(scene, torch, torchGain, width, e, noise, out);
}

bool focusWeights(const std::uint16_t* codes, const FocusShare& share, int width, float* out) {
  return HWY_DYNAMIC_DISPATCH(FocusWeights)(codes, share, width, out);
}

void blendRow(const float* sharp, const float* blurred, const float* weight, int width,
              float* out) {
  HWY_DYNAMIC_DISPATCH(BlendRow)(sharp, blurred, weight, width, out);
}

void blendRowHalf(const float* sharp, const float* blurred, const float* weight, int width,
                  float* out) {
  HWY_DYNAMIC_DISPATCH(BlendRowHalf)(sharp, blurred, weight, width, out);
}

}  // namespace platform::sensor
#endif

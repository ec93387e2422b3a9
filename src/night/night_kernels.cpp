/*
 * Builds the night module's row kernels once per instruction set with Highway. foreach_target
 * re-includes this same file, named by HWY_TARGET_INCLUDE, once per target, compiling the
 * HWY_NAMESPACE block each time. The HWY_ONCE block is compiled only once: it exports the
 * per-target tables and wraps each kernel in a function that dispatches to the best target at run
 * time. Each vector kernel handles whole vectors with unaligned loads and finishes the last n mod
 * lanes values in a scalar loop.
 */
#include "night/night_kernels.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "night/night_kernels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>

HWY_BEFORE_NAMESPACE();
namespace umbrix::night {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;

float SquaredDifference(const float* a, const float* b, int n) {
  const DF df;
  const int lanes = int(hn::Lanes(df));
  auto sum = hn::Zero(df);
  int i = 0;
  for (; i + lanes <= n; i += lanes) {
    const auto d = hn::Sub(hn::LoadU(df, a + i), hn::LoadU(df, b + i));
    sum = hn::MulAdd(d, d, sum);
  }
  // Partial sums stay in separate lanes and are reduced once, so the result can differ in its last
  // bits from a sequential sum.
  float total = hn::GetLane(hn::SumOfLanes(df, sum));
  for (; i < n; ++i) total += (a[i] - b[i]) * (a[i] - b[i]);
  return total;
}

void Accumulate(const float* v, float w, int n, float* acc) {
  const DF df;
  const int lanes = int(hn::Lanes(df));
  const auto vw = hn::Set(df, w);
  int i = 0;
  for (; i + lanes <= n; i += lanes)
    hn::StoreU(hn::MulAdd(hn::LoadU(df, v + i), vw, hn::LoadU(df, acc + i)), df, acc + i);
  for (; i < n; ++i) acc[i] += w * v[i];
}

void Wiener(const float* x, const float* m, const float* q, const float* level, float a, float b,
            int n, float* out) {
  const DF df;
  const int lanes = int(hn::Lanes(df));
  const auto va = hn::Set(df, a), vb = hn::Set(df, b), zero = hn::Zero(df),
             tiny = hn::Set(df, 1e-12f);
  int i = 0;
  for (; i + lanes <= n; i += lanes) {
    const auto mean = hn::LoadU(df, m + i);
    // var = q - m^2 is floored at 1e-12, so keep never divides by zero and stays in 0..1. For
    // example, var 0.04 and noise 0.01 keep 0.75 of x - m.
    const auto var = hn::Max(hn::NegMulAdd(mean, mean, hn::LoadU(df, q + i)), tiny);
    const auto light = level ? hn::LoadU(df, level + i) : mean;
    // Negative light counts as zero, so the noise variance is never below a.
    const auto noise = hn::MulAdd(hn::Max(light, zero), vb, va);
    const auto keep = hn::Div(hn::Max(hn::Sub(var, noise), zero), var);
    hn::StoreU(hn::MulAdd(keep, hn::Sub(hn::LoadU(df, x + i), mean), mean), df, out + i);
  }
  for (; i < n; ++i) {
    const float var = std::max(q[i] - m[i] * m[i], 1e-12f);
    const float noise = a + b * std::max(level ? level[i] : m[i], 0.f);
    out[i] = m[i] + std::max(var - noise, 0.f) / var * (x[i] - m[i]);
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace umbrix::night
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace umbrix::night {

HWY_EXPORT(SquaredDifference);
HWY_EXPORT(Accumulate);
HWY_EXPORT(Wiener);

float squaredDifference(const float* a, const float* b, int n) {
  return HWY_DYNAMIC_DISPATCH(SquaredDifference)(a, b, n);
}
void accumulate(const float* v, float w, int n, float* acc) {
  HWY_DYNAMIC_DISPATCH(Accumulate)(v, w, n, acc);
}
// Plain loops: the compiler vectorises them well enough, and three-way interleaved 16-bit
// loads are not in every instruction set's build.
void deinterleave(const std::uint16_t* rgb, float black, float scale, int n, float* r, float* g,
                  float* b) {
  for (int i = 0; i < n; ++i) {
    r[i] = (float(rgb[3 * i]) - black) * scale;
    g[i] = (float(rgb[3 * i + 1]) - black) * scale;
    b[i] = (float(rgb[3 * i + 2]) - black) * scale;
  }
}
void lumaOfCodes(const std::uint16_t* rgb, float black, float scale, int n, float* out) {
  // Subtracting 4 * black from the sum r + 2g + b and then multiplying by scale / 4 equals ((r +
  // 2g + b) / 4 - black) * scale, with one subtraction per value.
  const float quarter = scale / 4, pedestal = 4 * black;
  for (int i = 0; i < n; ++i)
    out[i] = (float(rgb[3 * i]) + 2.f * float(rgb[3 * i + 1]) + float(rgb[3 * i + 2]) - pedestal) *
             quarter;
}
void wiener(const float* x, const float* m, const float* q, const float* level, float a, float b,
            int n, float* out) {
  HWY_DYNAMIC_DISPATCH(Wiener)(x, m, q, level, a, b, n, out);
}

}  // namespace umbrix::night
#endif

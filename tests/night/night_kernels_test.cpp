// The night module's vector kernels against plain arithmetic, on every instruction set this
// processor offers, at lengths that leave a partial vector at the end.

#include "night/night_kernels.h"

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

using namespace umbrix::night;

namespace {

template <typename F>
void forEachTarget(F body) {
  const std::int64_t all = hwy::SupportedTargets();
  for (std::int64_t targets = all; targets != 0; targets &= targets - 1) {
    const std::int64_t target = targets & -targets;
    hwy::SetSupportedTargetsForTest(target);
    SCOPED_TRACE(hwy::TargetName(target));
    body();
  }
  hwy::SetSupportedTargetsForTest(0);
}

std::vector<float> randomValues(int n, unsigned seed, float lo = -1, float hi = 1) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(static_cast<std::size_t>(n));
  for (auto& x : v) x = d(rng);
  return v;
}

}  // namespace

TEST(NightKernelsTest, EveryKernelAgreesWithPlainArithmeticOnEveryTarget) {
  forEachTarget([] {
    for (const int n : {1, 7, 16, 37, 130}) {
      SCOPED_TRACE(n);
      const auto a = randomValues(n, 1), b = randomValues(n, 2);
      double expected = 0;
      for (int i = 0; i < n; ++i) expected += double(a[i] - b[i]) * (a[i] - b[i]);
      EXPECT_NEAR(squaredDifference(a.data(), b.data(), n), expected, 1e-4 * (1 + expected));

      auto acc = randomValues(n, 3);
      const auto before = acc;
      accumulate(a.data(), 0.75f, n, acc.data());
      for (int i = 0; i < n; ++i) EXPECT_NEAR(acc[i], before[i] + 0.75f * a[i], 1e-6);

      std::vector<std::uint16_t> codes(std::size_t(3) * n);
      std::mt19937 rng(4);
      for (auto& c : codes) c = std::uint16_t(rng() & 0xFFFF);
      std::vector<float> r(n), g(n), bl(n), luma(n);
      deinterleave(codes.data(), 4096.f, 1.f / 61439, n, r.data(), g.data(), bl.data());
      lumaOfCodes(codes.data(), 4096.f, 1.f / 61439, n, luma.data());
      for (int i = 0; i < n; ++i) {
        const float er = (codes[3 * i] - 4096.f) / 61439, eg = (codes[3 * i + 1] - 4096.f) / 61439,
                    eb = (codes[3 * i + 2] - 4096.f) / 61439;
        EXPECT_NEAR(r[i], er, 1e-6);
        EXPECT_NEAR(g[i], eg, 1e-6);
        EXPECT_NEAR(bl[i], eb, 1e-6);
        EXPECT_NEAR(luma[i], (er + 2 * eg + eb) / 4, 1e-6);
      }

      // The Wiener filter: flat where the window's variance is all noise, untouched where the
      // noise is nothing, in between by the share above the noise.
      const auto x = randomValues(n, 5), m = randomValues(n, 6, 0, 1), v = randomValues(n, 7, 0, 1);
      std::vector<float> q(n), out(n);
      for (int i = 0; i < n; ++i) q[i] = m[i] * m[i] + v[i];
      // The noise's level from the window's mean, or from another plane.
      const auto light = randomValues(n, 8, -0.2f, 1);
      for (const float* level : {static_cast<const float*>(nullptr), light.data()}) {
        wiener(x.data(), m.data(), q.data(), level, 0.1f, 0.3f, n, out.data());
        for (int i = 0; i < n; ++i) {
          const float noise = 0.1f + 0.3f * std::max(0.f, level ? level[i] : m[i]);
          const float keep = std::max(0.f, v[i] - noise) / std::max(v[i], 1e-12f);
          EXPECT_NEAR(out[i], m[i] + keep * (x[i] - m[i]), 1e-4);
        }
      }
    }
  });
}

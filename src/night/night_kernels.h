#pragma once
// The night module's per-row arithmetic, a vector of values at a time, built for each
// instruction set the processor may have and picked once at run time.

#include <cstdint>

namespace umbrix::night {

// The sum of (a[i] - b[i])^2 over n values.
float squaredDifference(const float* a, const float* b, int n);

// acc[i] += w * v[i].
void accumulate(const float* v, float w, int n, float* acc);

// Interleaved linear codes (red, green, blue) to three planes of values in units of full scale
// above black: (code - black) * scale.
void deinterleave(const std::uint16_t* rgb, float black, float scale, int n, float* r, float* g,
                  float* b);

// Luminance (r + 2g + b) / 4 of interleaved codes, in units of full scale above black.
void lumaOfCodes(const std::uint16_t* rgb, float black, float scale, int n, float* out);

// The local Wiener filter: with the window's mean m, mean of squares q and the noise variance
// noise at each value, out = m + max(0, var - noise) / var * (x - m), var = q - m^2. The noise
// variance is a + b * max(level, 0) (shot noise grows with the light), the level being m itself
// when `level` is null.
void wiener(const float* x, const float* m, const float* q, const float* level, float a, float b,
            int n, float* out);

}  // namespace umbrix::night

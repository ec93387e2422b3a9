#pragma once
// The vector steps of the processor back end's one-pass chain, built for each instruction set
// the processor may have and picked once at run time.

#include <cstdint>

namespace umbrix::render::fused {

// The saturation and the monochrome tint of `pixels` pixels, each rounded to bytes as its own
// draw would: saturation s (skipped when `saturate` is false), then the tint with `intensity`
// and the tint colour (skipped when `tint` is nullptr), then each colour byte v becomes table[v]
// (skipped when `table` is nullptr; a gamma or exposure drawn next). The same float operations
// in the same order as the per-pixel code, so the same bytes. `in` may be `out`.
void saturateAndTint(const std::uint8_t* in, std::uint8_t* out, int pixels, bool saturate, float s,
                     const float* tint, float intensity, const std::uint8_t* table = nullptr);

// Whether this processor looks bytes up in a table a vector at a time; without that the tables
// are read one byte at a time, slower than scaleColours.
bool hasByteTables();

// Each colour byte v of `pixels` pixels becomes table[v] (256 entries); alpha is kept. `in` may
// be `out`.
void lookupColours(const std::uint8_t* in, std::uint8_t* out, const std::uint8_t* table,
                   int pixels);

// The horizontal half of the bilinear blend, for `pixels` target pixels: channel c of pixel i is
// row[left[i]][c] * (256 - w) + row[right[i]][c] * w with w = weights[4 * i] (an 8-bit weight
// repeated for the four channels). `row` is `rowPixels` pixels long.
void blendAcross(const std::uint8_t* row, int rowPixels, const std::int32_t* left,
                 const std::int32_t* right, const std::uint16_t* weights, std::uint16_t* out,
                 int pixels);

// The vertical half: the bytes of top[j] * (256 - weight) + bottom[j] * weight for the four
// channels of `pixels` pixels, each the reference sampler's byte for that bilinear sum, then
// each colour byte v becomes table[v] unless `table` is nullptr. `first[v]` is the smallest sum
// that gives byte v (first[256] beyond every sum). `first[v]` lies within
// [tieLow, tieHigh] (tieLow <= 0 <= tieHigh) of v's rounding tie v * 65536 - 32768: only sums
// that close to a tie are looked up, every other one is rounded to nearest.
void blendDown(const std::uint16_t* top, const std::uint16_t* bottom, unsigned weight,
               const std::uint32_t* first, int tieLow, int tieHigh, const std::uint8_t* table,
               std::uint8_t* out, int pixels);

// For `pixels` pixels of four channels: each colour byte v becomes min(255, (v * gain + 32768)
// >> 16) (gain below 2^24), alpha is kept. The exposure gain as the last stage of a chain.
void scaleColours(const std::uint8_t* in, std::uint8_t* out, std::uint32_t gain, int pixels);

}  // namespace umbrix::render::fused

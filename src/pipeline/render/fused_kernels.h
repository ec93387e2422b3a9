#pragma once
// The vector steps of the processor back end's one-pass chain, built for each instruction set
// the processor may have and picked once at run time.

#include <cstdint>

namespace umbrix::render::fused {

// out[j] = top[j] * (256 - weight) + bottom[j] * weight for `count` bytes (at most 65280).
void blendRows(const std::uint8_t* top, const std::uint8_t* bottom, unsigned weight,
               std::uint16_t* out, int count);

// For `pixels` pixels of four channels: the bilinear sum a * (256 - w) + b * w (a, b from
// blendRows, w one 8-bit weight per pixel repeated for its four channels) turned into bytes.
// `first[v]` is the smallest sum that gives byte v (first[256] beyond every sum): sums close
// to a rounding tie take their byte from it, so the bytes are exactly the reference's.
void blendColumns(const std::uint16_t* a, const std::uint16_t* b, const std::uint16_t* weights,
                  const std::uint32_t* first, std::uint8_t* out, int pixels);

// blendColumns with a and b read from one row of blended sums: pixel i takes the four channels
// at pixel index left[i] and right[i] of `row` (`rowPixels` pixels long), with weight
// weights[4 * i] (repeated for the four channels). The indices and weights are computed once per
// frame.
void blendColumnsAt(const std::uint16_t* row, int rowPixels, const std::int64_t* left,
                    const std::int64_t* right, const std::uint16_t* weights,
                    const std::uint32_t* first, std::uint8_t* out, int pixels);

// The saturation and the monochrome tint of `pixels` pixels, each rounded to bytes as its own
// draw would: saturation s (skipped when `saturate` is false), then the tint with `intensity`
// and the tint colour (skipped when `tint` is nullptr). The same float operations in the same
// order as the per-pixel code, so the same bytes.
void saturateAndTint(const std::uint8_t* in, std::uint8_t* out, int pixels, bool saturate, float s,
                     const float* tint, float intensity);

// For `pixels` pixels of four channels: each colour byte v becomes min(255, (v * gain + 32768)
// >> 16) (gain below 2^24), alpha is kept. The exposure gain as the last stage of a chain.
void scaleColours(const std::uint8_t* in, std::uint8_t* out, std::uint32_t gain, int pixels);

}  // namespace umbrix::render::fused

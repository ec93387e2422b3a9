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

}  // namespace umbrix::render::fused

#pragma once
// The simulated sensor's per-pixel exposure (light -> electrons with shot and read noise -> ISO
// gain -> encoded value), a vector of pixels at a time, built for each instruction set the
// processor may have and picked once at run time.

#include <cstdint>

namespace platform::sensor {

// Independent noise generators, one per vector lane (at most kNoiseLanes lanes), carried from
// row to row. Seeded from one number, so a frame's noise depends on its seed only.
constexpr int kNoiseLanes = 64;
struct NoiseState {
  std::uint32_t lanes[kNoiseLanes];
  explicit NoiseState(std::uint64_t seed);
};

struct Exposure {
  float gain;         // electrons per unit of scene value (torch light excluded)
  float read2;        // read noise variance, electrons squared
  float toIndex;      // electrons -> table index
  int tableSize;      // indices are clamped to [0, tableSize - 1]
  bool noise = true;  // false: the expected electrons, without shot or read noise
};

// Luma: out[x] = table[index(scene[x] * (gain + torchGain * torch[x]) + noise)]; torch may be
// null. The noise's deviates come from `noise`'s generators.
void exposeLuma(const float* scene, const float* torch, float torchGain, int width,
                const Exposure& e, const std::int32_t* table, NoiseState& noise, std::uint8_t* out);

// Chroma of 2x2 blocks: the three colour planes' light gathered over four pixels (gain and
// read2 for the block), encoded by the float table, then turned into interleaved Cb/Cr with
// `scale` (255 full range, 224 video range).
void exposeChroma(const float* r, const float* g, const float* b, const float* torch,
                  float torchGain, int width, const Exposure& e, const float* table, float scale,
                  NoiseState& noise, std::uint8_t* out);

// Linear values: out[x] = (electrons with shot and read noise) * e.toIndex, where the
// electrons are scene[x] * (gain + torchGain * torch[x]); neither clamped nor rounded, so that a
// value below black keeps its noise. torch may be null.
void exposeLinear(const float* scene, const float* torch, float torchGain, int width,
                  const Exposure& e, NoiseState& noise, float* out);

// Depth of field. A depth code holds a pixel's own depth (low six bits) and the nearest depth
// within the blur's reach (the six above), in steps of `step` dioptres; each depth's share of
// the blurred scene is min(1, |depth - lens| * perDioptre) and a pixel takes the larger of its
// two. Writes a row of weights and says whether any is above zero.
struct FocusShare {
  float step;
  float lens;
  float perDioptre;
};
bool focusWeights(const std::uint16_t* codes, const FocusShare& share, int width, float* out);

// out[x] = sharp[x] + weight[x] * (blurred[x] - sharp[x]), for a row whose blurred values and
// weights are at the same resolution as the sharp ones...
void blendRow(const float* sharp, const float* blurred, const float* weight, int width, float* out);
// ...and for a luma row whose blurred values and weights are at half resolution (x / 2); both
// may be read up to a vector's width past the half row's end.
void blendRowHalf(const float* sharp, const float* blurred, const float* weight, int width,
                  float* out);

}  // namespace platform::sensor

#pragma once
// The temporal denoiser's rows, a vector of samples at a time, built for each instruction set
// the processor may have and picked once at run time. Every row has a plain per-sample twin
// (the rows' ends use it), and every build gives exactly its values: the arithmetic is integer.
//
// Values: the running estimate holds 8-bit samples in fixed point with 6 fraction bits (Q6);
// the blend weight of the new sample is in Q15 (32767 = take the new sample as it is).

#include <cstddef>
#include <cstdint>

namespace umbrix::denoise {

// How far the new sample moves the estimate, by how much the two differ: for each brightness
// code (0..255) of the picture there, the noise-free difference's threshold and the slope of
// the weight above it, once for a five-sample sum of differences (which averages the noise
// down and finds weak motion) and once for the sample's own difference (which finds motion too
// thin for the sum). weight = max(floor, min(span, max(0, m - threshold)) * slope).
struct BlendTable {
  std::int16_t boxThreshold[256];  // the sum of five differences, each in Q4
  std::int16_t boxSpan[256];
  std::int16_t boxSlope[256];
  std::int16_t pixelThreshold[256];  // the sample's difference, Q6
  std::int16_t pixelSpan[256];
  std::int16_t pixelSlope[256];
};

struct RowArgs {
  const std::uint8_t* in = nullptr;        // the new row
  const std::int16_t* estimate = nullptr;  // the estimate's row, already moved to match `in`
  // The luma row whose value picks a vector's thresholds (the new frame's, at luma resolution:
  // a chroma row's element x lies over luma pixel x).
  const std::uint8_t* brightness = nullptr;
  int brightnessCount = 0;
  int count = 0;  // samples in the row
  int step = 1;   // 1 for luma, 2 for interleaved Cb/Cr
  // The estimate may be read at [estimateFirst, estimateEnd) only (a moved estimate has rows
  // that miss a strip at the side); outside, the nearest sample in it stands in.
  int estimateFirst = 0;
  int estimateEnd = 0;
  const BlendTable* table = nullptr;
  std::int16_t floor = 6554;            // the smallest weight of the new sample (Q15)
  std::int16_t* estimateOut = nullptr;  // the new estimate's row
  std::uint8_t* out = nullptr;          // the row as 8-bit samples
  std::int16_t* differences = nullptr;  // room for `count` differences, the row's own work
};

// Blends one row; returns how many samples counted as moving (weight above one half). The
// thresholds are picked once per vector of samples, by the brightness at its middle, so they
// follow the picture without a lookup per sample.
std::size_t blendRow(const RowArgs& args);
// How many samples a vector of blendRow holds on this processor.
int blendRowLanes();
// The same a sample at a time, with the thresholds picked per `lanes` samples as blendRow
// picks them: the reference every instruction set must match.
std::size_t blendRowPlain(const RowArgs& args, int lanes);

// The sum of absolute differences of two rows of bytes.
std::uint64_t sumOfAbsoluteDifferences(const std::uint8_t* a, const std::uint8_t* b, int count);

// The estimate restarted from a row of samples: estimate = in << 6.
void restartRow(const std::uint8_t* in, int count, std::int16_t* estimate);

}  // namespace umbrix::denoise

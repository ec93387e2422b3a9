#pragma once
// The camera's frame conversion: a capture buffer (bi-planar 4:2:0 or BGRA) into the RGBA
// pixels the filters take, turned upright and optionally scaled down on the way.
//
// Speed matters: it runs for every live frame before the filter chain. Rows are converted with
// vector instructions (fixed point, one pass), and the turn is a copy of whole converted rows
// (no turn or a flip) or of short bands of them (a quarter turn), so the source is read in
// order whatever the rotation.

#include <array>
#include <cstddef>
#include <cstdint>

#include "pipeline/vizel_types.h"
#include "platform/media/sample_buffer.h"

namespace umbrix {

// Column-major 3x3 luma/chroma -> RGB matrices, applied to (Y, Cb - 0.5, Cr - 0.5).
using VizelColorMatrix = std::array<float, 9>;
extern const VizelColorMatrix kVizelColorConversion601;
extern const VizelColorMatrix kVizelColorConversion601FullRange;
extern const VizelColorMatrix kVizelColorConversion709;

// Converts a bi-planar 4:2:0 buffer (or copies a BGRA one) into RGBA pixels of
// outWidth x outHeight, turned by `rotation` (outWidth/outHeight are the turned size; a smaller
// size scales down, nearest pixel). Video range subtracts 16/255 from the luma first. Large
// frames are split between two threads.
void VizelConvertToRGBA(const platform::MediaPixelBuffer& source, const VizelColorMatrix& matrix,
                        bool fullRange, VizelRotationMode rotation, int outWidth, int outHeight,
                        std::uint8_t* destination, std::size_t destinationBytesPerRow);

namespace camera {

// One pixel's conversion in the fixed point the vector rows use: for checking them and for the
// odd pixel at a row's end.
struct ConversionCoefficients {
  std::int32_t luma;                // 1/65536 per luma step
  std::int32_t lumaOffset;          // 0 (full range) or 16 (video range)
  std::int32_t rCr, gCb, gCr, bCb;  // 1/32768 per half chroma step, applied to 2 * C - 255
};
ConversionCoefficients conversionCoefficients(const VizelColorMatrix& matrix, bool fullRange);
// Little-endian RGBA (alpha 255) of one luma/chroma sample.
std::uint32_t convertPixel(const ConversionCoefficients& c, int y, int cb, int cr);
// One row of `width` pixels: luma row, its interleaved Cb/Cr row (width rounded up to even).
void convertRowNV12(const ConversionCoefficients& c, const std::uint8_t* luma,
                    const std::uint8_t* chroma, int width, std::uint32_t* out);

}  // namespace camera

}  // namespace umbrix

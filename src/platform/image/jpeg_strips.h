#pragma once
// A JPEG encoded on several threads at once.
//
// libjpeg-turbo encodes on one thread, and a full-size photo is the slowest step between the
// shutter and the saved file. The picture is cut into horizontal bands of whole MCU rows, each
// band is encoded on its own as a complete JPEG, and the bands' entropy-coded data are joined
// into one baseline JPEG with restart markers between them: a restart resets exactly what a
// fresh encode starts from (the DC predictions, the bit buffer), so the joined file decodes to
// the same pixels as a single-pass encode, in every JPEG decoder.

#include <cstdint>
#include <string>

namespace platform::jpeg {

// Straight RGBA rows; `subsampling` and `quality` as for tjCompress2. Returns the JPEG (JFIF,
// no EXIF), or an empty string when the picture is too small to be worth splitting, `threads`
// is below 2, or anything about the bands is unexpected: the caller then encodes in one pass.
std::string encodeInStrips(const std::uint8_t* rgba, int width, int height, int bytesPerRow,
                           int subsampling, int quality, unsigned threads);

}  // namespace platform::jpeg

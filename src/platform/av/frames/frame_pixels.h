#pragma once
// Converting pictures between our packed 32-bit pixel rows and FFmpeg's frames.
//
// libswscale's vector code reads and writes whole registers at a time: up to 32 bytes past the
// end of a row, and on the last row past the end of a buffer that holds exactly width x height
// pixels (a 828-pixel-wide RGBA picture gets 16 bytes written after it, a 1080-pixel-wide one
// 32). So libswscale only ever sees frames that FFmpeg allocated itself, with aligned rows and
// padding after the last one; our pixels are copied into such a frame, or out of one.
//
// A converter is used by one thread at a time; it keeps its scaler and its frame for the next
// picture of the same size.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/result.h"

struct AVFrame;
struct SwsContext;

namespace platform {

class FrameConverter {
 public:
  FrameConverter() = default;
  ~FrameConverter();
  FrameConverter(const FrameConverter&) = delete;
  FrameConverter& operator=(const FrameConverter&) = delete;

  // A decoded frame as RGBA rows of exactly width x 4 bytes, top to bottom, in the frame's own
  // colour matrix (BT.709 or else BT.601) and range. Fails (domain "frame", an errno code) for
  // a frame without a size or in a format that cannot be converted.
  Result<void> toPackedRgba(const AVFrame& frame, std::vector<std::uint8_t>& rgba);

  // `height` rows of `width` 32-bit pixels, `bytesPerRow` apart (RGBA, or BGRA when `bgra`),
  // scaled into `frame`: its size and pixel format as set, its buffers allocated. Fails when
  // the pixels cannot be converted.
  Result<void> fromPackedPixels(const std::uint8_t* pixels, std::size_t bytesPerRow, int width,
                                int height, bool bgra, AVFrame& frame);

 private:
  // The frame the pixels pass through: `format`, `width` x `height`, allocated by FFmpeg.
  AVFrame* staging(int format, int width, int height);

  SwsContext* scaler_ = nullptr;
  AVFrame* staging_ = nullptr;
  // The colour details the scaler was set up with (it loses them when it is made anew).
  SwsContext* detailsFor_ = nullptr;
  int colorspace_ = -1;
  int range_ = -1;
};

}  // namespace platform

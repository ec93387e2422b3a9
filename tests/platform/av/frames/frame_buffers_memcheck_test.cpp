// Run under valgrind (see CMakeLists.txt), which sees every byte read or written outside a heap
// block, also by libswscale's assembly. The sizes include those where a buffer of exactly
// width x height pixels is overrun: 828 pixels wide (iphone-xr), 750 (iphone-8), 1080, and the
// 568x320 frames of a phone's turned movie.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

#include <string>
#include <vector>

#include "platform/av/frames/frame_pixels.h"

namespace {

struct Size {
  int width, height;
};

const Size kPhoneSizes[] = {{828, 1792}, {750, 1334}, {1080, 1920}, {568, 320}, {320, 568}};

struct FrameFreer {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;

// A 4:2:0 frame as the decoder hands it over, allocated by FFmpeg.
FramePtr yuvFrame(int width, int height) {
  FramePtr frame(av_frame_alloc());
  if (!frame) return nullptr;
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = width;
  frame->height = height;
  if (av_frame_get_buffer(frame.get(), 0) < 0) return nullptr;
  return frame;
}

TEST(FrameBuffers, DecodedFramesBecomePackedRgbaWithinTheirBuffers) {
  for (const Size& size : kPhoneSizes) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    FramePtr frame = yuvFrame(size.width, size.height);
    ASSERT_TRUE(frame);
    // Pure red in BT.601 limited range.
    const int planes[3][2] = {
        {81, size.height}, {90, (size.height + 1) / 2}, {240, (size.height + 1) / 2}};
    for (int p = 0; p < 3; ++p)
      memset(frame->data[p], planes[p][0], std::size_t(frame->linesize[p]) * planes[p][1]);
    platform::FrameConverter converter;
    std::vector<std::uint8_t> rgba;
    // Twice: the second picture reuses the converter's frame.
    for (int round = 0; round < 2; ++round) {
      const platform::Result<void> converted = converter.toPackedRgba(*frame, rgba);
      ASSERT_TRUE(converted) << converted.error().message;
      ASSERT_EQ(rgba.size(), std::size_t(size.width) * size.height * 4);
      for (std::size_t at :
           {std::size_t(0), rgba.size() / 2 + 4 * (size.width / 2), rgba.size() - 4}) {
        EXPECT_GT(rgba[at], 240) << at;
        EXPECT_LT(rgba[at + 1], 15) << at;
        EXPECT_LT(rgba[at + 2], 15) << at;
        EXPECT_EQ(rgba[at + 3], 255) << at;
      }
    }
  }
}

TEST(FrameBuffers, PackedPixelsAreEncodedFromWithinTheirBuffers) {
  // Tightly packed pixels, as the movie writer gets them, into the encoder's 4:2:0 frame; odd
  // sizes are scaled to the even encoded size.
  std::vector<std::pair<Size, Size>> cases;
  for (const Size& size : kPhoneSizes) cases.push_back({size, size});
  cases.push_back({{829, 1793}, {828, 1792}});
  cases.push_back({{1081, 1921}, {1080, 1920}});
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(std::to_string(in.width) + "x" + std::to_string(in.height));
    // Pure red, RGBA.
    std::vector<std::uint8_t> pixels(std::size_t(in.width) * in.height * 4);
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
      pixels[i] = 255;
      pixels[i + 3] = 255;
    }
    FramePtr frame = yuvFrame(out.width, out.height);
    ASSERT_TRUE(frame);
    platform::FrameConverter converter;
    const platform::Result<void> converted = converter.fromPackedPixels(
        pixels.data(), std::size_t(in.width) * 4, in.width, in.height, false, *frame);
    ASSERT_TRUE(converted) << converted.error().message;
    const std::uint8_t* lastRow = frame->data[0] + std::size_t(out.height - 1) * frame->linesize[0];
    EXPECT_NEAR(lastRow[out.width - 1], 81, 3);
    EXPECT_NEAR(frame->data[2][0], 240, 3);
  }
}

}  // namespace

/*
 * Exercises pixel buffers, a pool that lends a fixed number of them, and sample buffers that wrap
 * a video frame or 16-bit PCM audio with a timestamp. The pool test lends buffers until the pool
 * is exhausted, then expects a returned buffer's storage to come back with its attachments
 * cleared.
 */
#include "platform/media/sample_buffer.h"

#include <gtest/gtest.h>

using namespace platform;

namespace {

TEST(MediaPixelBuffer, PlanesOfEachFormat) {
  const struct {
    int w, h;
    PixelFormatType format;
    std::size_t planes;
    int chromaW, chromaH;
  } rows[] = {{640, 480, PixelFormatType::BiPlanar420FullRange, 2, 320, 240},
              {641, 3, PixelFormatType::BiPlanar420VideoRange, 2, 321, 2},
              {5, 7, PixelFormatType::BGRA32, 1, 0, 0}};
  for (const auto& row : rows) {
    auto b = MediaPixelBuffer::make(row.w, row.h, row.format);
    ASSERT_TRUE(b);
    ASSERT_EQ(b->planeCount(), row.planes);
    EXPECT_EQ(b->widthOfPlane(0), row.w);
    EXPECT_EQ(b->heightOfPlane(0), row.h);
    EXPECT_GE(b->bytesPerRowOfPlane(0), std::size_t(row.w) * (b->isPlanar() ? 1 : 4));
    EXPECT_EQ(b->widthOfPlane(1), row.chromaW);
    EXPECT_EQ(b->heightOfPlane(1), row.chromaH);
    if (row.planes == 2) {
      // Each chroma sample takes two bytes, so a chroma row needs at least twice the chroma width.
      EXPECT_GE(b->bytesPerRowOfPlane(1), std::size_t(row.chromaW) * 2);
      // The planes do not overlap: writing the last byte of each is fine under ASan.
      b->baseAddressOfPlane(1)[(row.chromaH - 1) * b->bytesPerRowOfPlane(1) + 2 * row.chromaW - 1] =
          1;
    }
    EXPECT_EQ(b->baseAddressOfPlane(5), nullptr);  // out of range: an empty plane
  }
  // Zero or negative sizes give null, and so does a 100000x100000 BGRA buffer, which would need 40
  // GB.
  EXPECT_EQ(MediaPixelBuffer::make(0, 10, PixelFormatType::BGRA32), nullptr);
  EXPECT_EQ(MediaPixelBuffer::make(-4, 10, PixelFormatType::BGRA32), nullptr);
  EXPECT_EQ(MediaPixelBuffer::make(100000, 100000, PixelFormatType::BGRA32), nullptr);
}

TEST(PixelBufferPool, LendsAtMostItsCapacityAndReusesReturnedBuffers) {
  // A pool of 64x32 buffers that lends at most two at once.
  auto pool = PixelBufferPool::make(64, 32, PixelFormatType::BiPlanar420FullRange, 2);
  auto a = pool->makeBuffer();
  a->attachments()["k"] = "v";
  const std::uint8_t* storage = a->baseAddressOfPlane(0);
  auto b = pool->makeBuffer();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(pool->makeBuffer(), nullptr);
  EXPECT_EQ(pool->outstandingCount(), 2u);
  // Releasing a gives its buffer back to the pool and frees a slot for the next request.
  a.reset();
  auto c = pool->makeBuffer();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->baseAddressOfPlane(0), storage);  // the same storage again
  EXPECT_TRUE(c->attachments().empty());
  // Buffers outliving their pool are simply freed.
  pool.reset();
  c.reset();
  b.reset();
}

TEST(SampleBuffer, VideoAndAudio) {
  auto pixels = MediaPixelBuffer::make(4, 4, PixelFormatType::BGRA32);
  auto video = SampleBuffer::makeVideo(pixels, MediaTime::make(3, 30));
  ASSERT_TRUE(video);
  EXPECT_TRUE(video->isVideo());
  EXPECT_FALSE(video->isAudio());
  // 3/30 compares equal to 1/10 because times compare by their seconds.
  EXPECT_EQ(video->presentationTimeStamp(), MediaTime::make(1, 10));
  EXPECT_EQ(SampleBuffer::makeVideo(nullptr, MediaTime::zero()), nullptr);

  AudioSamples pcm{44100, 1, std::vector<std::int16_t>(1024, 7)};
  auto audio = SampleBuffer::makeAudio(pcm, MediaTime::make(44100, 44100));
  ASSERT_TRUE(audio && audio->isAudio());
  // The duration is frame count over sample rate, here 1024 frames at 44100 Hz.
  EXPECT_EQ(audio->duration(), MediaTime::make(1024, 44100));
  EXPECT_EQ(audio->audio()->frameCount(), 1024);
  EXPECT_EQ(SampleBuffer::makeAudio(AudioSamples{0, 1, {}}, MediaTime::zero()), nullptr);
}

}  // namespace

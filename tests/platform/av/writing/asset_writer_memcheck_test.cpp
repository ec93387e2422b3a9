// Run under valgrind (see CMakeLists.txt), which sees every byte read or written outside a heap
// block, also by FFmpeg's assembly: the writer's buffers on their way into the encoders, with
// the microphone flooding the writer (so its queue is full and sound is refused) and the
// recording finished while sound and a phone-sized picture are still being appended.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/av/writing/asset_writer.h"
#include "platform/base/dispatch.h"

namespace {

using platform::MediaTime;

// Microphone buffers: the encoder's rate and others (the resampler runs), mono and stereo,
// lengths from one sample to more than an AAC frame.
struct SoundShape {
  int rate, channels, frames;
};
constexpr SoundShape kShapes[] = {
    {44100, 1, 1024}, {48000, 1, 441}, {48000, 2, 1}, {44100, 2, 4096}, {22050, 1, 37},
};

std::string moviePath(const char* name) {
  return (std::filesystem::temp_directory_path() / name).string() + "-" +
         std::to_string(::getpid()) + ".m4v";
}

TEST(AssetWriterMemcheck, FloodedSoundAndPhoneSizedFramesFinishWithinTheirBuffers) {
  for (const int finishAfterFrames : {1, 3}) {
    SCOPED_TRACE(finishAfterFrames);
    const std::string path = moviePath("asset-writer-memcheck");
    auto made = platform::AssetWriter::make(path, platform::kFileTypeQuickTimeMovie);
    ASSERT_TRUE(made) << made.error().message;
    auto writer = *std::move(made);
    auto video = platform::AssetWriterInput::makeVideo({platform::kVideoCodecH264, 828, 1792});
    video->setExpectsMediaDataInRealTime(true);
    platform::AudioSettings audioSettings;
    audioSettings.sampleRate = 44100;
    auto audio = platform::AssetWriterInput::makeAudio(audioSettings);
    audio->setExpectsMediaDataInRealTime(true);
    platform::AssetWriterInputPixelBufferAdaptor adaptor(video, platform::PixelFormat::RGBA32);
    ASSERT_TRUE(writer->addInput(video));
    ASSERT_TRUE(writer->addInput(audio));
    ASSERT_TRUE(writer->startWriting());
    writer->startSessionAtSourceTime(MediaTime::zero());

    std::atomic<bool> stop{false};
    std::atomic<int> refused{0};
    std::thread microphone([&] {
      std::int64_t micros = 0;
      for (std::size_t n = 0; !stop; ++n) {
        const SoundShape& shape = kShapes[n % std::size(kShapes)];
        platform::PcmAudioBuffer buffer;
        buffer.sampleRate = shape.rate;
        buffer.channels = shape.channels;
        buffer.presentationTime = MediaTime::make(micros, 1000000);
        buffer.samples.assign(std::size_t(shape.frames) * shape.channels, std::int16_t(n * 31));
        // As a live writer does: sound the input cannot take now is dropped.
        if (audio->isReadyForMoreMediaData())
          audio->appendSampleBuffer(buffer);
        else
          ++refused;
        micros += std::int64_t(shape.frames) * 1000000 / shape.rate;
        // A short pause, still far faster than the encoder: valgrind runs one thread at a
        // time, and a caller that never lets go would starve the encoder's thread.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    while (refused == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // Exactly 828 x 1792 pixels: no row or buffer padding for the converter to write into.
    std::vector<std::uint8_t> pixels(std::size_t(828) * 1792 * 4, 128);
    auto done = std::make_shared<platform::Semaphore>();
    for (int i = 0; i < 4; ++i) {
      adaptor.appendPixelBuffer({pixels.data(), 828 * 4, 828, 1792, platform::PixelFormat::RGBA32},
                                MediaTime::make(i, 30));
      if (i + 1 == finishAfterFrames)
        writer->finishWritingWithCompletionHandler([done] { done->signal(); });
    }
    const bool finished = done->waitFor(600);
    stop = true;
    microphone.join();
    ASSERT_TRUE(finished);
    EXPECT_EQ(writer->status(), platform::AssetWriterStatus::Completed);
    std::filesystem::remove(path);
  }
}

}  // namespace

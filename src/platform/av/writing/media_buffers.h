#pragma once
// What the asset writer takes in: views of 32-bit pixel buffers and 16-bit PCM sample buffers,
// and the audio session that tells the microphone's sample rate.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/media/media_time.h"

namespace platform {

enum class PixelFormat { BGRA32, RGBA32 };

// Pixels owned by the caller, rows top to bottom; they only need to live through the append.
struct PixelBufferRef {
  const std::uint8_t* data = nullptr;
  std::size_t bytesPerRow = 0;
  int width = 0;
  int height = 0;
  PixelFormat format = PixelFormat::BGRA32;
};

// One buffer of interleaved signed 16-bit samples as the microphone delivers it.
struct PcmAudioBuffer {
  MediaTime presentationTime;
  int sampleRate = 0;
  int channels = 1;
  std::vector<std::int16_t> samples;  // frameCount() * channels values

  int frameCount() const { return channels > 0 ? int(samples.size() / channels) : 0; }
  MediaTime duration() const { return MediaTime::make(frameCount(), sampleRate); }
  std::string description() const;
};

// The process's audio session: the sample rate sound is encoded at (the microphones' buffers are
// resampled to it where they differ).
class AudioSession {
 public:
  static double sampleRate() { return kDefaultSampleRate; }
  static constexpr double kDefaultSampleRate = 44100.0;
};

}  // namespace platform

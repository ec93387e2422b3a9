#pragma once
// Our asset writer: writes H.264 video and AAC audio into a QuickTime movie with FFmpeg.
//
// Shape: an AssetWriter for one file, inputs (video, audio) added before startWriting, a
// pixel-buffer adaptor on the video input, startSessionAtSourceTime, appends with presentation
// times, markAsFinished, finishWritingWithCompletionHandler or cancelWriting.
//
// Threads: appends may come from any thread. Each append converts its data at once and hands it
// to the writer's encoder thread through a short queue of fixed length; while that queue is full
// the input is not ready for more media data, so a live caller drops the sample instead of
// piling work up. An append made anyway waits for room (bounded, never queued without limit).
// The movie is cut into fragments (one second by default) that reach the file as soon as they
// are complete, so a file cut off mid-recording stays readable up to its last fragment. A writer
// that fails (a full disk) cuts its file back to the complete fragments.
//
// Frames keep their own times (a variable frame rate), placed on a grid of 1/120 s; each lasts
// until the next one, the last one until the sound ends.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/av/writing/media_buffers.h"
#include "platform/base/geometry.h"
#include "platform/base/result.h"
#include "platform/media/media_time.h"
#include "platform/media/media_type.h"

namespace platform {

// Container types.
inline constexpr const char* kFileTypeQuickTimeMovie = "com.apple.quicktime-movie";
// Codec and format names of the settings.
inline constexpr const char* kVideoCodecH264 = "avc1";
inline constexpr std::uint32_t kAudioFormatMPEG4AAC = 0x61616320;  // 'aac '

enum class AssetWriterStatus { Unknown = 0, Writing = 1, Completed = 2, Failed = 3, Cancelled = 4 };

// The writer's errors are of this domain, with one of these codes.
inline constexpr const char* kAssetWriterErrorDomain = "movie writer";
enum AssetWriterErrorCode : int {
  kAssetWriterUnsupportedFileType = 1,
  kAssetWriterInvalidSettings,
  kAssetWriterCannotCreateFile,
  kAssetWriterEncoderUnavailable,
  kAssetWriterEncodingFailed,
  kAssetWriterInvalidState,
  kAssetWriterInvalidTime,
};

struct VideoSettings {
  std::string codec = kVideoCodecH264;
  int width = 0;
  int height = 0;
};

struct AudioSettings {
  std::uint32_t formatID = kAudioFormatMPEG4AAC;
  int numberOfChannels = 1;
  double sampleRate = AudioSession::kDefaultSampleRate;
  int encoderBitRate = 64000;
};

class AssetWriter;
class AssetWriterCore;

class AssetWriterInput {
 public:
  static std::shared_ptr<AssetWriterInput> makeVideo(const VideoSettings& settings);
  static std::shared_ptr<AssetWriterInput> makeAudio(const AudioSettings& settings);

  MediaType mediaType() const { return type_; }
  const VideoSettings& videoSettings() const { return video_; }
  const AudioSettings& audioSettings() const { return audio_; }

  bool expectsMediaDataInRealTime() const { return realTime_; }
  void setExpectsMediaDataInRealTime(bool value) { realTime_ = value; }
  // The display transform, written as the track's matrix; set it before startWriting.
  const AffineTransform& transform() const { return transform_; }
  void setTransform(const AffineTransform& transform) { transform_ = transform; }

  // Thread-safe. False before writing starts, after the input is finished, and while the
  // encoder still has a full queue of this input's samples.
  bool isReadyForMoreMediaData() const;
  // Audio inputs: appends one buffer (copied). False when it cannot be written.
  bool appendSampleBuffer(const PcmAudioBuffer& buffer);
  // No more samples will come on this input.
  void markAsFinished();

 private:
  friend class AssetWriter;
  friend class AssetWriterCore;
  friend class AssetWriterInputPixelBufferAdaptor;
  AssetWriterInput(MediaType type) : type_(type) {}
  MediaType type_;
  VideoSettings video_;
  AudioSettings audio_;
  bool realTime_ = false;
  AffineTransform transform_;
  std::shared_ptr<AssetWriterCore> core_;  // set when added to a writer
  int index_ = -1;
};

// Appends 32-bit pixel buffers to a video input; they are scaled to the encoded size.
class AssetWriterInputPixelBufferAdaptor {
 public:
  explicit AssetWriterInputPixelBufferAdaptor(std::shared_ptr<AssetWriterInput> input,
                                              PixelFormat format = PixelFormat::BGRA32);
  AssetWriterInput& assetWriterInput() { return *input_; }
  PixelFormat sourcePixelFormat() const { return format_; }
  // Thread-safe. False (and nothing written) for a bad buffer, a time not after the previous
  // frame's, an input not writing, or a failed writer.
  bool appendPixelBuffer(const PixelBufferRef& pixels, const MediaTime& presentationTime);

 private:
  std::shared_ptr<AssetWriterInput> input_;
  PixelFormat format_;
};

class AssetWriter {
 public:
  // Fails when the file type is not one we write or the path is empty.
  static Result<std::unique_ptr<AssetWriter>> make(const std::string& path,
                                                   const std::string& fileType);
  // A writer that is still writing when destroyed finishes its file first, so nothing is lost.
  ~AssetWriter();
  AssetWriter(const AssetWriter&) = delete;
  AssetWriter& operator=(const AssetWriter&) = delete;

  const std::string& outputPath() const { return path_; }
  const std::string& outputFileType() const { return fileType_; }

  bool canAddInput(const AssetWriterInput& input) const;
  // Before startWriting only; false (with a log line) otherwise or for unusable settings.
  bool addInput(const std::shared_ptr<AssetWriterInput>& input);

  // Length of the movie fragments; one second unless set before startWriting.
  MediaTime movieFragmentInterval() const { return fragmentInterval_; }
  void setMovieFragmentInterval(const MediaTime& interval) { fragmentInterval_ = interval; }

  // Creates the file and the encoders. False with status failed and error() on failure.
  bool startWriting();
  // Samples are placed relative to this time; earlier samples are left out.
  void startSessionAtSourceTime(const MediaTime& time);
  // Ends writing: the queued samples are encoded, the file is closed and `handler` runs on a
  // platform queue. A writer that never received a sample leaves no file behind.
  void finishWritingWithCompletionHandler(std::function<void()> handler);
  // Stops at once and removes the file.
  void cancelWriting();

  AssetWriterStatus status() const;
  // Why the writer failed; nothing while it has not.
  std::optional<Error> error() const;

 private:
  AssetWriter(std::string path, std::string fileType);
  std::string path_;
  std::string fileType_;
  MediaTime fragmentInterval_ = MediaTime::make(1000, 1000);
  std::vector<std::shared_ptr<AssetWriterInput>> inputs_;
  std::shared_ptr<AssetWriterCore> core_;
};

const char* describe(AssetWriterStatus status);

}  // namespace platform

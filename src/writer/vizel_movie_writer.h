#pragma once
// The movie writer: a frame-graph input that encodes the filtered frames, with the microphone's
// sound that the camera source forwards, into a movie file through the asset writer.
//
// Threads: frames arrive on the processing queue, sound on the camera's audio queue; every
// asset-writer call runs on the writer's own serial queue (its context's). The first sample of
// either kind starts the session, so sound and pictures share one clock. A live writer drops a
// frame that comes while the encoder is still busy rather than piling frames up.
//
// How recording uses it: make one per recording, setHasAudioTrack (the camera's
// setAudioEncodingTarget does this), add it as a target of the filter group,
// startRecordingInOrientation, ... finishRecordingWithCompletionHandler, whose handler runs once
// the file is complete (on a platform queue, not the main one).

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "pipeline/render/render_backend.h"
#include "pipeline/vizel_context.h"
#include "pipeline/vizel_input.h"
#include "pipeline/vizel_output.h"
#include "platform/av/writing/asset_writer.h"
#include "platform/base/geometry.h"
#include "platform/media/media_time.h"
#include "platform/media/sample_buffer.h"

namespace umbrix {

// Output settings: a dictionary of numbers and texts.
using VizelOutputSettings = std::map<std::string, std::variant<double, std::string>>;
inline constexpr const char* kVizelVideoCodecKey = "VideoCodec";
inline constexpr const char* kVizelVideoWidthKey = "VideoWidth";
inline constexpr const char* kVizelVideoHeightKey = "VideoHeight";
inline constexpr const char* kVizelEncodingLiveVideoKey = "EncodingLiveVideo";

class VizelMovieWriterDelegate {
 public:
  virtual ~VizelMovieWriterDelegate() = default;
  virtual void movieRecordingCompleted() {}
  virtual void movieRecordingFailedWithError(const platform::Error&) {}
};

class VizelMovieWriter : public VizelInput, public VizelAudioEncodingTarget {
 public:
  // initWithMovieURL:size: — a QuickTime movie without output settings. The URL is a path or a
  // "file://" URL.
  VizelMovieWriter(const std::string& movieURL, platform::Size size);
  // initWithMovieURL:size:fileType:outputSettings:
  VizelMovieWriter(const std::string& movieURL, platform::Size size, const std::string& fileType,
                   std::optional<VizelOutputSettings> outputSettings);
  ~VizelMovieWriter() override;

  // Recording.
  void startRecording();
  void startRecordingInOrientation(const platform::AffineTransform& orientationTransform);
  void finishRecording();
  // The handler runs when the file is complete (or at once, asynchronously, when there was
  // nothing to finish).
  void finishRecordingWithCompletionHandler(std::function<void()> handler);
  void cancelRecording();

  // Sound.
  bool hasAudioTrack() const override;
  void setHasAudioTrack(bool hasAudioTrack) override;
  void setHasAudioTrack(bool hasAudioTrack, std::optional<platform::AudioSettings> audioSettings);
  void processAudioBuffer(const platform::SampleBufferPtr& sampleBuffer);
  void processAudioBuffer(const platform::PcmAudioBuffer& buffer);
  void setAudioProcessingCallback(std::function<void(const std::vector<std::int16_t>&)> callback);

  // Why the movie could not be written (no file, an unusable size, a failed write such as on a
  // full disk): then the file holds at most part of the recording. Nothing while all is well.
  std::optional<platform::Error> failure() const;

  // Zero before the first sample; then the last frame's time (or the last sound's, before the
  // first frame) minus the start time.
  platform::MediaTime duration() const;

  // VizelInput.
  void newFrameReadyAtTime(const platform::MediaTime& frameTime, int textureIndex) override;
  void setInputFramebuffer(const VizelFramebufferPtr& framebuffer, int textureIndex) override;
  int nextAvailableTextureIndex() const override { return 0; }
  void setInputSize(platform::Size, int) override {}
  void setInputRotation(VizelRotationMode rotation, int textureIndex) override;
  platform::Size maximumOutputSize() const override { return videoSize_; }
  void endProcessing() override;
  bool shouldIgnoreUpdatesToThisTarget() const override { return false; }
  bool enabled() const override { return enabled_; }
  void setEnabled(bool enabled) { enabled_ = enabled; }
  bool wantsMonochromeInput() const override { return false; }
  void setCurrentlyReceivingMonochromeInput(bool) override {}

  // Fields.
  const std::string& movieURL() const { return movieURL_; }
  const std::string& fileType() const { return fileType_; }
  platform::Size videoSize() const { return videoSize_; }
  platform::AssetWriter* assetWriter() const { return assetWriter_.get(); }
  const std::shared_ptr<platform::AssetWriterInput>& assetWriterVideoInput() const {
    return assetWriterVideoInput_;
  }
  platform::AssetWriterInputPixelBufferAdaptor* assetWriterPixelBufferInput() const {
    return assetWriterPixelBufferInput_.get();
  }
  const std::shared_ptr<platform::AssetWriterInput>& assetWriterAudioInput() const {
    return assetWriterAudioInput_;
  }
  VizelContext& movieWriterContext() { return *movieWriterContext_; }
  platform::MediaTime startTime() const;
  platform::MediaTime previousFrameTime() const;
  platform::MediaTime previousAudioTime() const;
  bool isRecording() const { return isRecording_; }
  // Frames the live encoder could not take in time (this writer's recording).
  int droppedVideoFrames() const { return droppedVideoFrames_; }
  int droppedAudioFrames() const { return droppedAudioFrames_; }
  bool encodingLiveVideo() const { return encodingLiveVideo_; }
  void setEncodingLiveVideo(bool live);
  bool videoEncodingIsFinished() const { return videoEncodingIsFinished_; }
  bool audioEncodingIsFinished() const { return audioEncodingIsFinished_; }
  bool shouldPassthroughAudio() const { return shouldPassthroughAudio_; }
  void setShouldPassthroughAudio(bool value) { shouldPassthroughAudio_ = value; }
  bool shouldInvalidateAudioSampleWhenDone() const { return shouldInvalidateAudioSampleWhenDone_; }
  void setShouldInvalidateAudioSampleWhenDone(bool value) {
    shouldInvalidateAudioSampleWhenDone_ = value;
  }
  bool paused() const { return paused_; }
  void setPaused(bool paused) { paused_ = paused; }
  void setCompletionBlock(std::function<void()> block);
  void setFailureBlock(std::function<void(const platform::Error&)> block);
  void setDelegate(VizelMovieWriterDelegate* delegate);  // not owned
  VizelRotationMode inputRotation() const { return inputRotation_; }

 private:
  void reportFailure(const platform::Error& error);
  void noteDrop(std::atomic<int>& counter, const char* format, const platform::MediaTime& time);
  void reportDrops();  // once, when the recording ends
  // A failure of the setup, before any asset writer could report one.
  std::optional<platform::Error> setupFailure_;
  // Writer queue: starts the asset writer if needed and the session at `time` unless a sample
  // of the other kind did so first.
  void startSessionIfNeeded(const platform::MediaTime& time);
  // Writer queue: draws the frame into the pixel buffer and appends it.
  void writeFrame(const VizelFramebufferPtr& framebuffer, const platform::MediaTime& frameTime);
  void appendAudio(const platform::PcmAudioBuffer& buffer);

  std::string movieURL_;
  std::string fileType_;
  platform::Size videoSize_;
  std::unique_ptr<platform::AssetWriter> assetWriter_;
  std::shared_ptr<platform::AssetWriterInput> assetWriterVideoInput_;
  std::unique_ptr<platform::AssetWriterInputPixelBufferAdaptor> assetWriterPixelBufferInput_;
  std::shared_ptr<platform::AssetWriterInput> assetWriterAudioInput_;

  mutable std::mutex stateMutex_;  // the times below, the blocks and the input framebuffer
  platform::MediaTime startTime_ = platform::MediaTime::invalid();
  platform::MediaTime previousFrameTime_ = platform::MediaTime::negativeInfinity();
  platform::MediaTime previousAudioTime_ = platform::MediaTime::negativeInfinity();
  VizelFramebufferPtr firstInputFramebuffer_;
  std::function<void()> completionBlock_;
  std::function<void(const platform::Error&)> failureBlock_;
  VizelMovieWriterDelegate* delegate_ = nullptr;
  std::function<void(const std::vector<std::int16_t>&)> audioProcessingCallback_;
  bool endProcessingDone_ = false;

  std::atomic<bool> isRecording_{false};
  std::atomic<int> droppedVideoFrames_{0};
  std::atomic<int> droppedAudioFrames_{0};
  std::atomic<bool> dropsReported_{false};
  std::atomic<bool> hasAudioTrack_{false};
  std::atomic<bool> encodingLiveVideo_{true};
  std::atomic<bool> videoEncodingIsFinished_{false};
  std::atomic<bool> audioEncodingIsFinished_{false};
  std::atomic<bool> shouldPassthroughAudio_{false};
  std::atomic<bool> shouldInvalidateAudioSampleWhenDone_{false};
  std::atomic<bool> paused_{false};
  std::atomic<bool> enabled_{true};
  std::atomic<VizelRotationMode> inputRotation_{kVizelNoRotation};

  // Writer-queue state: the copy program and the pixel buffer the frames are drawn into.
  std::unique_ptr<umbrix::render::Program> copyProgram_;  // frames are copied as they are
  std::unique_ptr<umbrix::render::Texture> renderTarget_;
  std::vector<std::uint8_t> readBack_;

  // Last member: destroyed first, so its queue finishes the queued work while everything that
  // work uses still exists.
  std::unique_ptr<VizelContext> movieWriterContext_;
};

using VizelMovieWriterPtr = std::shared_ptr<VizelMovieWriter>;

}  // namespace umbrix

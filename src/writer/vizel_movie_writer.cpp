/*
 * Records rendered frames and PCM sound into a movie file through the platform asset writer. The
 * constructor builds a private render context with a plain copy program, plus the asset writer,
 * its video input and an RGBA pixel-buffer adaptor; setHasAudioTrack adds the audio input. Frames
 * arrive as setInputFramebuffer followed by newFrameReadyAtTime, and sound arrives through
 * processAudioBuffer. Whichever first carries a usable time opens the writer's session, and the
 * drawing, read-back and appending run on the context queue. stateMutex_ guards the start and last
 * sample times, the held framebuffer, the callbacks and the delegate; startRecording precedes
 * taking samples, and finishing or cancelling ends the file.
 */
#include "writer/vizel_movie_writer.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <thread>

#include "pipeline/render/pixel_rows.h"
#include "platform/base/dispatch.h"
#include "platform/base/log.h"
#include "platform/base/log_debug.h"

namespace umbrix {

namespace {

// What a writer that failed without saying why reports.
platform::Error writerFailure() {
  return {platform::kAssetWriterErrorDomain, platform::kAssetWriterEncodingFailed,
          "the movie writer failed"};
}

std::string pathFromURL(const std::string& url) {
  constexpr const char* kScheme = "file://";
  return url.rfind(kScheme, 0) == 0 ? url.substr(std::char_traits<char>::length(kScheme)) : url;
}

std::optional<double> numberSetting(const VizelOutputSettings& settings, const char* key) {
  auto found = settings.find(key);
  if (found == settings.end()) return std::nullopt;
  // A missing key and a key holding a non-number both give no value, so callers treat both as
  // absent.
  if (const double* number = std::get_if<double>(&found->second)) return *number;
  return std::nullopt;
}

int pixels(double points) {
  // Rounds to the nearest whole pixel and never goes below 1: 1279.6 gives 1280, while 0.2 and any
  // negative size give 1.
  return std::max(1, int(std::lround(points)));
}

}  // namespace

VizelMovieWriter::VizelMovieWriter(const std::string& movieURL, platform::Size size)
    : VizelMovieWriter(movieURL, size, platform::kFileTypeQuickTimeMovie, std::nullopt) {}

VizelMovieWriter::VizelMovieWriter(const std::string& movieURL, platform::Size size,
                                   const std::string& fileType,
                                   std::optional<VizelOutputSettings> outputSettings)
    : movieURL_(movieURL), fileType_(fileType), videoSize_(size) {
  if (outputSettings) {
    // Any nonzero number turns live encoding on; a missing or non-numeric entry leaves the
    // member's default.
    if (auto live = numberSetting(*outputSettings, kVizelEncodingLiveVideoKey))
      encodingLiveVideo_ = *live != 0;
  }

  movieWriterContext_ = std::make_unique<VizelContext>("org.umbrix.movieWriter");
  runSynchronouslyOnContextQueue(*movieWriterContext_, [this] {
    // Frames are read back as RGBA and the asset writer takes RGBA, so the program is a plain
    // copy (no red/blue swap needed).
    copyProgram_ = createProgramOrStop(movieWriterContext_->backend(), {});
  });

  auto made = platform::AssetWriter::make(pathFromURL(movieURL_), fileType_);
  // On failure the constructor stops here with no asset writer and no video input; the recording,
  // sound and frame methods check for these before using them.
  if (!made) {
    platform::log("Error: %@", made.error().message);
    reportFailure(made.error());
    return;
  }
  assetWriter_ = *std::move(made);
  // One-second fragments: a recording cut short stays readable.
  assetWriter_->setMovieFragmentInterval(platform::MediaTime::make(1000, 1000));

  platform::VideoSettings video;
  if (!outputSettings) {
    video.codec = platform::kVideoCodecH264;
    video.width = pixels(videoSize_.width);
    video.height = pixels(videoSize_.height);
  } else {
    VizelOutputSettings settings = *outputSettings;
    settings.erase(kVizelEncodingLiveVideoKey);
    auto codec = settings.find(kVizelVideoCodecKey);
    auto width = numberSetting(settings, kVizelVideoWidthKey);
    auto height = numberSetting(settings, kVizelVideoHeightKey);
    if (codec == settings.end() || !std::holds_alternative<std::string>(codec->second) || !width ||
        !height) {
      // The codec must be a string and the width and height numbers; anything else reaches
      // VizelFatal.
      VizelFatal("OutputSettings is missing required parameters.");
    }
    video.codec = std::get<std::string>(codec->second);
    video.width = pixels(*width);
    video.height = pixels(*height);
  }
  assetWriterVideoInput_ = platform::AssetWriterInput::makeVideo(video);
  assetWriterVideoInput_->setExpectsMediaDataInRealTime(encodingLiveVideo_);
  // The adaptor takes RGBA, the same layout writeFrame reads back, so no channel swap is needed.
  assetWriterPixelBufferInput_ = std::make_unique<platform::AssetWriterInputPixelBufferAdaptor>(
      assetWriterVideoInput_, platform::PixelFormat::RGBA32);
  // A refused video input is reported through reportFailure, so failure() returns it even though
  // the constructor otherwise completed.
  if (!assetWriter_->addInput(assetWriterVideoInput_)) {
    const platform::Error bad{platform::kAssetWriterErrorDomain,
                              platform::kAssetWriterInvalidSettings,
                              "the video settings cannot be written"};
    platform::log("Error: %@", bad.message);
    reportFailure(bad);
  }
}

VizelMovieWriter::~VizelMovieWriter() {
  // Queued frames and sound finish first; an unfinished file is then finished by the asset
  // writer itself rather than left without its end.
  movieWriterContext_.reset();
  // The held framebuffer is taken out under the lock and unlocked on the video processing queue,
  // where newFrameReadyAtTime's writes also release theirs.
  VizelFramebufferPtr held;
  {
    std::lock_guard lock(stateMutex_);
    held = std::move(firstInputFramebuffer_);
  }
  if (held) runAsynchronouslyOnVideoProcessingQueue([held] { held->unlock(); });
}

void VizelMovieWriter::reportFailure(const platform::Error& error) {
  std::function<void(const platform::Error&)> failure;
  VizelMovieWriterDelegate* delegate;
  {
    std::lock_guard lock(stateMutex_);
    // Only the first error is kept. A later one still reaches the callbacks, but failure() keeps
    // answering with the first.
    if (!setupFailure_) setupFailure_ = error;
    failure = failureBlock_;
    delegate = delegate_;
  }
  // The callbacks are copied under the lock and called after it is released. A failure block, when
  // set, replaces the delegate rather than adding to it.
  if (failure) {
    failure(error);
  } else if (delegate) {
    delegate->movieRecordingFailedWithError(error);
  }
}

// ---- Recording

void VizelMovieWriter::startRecordingInOrientation(const platform::AffineTransform& transform) {
  if (assetWriterVideoInput_) assetWriterVideoInput_->setTransform(transform);
  startRecording();
}

void VizelMovieWriter::startRecording() {
  {
    std::lock_guard lock(stateMutex_);
    // An invalid start time makes the next frame or sound open a new session at its own time.
    startTime_ = platform::MediaTime::invalid();
  }
  runSynchronouslyOnContextQueue(*movieWriterContext_, [this] {
    // startWriting is called only on a writer still in the Unknown state, so a second call, or one
    // after the writer has finished, failed or been cancelled, leaves it alone.
    if (!assetWriter_ || assetWriter_->status() != platform::AssetWriterStatus::Unknown) return;
    if (!assetWriter_->startWriting()) {
      const auto error = assetWriter_->error().value_or(writerFailure());
      platform::log("Error: %@", error.message);
      reportFailure(error);
    }
  });
  isRecording_ = true;
}

void VizelMovieWriter::startSessionIfNeeded(const platform::MediaTime& time) {
  {
    std::lock_guard lock(stateMutex_);
    // Sound and video each ask for a session when they saw no start time, so whichever arrives
    // second finds the time set and returns.
    if (startTime_.isValid()) return;  // the other kind of sample came first
  }
  if (!assetWriter_) return;
  if (assetWriter_->status() == platform::AssetWriterStatus::Unknown) assetWriter_->startWriting();
  assetWriter_->startSessionAtSourceTime(time);
  std::lock_guard lock(stateMutex_);
  startTime_ = time;
}

void VizelMovieWriter::finishRecording() {
  finishRecordingWithCompletionHandler(nullptr);
}

// Counts every drop. fetch_add returns the count before adding, so only the drop that takes it
// from 0 to 1 is logged with its time.
void VizelMovieWriter::noteDrop(std::atomic<int>& counter, const char* format,
                                const platform::MediaTime& time) {
  // Only the first drop of a kind is told as it happens; the count comes at the end.
  if (counter.fetch_add(1) == 0) platform::debug(format, time);
}

void VizelMovieWriter::reportDrops() {
  const int video = droppedVideoFrames_.load(), audio = droppedAudioFrames_.load();
  // exchange(true) lets only one of finishing and cancelling report, and a recording without drops
  // reports nothing.
  if ((video > 0 || audio > 0) && !dropsReported_.exchange(true))
    platform::debug("The recording dropped %d video frames and %d audio frames", video, audio);
}

void VizelMovieWriter::finishRecordingWithCompletionHandler(std::function<void()> handler) {
  // The handler is captured by reference because the call waits for the block to finish before
  // handler goes out of scope.
  runSynchronouslyOnContextQueue(*movieWriterContext_, [this, &handler] {
    isRecording_ = false;
    reportDrops();
    const auto status =
        assetWriter_ ? assetWriter_->status() : platform::AssetWriterStatus::Unknown;
    // A writer never started, already completed or cancelled has no file to finish; a missing
    // asset writer counts as Unknown.
    if (status == platform::AssetWriterStatus::Completed ||
        status == platform::AssetWriterStatus::Cancelled ||
        status == platform::AssetWriterStatus::Unknown) {
      // Nothing to finish; the handler still runs, later, on the writer queue.
      if (handler) movieWriterContext_->contextQueue().async(std::move(handler));
      return;
    }
    if (status == platform::AssetWriterStatus::Writing) {
      // The exchanges mark each input finished at most once across finishing and cancelling.
      if (!videoEncodingIsFinished_.exchange(true)) assetWriterVideoInput_->markAsFinished();
      if (assetWriterAudioInput_ && !audioEncodingIsFinished_.exchange(true))
        assetWriterAudioInput_->markAsFinished();
    }
    // Inputs are marked only while Writing. A writer in another state, such as Failed, goes
    // straight to finishWriting, which then takes the handler.
    assetWriter_->finishWritingWithCompletionHandler(std::move(handler));
  });
}

void VizelMovieWriter::cancelRecording() {
  runSynchronouslyOnContextQueue(*movieWriterContext_, [this] {
    isRecording_ = false;
    reportDrops();
    if (!assetWriter_ || assetWriter_->status() == platform::AssetWriterStatus::Completed) return;
    if (!videoEncodingIsFinished_.exchange(true) && assetWriterVideoInput_)
      assetWriterVideoInput_->markAsFinished();
    if (assetWriterAudioInput_ && !audioEncodingIsFinished_.exchange(true))
      assetWriterAudioInput_->markAsFinished();
    assetWriter_->cancelWriting();
  });
}

std::optional<platform::Error> VizelMovieWriter::failure() const {
  {
    std::lock_guard lock(stateMutex_);
    if (setupFailure_) return setupFailure_;
  }
  if (assetWriter_ && assetWriter_->status() == platform::AssetWriterStatus::Failed)
    return assetWriter_->error().value_or(writerFailure());
  return std::nullopt;
}

platform::MediaTime VizelMovieWriter::duration() const {
  std::lock_guard lock(stateMutex_);
  // Measured from the session start to the last written frame, or to the last taken sound when no
  // frame was written: a start at 10 s and a last frame at 12.5 s give 2.5 s.
  if (!startTime_.isNumeric()) return platform::MediaTime::zero();
  if (previousFrameTime_.isNumeric()) return platform::subtract(previousFrameTime_, startTime_);
  if (previousAudioTime_.isNumeric()) return platform::subtract(previousAudioTime_, startTime_);
  return platform::MediaTime::zero();
}

// ---- Sound

bool VizelMovieWriter::hasAudioTrack() const {
  return hasAudioTrack_;
}

void VizelMovieWriter::setHasAudioTrack(bool hasAudioTrack) {
  setHasAudioTrack(hasAudioTrack, std::nullopt);
}

void VizelMovieWriter::setHasAudioTrack(bool hasAudioTrack,
                                        std::optional<platform::AudioSettings> audioSettings) {
  hasAudioTrack_ = hasAudioTrack;
  // Nothing happens when the track is turned off, an audio input already exists, or there is no
  // asset writer. Turning the track off does not remove an input, but processAudioBuffer then
  // refuses sound.
  if (!hasAudioTrack || assetWriterAudioInput_ || !assetWriter_) return;
  platform::AudioSettings settings;
  if (audioSettings) {
    settings = *audioSettings;
  } else {
    // AAC, mono, at the microphone's rate, 64 kbit/s. Without pass-through support in our asset
    // writer a pass-through request is encoded with these settings too.
    settings.formatID = platform::kAudioFormatMPEG4AAC;
    settings.numberOfChannels = 1;
    settings.sampleRate = platform::AudioSession::sampleRate();
    settings.encoderBitRate = 64000;
  }
  auto input = platform::AssetWriterInput::makeAudio(settings);
  input->setExpectsMediaDataInRealTime(encodingLiveVideo_);
  // When the asset writer refuses the input, as its logged message says it does once recording has
  // started, the track is turned off again.
  runSynchronouslyOnContextQueue(*movieWriterContext_, [&] {
    if (assetWriter_->addInput(input)) {
      assetWriterAudioInput_ = input;
    } else {
      platform::log("Error: %@", "the audio track cannot be added once recording has started");
      hasAudioTrack_ = false;
    }
  });
}

void VizelMovieWriter::setAudioProcessingCallback(
    std::function<void(const std::vector<std::int16_t>&)> callback) {
  std::lock_guard lock(stateMutex_);
  audioProcessingCallback_ = std::move(callback);
}

void VizelMovieWriter::processAudioBuffer(const platform::SampleBufferPtr& sampleBuffer) {
  // Only the timing, format and samples are copied; a buffer without audio is ignored.
  if (!sampleBuffer || !sampleBuffer->audio()) return;
  platform::PcmAudioBuffer buffer;
  buffer.presentationTime = sampleBuffer->presentationTimeStamp();
  buffer.sampleRate = sampleBuffer->audio()->sampleRate;
  buffer.channels = sampleBuffer->audio()->channels;
  buffer.samples = sampleBuffer->audio()->samples;
  processAudioBuffer(buffer);
}

void VizelMovieWriter::processAudioBuffer(const platform::PcmAudioBuffer& buffer) {
  if (!isRecording_ || !hasAudioTrack_ || !assetWriterAudioInput_) return;
  const platform::MediaTime time = buffer.presentationTime;
  if (!time.isNumeric()) return;
  bool needsSession;
  {
    std::lock_guard lock(stateMutex_);
    needsSession = !startTime_.isValid();
  }
  // The session is opened synchronously, before this sound's append is queued, so no sample
  // reaches the writer ahead of its session.
  if (needsSession)
    runSynchronouslyOnContextQueue(*movieWriterContext_, [&] { startSessionIfNeeded(time); });

  if (!assetWriterAudioInput_->isReadyForMoreMediaData() && encodingLiveVideo_) {
    noteDrop(droppedAudioFrames_, "1: Had to drop an audio frame: %@", time);
    return;
  }
  std::function<void(const std::vector<std::int16_t>&)> callback;
  {
    std::lock_guard lock(stateMutex_);
    previousAudioTime_ = time;
    callback = audioProcessingCallback_;
  }
  // The callback gets the raw samples on the caller's thread, before the append is queued, and
  // only for sounds that were not dropped.
  if (callback) callback(buffer.samples);
  // The buffer is captured by value because the caller's copy may be gone when the queued append
  // runs.
  runAsynchronouslyOnContextQueue(*movieWriterContext_, [this, buffer] { appendAudio(buffer); });
}

void VizelMovieWriter::appendAudio(const platform::PcmAudioBuffer& buffer) {
  // Sound handed over as the recording stopped comes after it here: it belongs to no
  // recording, and is no sound the writer failed to keep up with.
  if (!isRecording_) return;
  auto& input = *assetWriterAudioInput_;
  if (!encodingLiveVideo_) {
    // Outside live mode the writer polls every 500 ms until the input takes more, the writer
    // leaves Writing, or recording stops.
    while (!input.isReadyForMoreMediaData() &&
           assetWriter_->status() == platform::AssetWriterStatus::Writing && isRecording_)
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // Reached in live mode with a busy input, or after the wait ended without the input becoming
  // ready.
  if (!input.isReadyForMoreMediaData()) {
    noteDrop(droppedAudioFrames_, "2: Had to drop an audio frame %@", buffer.presentationTime);
    return;
  }
  if (!input.appendSampleBuffer(buffer))
    platform::log("Problem appending audio buffer at time: %@", buffer.presentationTime);
}

// ---- Frames

void VizelMovieWriter::setInputFramebuffer(const VizelFramebufferPtr& framebuffer, int) {
  // The new framebuffer is locked before the previous one is unlocked, so handing in the same
  // framebuffer again keeps it locked throughout. The int argument is not used.
  if (framebuffer) framebuffer->lock();
  VizelFramebufferPtr previous;
  {
    std::lock_guard lock(stateMutex_);
    previous = std::move(firstInputFramebuffer_);
    firstInputFramebuffer_ = framebuffer;
  }
  // A framebuffer handed in but never followed by a frame is let go here.
  if (previous) previous->unlock();
}

void VizelMovieWriter::setInputRotation(VizelRotationMode rotation, int) {
  inputRotation_ = rotation;
}

void VizelMovieWriter::newFrameReadyAtTime(const platform::MediaTime& frameTime, int) {
  VizelFramebufferPtr framebuffer;
  platform::MediaTime previous;
  bool needsSession;
  {
    std::lock_guard lock(stateMutex_);
    framebuffer = std::move(firstInputFramebuffer_);
    previous = previousFrameTime_;
    needsSession = !startTime_.isValid();
  }
  if (!framebuffer) return;
  // Each refusal unlocks the framebuffer taken above, since setInputFramebuffer locked it. A frame
  // with the same time as the last written one is skipped, so a repeated time never reaches the
  // writer.
  if (!isRecording_ || !assetWriterVideoInput_ || !frameTime.isValid() ||
      frameTime.isIndefinite() || platform::compare(frameTime, previous) == 0) {
    framebuffer->unlock();
    return;
  }
  if (needsSession)
    runSynchronouslyOnContextQueue(*movieWriterContext_, [&] { startSessionIfNeeded(frameTime); });

  // The processor back end has finished the frame by now; nothing to wait for.
  runAsynchronouslyOnContextQueue(*movieWriterContext_, [this, framebuffer, frameTime] {
    writeFrame(framebuffer, frameTime);
    // The framebuffer is unlocked only after writeFrame has read it back, and on the video
    // processing queue rather than the writer's.
    runAsynchronouslyOnVideoProcessingQueue([framebuffer] { framebuffer->unlock(); });
  });
}

void VizelMovieWriter::writeFrame(const VizelFramebufferPtr& framebuffer,
                                  const platform::MediaTime& frameTime) {
  auto& input = *assetWriterVideoInput_;
  if (!input.isReadyForMoreMediaData() && encodingLiveVideo_) {
    noteDrop(droppedVideoFrames_, "1: Had to drop a video frame: %@", frameTime);
    return;
  }
  if (!encodingLiveVideo_) {
    // Outside live mode the writer polls every 100 ms while the asset writer is still Writing.
    while (!input.isReadyForMoreMediaData() &&
           assetWriter_->status() == platform::AssetWriterStatus::Writing)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Draw the frame with the input's rotation, cleared to opaque red first. The picture fills the
  // movie's frame as the preview fills the screen: its proportions kept, what overflows cropped
  // evenly on both sides, so a round object stays round whatever the screen's shape.
  auto& backend = movieWriterContext_->backend();
  const int width = pixels(videoSize_.width), height = pixels(videoSize_.height);
  const platform::Size picture = VizelRotatedSize(framebuffer->size(), inputRotation_);
  std::array<float, 8> vertices{-1, -1, 1, -1, -1, 1, 1, 1};
  if (picture.width > 0 && picture.height > 0 && width > 0 && height > 0) {
    // Example: a 720×1280 picture in a 1280×720 movie gives fill = max(1.78, 0.56) = 1.78, so x =
    // 1.0 and y = 3.16. The quad spans the full width and overflows top and bottom equally. A zero
    // size keeps the quad at the full frame.
    const double fill = std::max(width / picture.width, height / picture.height);
    const auto x = static_cast<float>(picture.width * fill / width);
    const auto y = static_cast<float>(picture.height * fill / height);
    vertices = {-x, -y, x, -y, -x, y, x, y};
  }
  if (!renderTarget_ || renderTarget_->width() != width || renderTarget_->height() != height)
    renderTarget_ = backend.createTexture(width, height, VizelTextureOptions{}, false);
  if (!renderTarget_) {
    platform::log("Couldn't write a frame");
    return;
  }
  umbrix::render::QuadDraw draw;
  draw.target = renderTarget_.get();
  draw.clearColor = {1, 0, 0, 1};
  draw.program = copyProgram_.get();
  draw.input = &framebuffer->texture();
  draw.vertices = vertices.data();
  draw.textureCoordinates = VizelFilterTextureCoordinates(inputRotation_);
  backend.draw(draw);

  const auto [rgba, bytesPerRow] = umbrix::render::rgbaRows(*renderTarget_, readBack_);
  // Readiness is checked again after drawing because the input may have filled up meanwhile.
  // Status is checked because the writer may have failed or been finished while this frame waited.
  if (encodingLiveVideo_ && !input.isReadyForMoreMediaData()) {
    noteDrop(droppedVideoFrames_, "2: Had to drop a video frame: %@", frameTime);
  } else if (assetWriter_->status() != platform::AssetWriterStatus::Writing) {
    platform::log("Couldn't write a frame");
  } else if (!assetWriterPixelBufferInput_->appendPixelBuffer(
                 {rgba, bytesPerRow, width, height, platform::PixelFormat::RGBA32}, frameTime)) {
    platform::log("Problem appending pixel buffer at time: %@", frameTime);
  }
  std::lock_guard lock(stateMutex_);
  // The last frame time is set for every frame that got this far, including one dropped or refused
  // just above. newFrameReadyAtTime skips a later frame with the same time, and duration counts up
  // to this one.
  previousFrameTime_ = frameTime;
}

void VizelMovieWriter::endProcessing() {
  std::function<void()> completion;
  VizelMovieWriterDelegate* delegate;
  {
    std::lock_guard lock(stateMutex_);
    // Only the first call reaches the callbacks, and the completion block is moved out so it runs
    // at most once.
    if (endProcessingDone_) return;
    endProcessingDone_ = true;
    completion = std::move(completionBlock_);
    delegate = delegate_;
  }
  if (completion) {
    completion();
  } else if (delegate) {
    delegate->movieRecordingCompleted();
  }
}

// ---- Fields

platform::MediaTime VizelMovieWriter::startTime() const {
  std::lock_guard lock(stateMutex_);
  return startTime_;
}

platform::MediaTime VizelMovieWriter::previousFrameTime() const {
  std::lock_guard lock(stateMutex_);
  return previousFrameTime_;
}

platform::MediaTime VizelMovieWriter::previousAudioTime() const {
  std::lock_guard lock(stateMutex_);
  return previousAudioTime_;
}

void VizelMovieWriter::setEncodingLiveVideo(bool live) {
  // Inputs that already exist take the new flag at once; an audio input made later by
  // setHasAudioTrack reads encodingLiveVideo_ when it is created.
  encodingLiveVideo_ = live;
  if (assetWriterVideoInput_) assetWriterVideoInput_->setExpectsMediaDataInRealTime(live);
  if (assetWriterAudioInput_) assetWriterAudioInput_->setExpectsMediaDataInRealTime(live);
}

void VizelMovieWriter::setCompletionBlock(std::function<void()> block) {
  std::lock_guard lock(stateMutex_);
  completionBlock_ = std::move(block);
}

void VizelMovieWriter::setFailureBlock(std::function<void(const platform::Error&)> block) {
  std::lock_guard lock(stateMutex_);
  failureBlock_ = std::move(block);
}

void VizelMovieWriter::setDelegate(VizelMovieWriterDelegate* delegate) {
  std::lock_guard lock(stateMutex_);
  delegate_ = delegate;
}

}  // namespace umbrix

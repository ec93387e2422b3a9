/*
 * Turns capture-session sample buffers into RGBA framebuffers for the frame graph, and runs the
 * session, orientation, audio routing and manual exposure. Platform callbacks reach the camera
 * only through Receiver and a shared Guard, so the destructor can cut them off before members go.
 * Video samples pass through didOutputSampleBuffer, which limits frames in flight and takes a
 * rendering token. They then go to processVideoSampleBuffer on the processing queue, which
 * denoises, picks a color matrix, converts with the combined rotation and feeds each target.
 * Orientation setters recompute the rotations on that same queue, and exposure values are staged
 * by setters and reach the device only through commitExposure.
 */
#include "camera/vizel_video_camera.h"

#include <algorithm>
#include <cmath>

#include "pipeline/render/render_backend.h"
#include "pipeline/vizel_context.h"
#include "pipeline/vizel_framebuffer_cache.h"
#include "platform/base/clock.h"
#include "platform/base/device.h"
#include "platform/base/log.h"
#include "platform/base/log_debug.h"

namespace umbrix {

using platform::CaptureDevice;
using platform::CaptureDeviceInput;
using platform::CaptureDevicePosition;
using platform::MediaType;

// Maps an interface orientation 1..4, the camera side and mirroring to a rotation by table lookup;
// any other orientation, including the initial 0 of outputImageOrientation_, gives no rotation.
VizelRotationMode VizelCameraRotation(std::int64_t orientation, bool frontCamera, bool mirrored) {
  if (orientation < 1 || orientation > 4) return kVizelNoRotation;
  // Indexed [front][mirrored][orientation - 1]: a mirrored front camera at orientation 2 reads
  // table[1][1][1], kVizelRotateRightFlipHorizontal.
  static const VizelRotationMode table[2][2][4] = {
      // back
      {{kVizelRotateRight, kVizelRotateLeft, kVizelNoRotation, kVizelRotate180},
       {kVizelRotateRightFlipVertical, kVizelRotate180, kVizelFlipVertical, kVizelFlipHorizonal}},
      // front
      {{kVizelRotateRight, kVizelRotateLeft, kVizelRotate180, kVizelNoRotation},
       {kVizelRotateRightFlipVertical, kVizelRotateRightFlipHorizontal, kVizelFlipVertical,
        kVizelFlipHorizonal}}};
  return table[frontCamera ? 1 : 0][mirrored ? 1 : 0][orientation - 1];
}

// Numbers both edges clockwise and takes their difference as quarter turns: from Right (1) to Top
// (0) gives (0 - 1 + 4) % 4 = 3, kVizelRotateLeft.
VizelRotationMode VizelTurnBetween(platform::SensorUp from, platform::SensorUp to) {
  // Edges clockwise from the top, and the modes that turn a frame 0..3 quarters clockwise.
  auto clockwise = [](platform::SensorUp edge) {
    switch (edge) {
      case platform::SensorUp::Top:
        return 0;
      case platform::SensorUp::Right:
        return 1;
      case platform::SensorUp::Bottom:
        return 2;
      case platform::SensorUp::Left:
        return 3;
    }
    // Reached only for a value outside the four enumerators, which is treated as Top.
    return 0;
  };
  static const VizelRotationMode turns[] = {kVizelNoRotation, kVizelRotateRight, kVizelRotate180,
                                            kVizelRotateLeft};
  // The +4 keeps the difference non-negative, since % of a negative int is negative in C++.
  return turns[(clockwise(to) - clockwise(from) + 4) % 4];
}

// ---- the sample-buffer delegate

class VizelVideoCamera::Receiver : public platform::SampleBufferDelegate {
 public:
  // Holds the shared Guard rather than the camera, so the platform may keep this delegate alive
  // longer than the camera.
  explicit Receiver(std::shared_ptr<Guard> guard) : guard_(std::move(guard)) {}
  void captureOutputDidOutputSampleBuffer(platform::CaptureOutput& output,
                                          const platform::SampleBufferPtr& sample) override {
    // Dispatching under the guard's mutex makes detachCallbacks wait for this call to return; the
    // mutex is recursive, so locking it again on the same thread does not deadlock.
    std::lock_guard lock(guard_->mutex);
    // camera is null once detachCallbacks has run, and the sample is then ignored.
    if (guard_->camera) guard_->camera->didOutputSampleBuffer(output, sample);
  }

 private:
  std::shared_ptr<Guard> guard_;
};

// ---- creation

VizelVideoCamera::VizelVideoCamera()
    : guard_(std::make_shared<Guard>()),
      cameraProcessingQueue_(std::make_shared<platform::SerialQueue>("camera.processing")),
      audioProcessingQueue_(std::make_shared<platform::SerialQueue>("camera.audio")),
      preferredConversion_(kVizelColorConversion709) {
  // The guard must point at this before the Receiver exists, because the receiver reaches the
  // camera only through the guard.
  guard_->camera = this;
  receiver_ = std::make_shared<Receiver>(guard_);
}

std::shared_ptr<VizelVideoCamera> VizelVideoCamera::create(const std::string& sessionPreset,
                                                           std::int64_t cameraPosition) {
  // Built with new because the constructor is protected and make_shared cannot reach it.
  std::shared_ptr<VizelVideoCamera> camera(new VizelVideoCamera());
  // On a failed setup the half-built camera is released; its destructor copes with a missing
  // session.
  if (!camera->setup(sessionPreset, cameraPosition)) return nullptr;
  return camera;
}

std::shared_ptr<VizelVideoCamera> VizelVideoCamera::create() {
  // Position 1 is the back camera, as rotateCamera uses it.
  return create(platform::kCaptureSessionPreset640x480, 1);
}

namespace {
// Scans every video device and keeps the last one at the position, so with several matches the one
// listed last wins; null when none matches.
platform::CaptureDevicePtr lastDeviceAt(std::int64_t position) {
  platform::CaptureDevicePtr found;
  for (auto& d : CaptureDevice::devicesWithMediaType(MediaType::Video)) {
    if (std::int64_t(d->position()) == position) found = d;
  }
  return found;
}

// rotateCamera raises the preset before a switch to the front camera only when this is true.
bool isPhone() {
  return platform::Device::userInterfaceIdiom() == platform::InterfaceIdiom::Phone;
}
}  // namespace

// Builds the session in one begin/commit block. Returns false only when no device is at the
// position or the output is refused; an input that cannot be made or added leaves the session
// without input.
bool VizelVideoCamera::setup(const std::string& sessionPreset, std::int64_t cameraPosition) {
  auto device = lastDeviceAt(cameraPosition);
  if (!device) return false;
  inputCamera_ = device;
  captureSession_ = platform::CaptureSession::make();
  captureSession_->beginConfiguration();
  videoInput_ = CaptureDeviceInput::make(device).valueOr(nullptr);
  if (videoInput_ && captureSession_->canAddInput(videoInput_)) {
    captureSession_->addInput(videoInput_);
  }
  videoOutput_ = platform::CaptureVideoDataOutput::make();
  // The output keeps late frames; didOutputSampleBuffer does its own dropping.
  videoOutput_->setAlwaysDiscardsLateVideoFrames(false);
  // Bi-planar capture (the conversion runs on the processor, so upload is always cheap).
  if (captureAsYUV_) {
    // Prefers full-range bi-planar when offered; isFullYUVRange_ records the choice and later
    // selects the 601 full-range matrix.
    auto formats = videoOutput_->availableVideoPixelFormatTypes();
    if (std::find(formats.begin(), formats.end(),
                  platform::PixelFormatType::BiPlanar420FullRange) != formats.end()) {
      isFullYUVRange_ = true;
      videoOutput_->setVideoPixelFormat(platform::PixelFormatType::BiPlanar420FullRange);
    } else {
      isFullYUVRange_ = false;
      videoOutput_->setVideoPixelFormat(platform::PixelFormatType::BiPlanar420VideoRange);
    }
  } else {
    videoOutput_->setVideoPixelFormat(platform::PixelFormatType::BGRA32);
  }
  // Video samples arrive on cameraProcessingQueue_ through the receiver, never directly on the
  // camera.
  videoOutput_->setSampleBufferDelegate(receiver_, cameraProcessingQueue_);
  if (!captureSession_->canAddOutput(videoOutput_)) {
    platform::log("Couldn't add video output");
    // Committed even on failure so the session is not left inside a configuration block.
    captureSession_->commitConfiguration();
    return false;
  }
  captureSession_->addOutput(videoOutput_);
  captureSessionPreset_ = sessionPreset;
  captureSession_->setSessionPreset(sessionPreset);
  captureSession_->commitConfiguration();
  return true;
}

// Taking the lock blocks until a callback holding it returns; afterwards every callback through
// the guard finds camera null.
void VizelVideoCamera::detachCallbacks() {
  std::lock_guard lock(guard_->mutex);  // waits for a callback in progress
  guard_->camera = nullptr;
}

// Detaching comes first so no callback can enter while the outputs are unhooked and the session is
// emptied.
VizelVideoCamera::~VizelVideoCamera() {
  detachCallbacks();
  if (videoOutput_) videoOutput_->setSampleBufferDelegate({}, nullptr);
  if (audioOutput_) audioOutput_->setSampleBufferDelegate({}, nullptr);
  if (!captureSession_) return;  // creation failed before there was a session
  captureSession_->stopRunning();
  captureSession_->beginConfiguration();
  // Removing all inputs and outputs in one configuration block leaves the session holding no
  // devices.
  for (auto& input : captureSession_->inputs()) captureSession_->removeInput(input);
  for (auto& output : captureSession_->outputs()) captureSession_->removeOutput(output);
  captureSession_->commitConfiguration();
  // Frame work already queued refers to this camera: let it finish.
  runSynchronouslyOnVideoProcessingQueue([] {});
}

// ---- accessors

platform::CaptureDevicePtr VizelVideoCamera::inputCamera() const {
  // These accessors copy under mutex_ because rotateCamera, changeSessionPreset and
  // setAudioEncodingTarget replace the pointers while other threads read them.
  std::lock_guard lock(mutex_);
  return inputCamera_;
}
platform::CaptureDeviceInputPtr VizelVideoCamera::videoInput() const {
  std::lock_guard lock(mutex_);
  return videoInput_;
}
platform::CaptureDevicePtr VizelVideoCamera::microphone() const {
  std::lock_guard lock(mutex_);
  return microphone_;
}
platform::CaptureDeviceInputPtr VizelVideoCamera::audioInput() const {
  std::lock_guard lock(mutex_);
  return audioInput_;
}
std::shared_ptr<platform::CaptureAudioDataOutput> VizelVideoCamera::audioOutput() const {
  std::lock_guard lock(mutex_);
  return audioOutput_;
}
std::string VizelVideoCamera::captureSessionPreset() const {
  std::lock_guard lock(mutex_);
  return captureSessionPreset_;
}
VizelColorMatrix VizelVideoCamera::preferredConversion() const {
  std::lock_guard lock(mutex_);
  return preferredConversion_;
}
void VizelVideoCamera::setDelegate(std::weak_ptr<VizelVideoCameraDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}
std::shared_ptr<VizelVideoCameraDelegate> VizelVideoCamera::delegate() const {
  std::lock_guard lock(mutex_);
  // Null once the delegate has been destroyed; every caller checks.
  return delegate_.lock();
}
int VizelVideoCamera::maximumTextureSize() const {
  // Read once so the test and the result use the same value; a positive override wins, zero or
  // less falls back to the back end's limit.
  const int forced = maxTextureSizeOverride_;
  return forced > 0 ? forced
                    : VizelContext::sharedImageProcessingContext().backend().maximumTextureSize();
}

// ---- session control

void VizelVideoCamera::startCameraCapture() {
  // startTime_ is stamped only on a real start, so a second call while running keeps the first
  // time.
  if (!captureSession_->isRunning()) {
    startTime_ = platform::clock().now();
    captureSession_->startRunning();
  }
}

void VizelVideoCamera::stopCameraCapture() {
  if (captureSession_->isRunning()) captureSession_->stopRunning();
}

// Empty sync blocks act as barriers: each returns only after everything queued before it on that
// queue has run, drained in the order samples flow from camera to processing.
void VizelVideoCamera::stopCameraCaptureAndWait() {
  stopCameraCapture();
  cameraProcessingQueue_->sync([] {});
  audioProcessingQueue_->sync([] {});
  runSynchronouslyOnVideoProcessingQueue([] {});
}

// 0 when there is no video input; otherwise the device's position value.
std::int64_t VizelVideoCamera::cameraPosition() const {
  auto input = videoInput();
  return input ? std::int64_t(input->device()->position()) : 0;
}

// Returns 0 at once when there is no front camera. Switching from back to front, a phone first
// gets the 1280x720 preset, which stays even if the switch below fails.
std::int64_t VizelVideoCamera::rotateCamera() {
  if (!lastDeviceAt(std::int64_t(CaptureDevicePosition::Front))) return 0;
  std::int64_t newPosition;
  // Any position other than back, including 0 with no input, switches to the back camera.
  if (cameraPosition() == std::int64_t(CaptureDevicePosition::Back)) {
    if (isPhone()) changeSessionPreset(platform::kCaptureSessionPreset1280x720);
    newPosition = 2;
  } else {
    newPosition = 1;
  }
  auto device = lastDeviceAt(newPosition);
  auto newInput = CaptureDeviceInput::make(device).valueOr(nullptr);
  if (!newInput) return 0;
  auto oldInput = videoInput();
  bool switched = false;
  captureSession_->beginConfiguration();
  // The old input leaves first so the session can take the new one; if refused, the old one
  // returns inside the same block, so the session never commits without a camera.
  captureSession_->removeInput(oldInput);
  if (captureSession_->canAddInput(newInput)) {
    captureSession_->addInput(newInput);
    switched = true;
  } else {
    captureSession_->addInput(oldInput);
  }
  captureSession_->commitConfiguration();
  if (!switched) return 0;  // the session kept the old camera: nothing happened
  {
    std::lock_guard lock(mutex_);
    // The stored pointers change only after the session accepted the input, so readers never see a
    // device it is not using.
    videoInput_ = newInput;
    inputCamera_ = device;
  }
  // Re-sent because the rotation table differs between front and back cameras.
  setOutputImageOrientation(outputImageOrientation_);
  return newPosition;
}

// Re-creates the current camera's input around the preset change, keeping the old input if the
// session refuses the new one; returns with nothing changed when no new input can be made.
void VizelVideoCamera::changeSessionPreset(const std::string& preset) {
  auto oldInput = videoInput();
  auto device = lastDeviceAt(cameraPosition());
  auto newInput = CaptureDeviceInput::make(device).valueOr(nullptr);
  if (!newInput) return;
  captureSession_->beginConfiguration();
  captureSession_->removeInput(oldInput);
  if (captureSession_->canAddInput(newInput)) {
    captureSession_->addInput(newInput);
  } else {
    captureSession_->addInput(oldInput);
    // newInput now names whatever the session holds, so the stored pointers below match it.
    newInput = oldInput;
  }
  {
    std::lock_guard lock(mutex_);
    captureSessionPreset_ = preset;
  }
  captureSession_->setSessionPreset(preset);
  captureSession_->commitConfiguration();
  {
    std::lock_guard lock(mutex_);
    videoInput_ = newInput;
    inputCamera_ = newInput->device();
  }
  setOutputImageOrientation(outputImageOrientation_);
}

// Unlike changeSessionPreset, leaves the input as it is and applies only the preset.
void VizelVideoCamera::setCaptureSessionPreset(const std::string& preset) {
  captureSession_->beginConfiguration();
  {
    std::lock_guard lock(mutex_);
    captureSessionPreset_ = preset;
  }
  captureSession_->setSessionPreset(preset);
  captureSession_->commitConfiguration();
}

// ---- orientation

void VizelVideoCamera::setOutputImageOrientation(std::int64_t orientation) {
  // Stored before the update so the queued block reads the new value.
  outputImageOrientation_ = orientation;
  updateOrientationSendToTargets();
}

void VizelVideoCamera::setHorizontallyMirrorFrontFacingCamera(bool mirror) {
  mirrorFront_ = mirror;
  updateOrientationSendToTargets();
}

void VizelVideoCamera::setHorizontallyMirrorRearFacingCamera(bool mirror) {
  mirrorRear_ = mirror;
  updateOrientationSendToTargets();
}

// Runs on the processing queue so the rotations never change between a frame's conversion and its
// delivery to the targets.
void VizelVideoCamera::updateOrientationSendToTargets() {
  runSynchronouslyOnVideoProcessingQueue([this] {
    const bool front = cameraPosition() == std::int64_t(CaptureDevicePosition::Front);
    const VizelRotationMode rotation =
        VizelCameraRotation(outputImageOrientation_, front, front ? mirrorFront_ : mirrorRear_);
    // With YUV capture the conversion itself turns the frame, so targets are told no rotation;
    // with BGRA the targets do the whole turn.
    if (captureAsYUV_) {
      // The conversion turns the frame; the targets get it upright.
      outputRotation_ = kVizelNoRotation;
      internalRotation_ = rotation;
    } else {
      outputRotation_ = rotation;
    }
    forEachTargetExceptIgnored([this](const VizelInputPtr& target, int index) {
      target->setInputRotation(outputRotation_, index);
    });
    // The ignored target is reached here at every slot it holds, so it too gets the new rotation.
    if (targetToIgnoreForUpdates_) {
      for (std::size_t i = 0; i < targets_.size(); ++i) {
        if (targets_[i] == targetToIgnoreForUpdates_) {
          targets_[i]->setInputRotation(outputRotation_, targetTextureIndices_[i]);
        }
      }
    }
  });
}

// The base adds the target; a null one stops here, otherwise it gets the current output rotation
// at its slot.
void VizelVideoCamera::addTarget(const VizelInputPtr& newTarget, int textureLocation) {
  VizelOutput::addTarget(newTarget, textureLocation);
  if (!newTarget) return;
  // The block runs before this call returns, so the captured references are still in scope.
  runSynchronouslyOnVideoProcessingQueue(
      [&] { newTarget->setInputRotation(outputRotation_, textureLocation); });
}

// ---- audio

void VizelVideoCamera::setAudioEncodingTarget(
    const std::shared_ptr<VizelAudioEncodingTarget>& target, AudioSink sink) {
  // A target makes sure a microphone input and an audio output exist, adding them once; a null
  // target removes them, but only if they were added here.
  if (target) {
    bool needOutput;
    {
      std::lock_guard lock(mutex_);
      needOutput = audioOutput_ == nullptr;
    }
    if (needOutput) {
      captureSession_->beginConfiguration();
      auto mic = CaptureDevice::defaultDeviceWithMediaType(MediaType::Audio);
      auto input = CaptureDeviceInput::make(mic).valueOr(nullptr);
      // A missing or refused microphone leaves the output in place without input.
      if (input && captureSession_->canAddInput(input)) captureSession_->addInput(input);
      auto output = platform::CaptureAudioDataOutput::make();
      if (captureSession_->canAddOutput(output)) {
        captureSession_->addOutput(output);
        // Audio uses the same receiver but its own queue; didOutputSampleBuffer tells samples
        // apart by media type.
        output->setSampleBufferDelegate(receiver_, audioProcessingQueue_);
      } else {
        platform::log("Couldn't add audio output");
      }
      captureSession_->commitConfiguration();
      std::lock_guard lock(mutex_);
      microphone_ = mic;
      audioInput_ = input;
      // Stored even when the session refused it, so a later call sees audioOutput_ set and does
      // not try again.
      audioOutput_ = output;
      addedAudioInputs_ = true;
    }
  } else if (addedAudioInputs_) {
    platform::CaptureDeviceInputPtr input;
    std::shared_ptr<platform::CaptureAudioDataOutput> output;
    {
      std::lock_guard lock(mutex_);
      // Moved out under the lock so accessors see null at once, while the session is changed
      // without holding mutex_.
      input = std::move(audioInput_);
      output = std::move(audioOutput_);
      microphone_.reset();
    }
    captureSession_->beginConfiguration();
    if (input) captureSession_->removeInput(input);
    if (output) {
      // The delegate is cleared before removal so this output delivers no more audio to the
      // receiver.
      output->setSampleBufferDelegate({}, nullptr);
      captureSession_->removeOutput(output);
    }
    captureSession_->commitConfiguration();
    addedAudioInputs_ = false;
  }
  {
    std::lock_guard lock(mutex_);
    // The sink is kept only with a target; clearing it makes later audio samples fall through
    // unused.
    audioSink_ = target ? std::move(sink) : AudioSink();
  }
  VizelOutput::setAudioEncodingTarget(target);
}

// ---- frames

void VizelVideoCamera::didOutputSampleBuffer(platform::CaptureOutput& output,
                                             const platform::SampleBufferPtr& sample) {
  // Samples that arrive once the session has stopped, audio or video, are ignored.
  if (!captureSession_->isRunning()) return;
  if (output.mediaType() == MediaType::Audio) {
    AudioSink sink;
    {
      std::lock_guard lock(mutex_);
      // Copied under mutex_ and called outside it, so a slow writer never holds the lock and
      // setAudioEncodingTarget can swap the sink meanwhile.
      sink = audioSink_;
    }
    if (sink) sink(sample);
    return;
  }
  // A frame that comes while the last one is still in processing (a slow moment of the chain,
  // the writer or the machine) waits for it; one more than that is late and dropped, so frames
  // never pile up behind a chain that cannot keep up.
  if (framesInFlight_.fetch_add(1) >= kMaxFramesInFlight) {
    // fetch_add returns the count before this frame: with kMaxFramesInFlight 2, a third frame
    // reads 2, undoes its increment and counts as dropped.
    --framesInFlight_;
    ++droppedFrames_;
    return;
  }
  // The sample is captured by value so its buffer lives until the block runs; the destructor
  // drains this queue before the camera's members go.
  runAsynchronouslyOnVideoProcessingQueue([this, sample] {
    // The token is a photo's from its request until it has been read back from the chain: a
    // frame that waited meanwhile would take the photo's place there.
    if (!frameRenderingSemaphore_.tryWait()) {
      // tryWait does not block: a frame that finds the token taken is dropped and frees its slot.
      ++droppedFrames_;
      --framesInFlight_;
      return;
    }
    if (auto d = delegate()) d->willOutputSampleBuffer(sample);
    std::optional<platform::Size> size;
    // A size is passed only when liveFrameSize shrinks the frame; a full-size frame converts
    // unscaled.
    if (const auto* pixels = sample ? sample->imageBuffer().get() : nullptr) {
      const platform::Size live = liveFrameSize(*pixels);
      if (live.width != pixels->width() || live.height != pixels->height()) size = live;
    }
    processVideoSampleBuffer(sample, size, true);
    // The token is returned before the slot, so the waiting frame can take it.
    frameRenderingSemaphore_.signal();
    --framesInFlight_;
  });
}

void VizelVideoCamera::setLiveFrameSizeLimit(platform::Size pixels) {
  // Sorting into long and short sides makes 1920x1080 and 1080x1920 the same limit; negatives
  // become 0, which turns the limit off.
  liveLimitLong_ = std::max(0.0, std::max(pixels.width, pixels.height));
  liveLimitShort_ = std::max(0.0, std::min(pixels.width, pixels.height));
}

platform::Size VizelVideoCamera::liveFrameSize(const platform::MediaPixelBuffer& pixels) const {
  const double w = pixels.width(), h = pixels.height();
  const double limitLong = liveLimitLong_, limitShort = liveLimitShort_;
  // Any zero or negative limit or frame side leaves the frame at its own size.
  if (limitLong <= 0 || limitShort <= 0 || w <= 0 || h <= 0) return {w, h};
  // The larger ratio keeps both sides covered: 1920x1080 under a 1000x500 limit gives max(0.521,
  // 0.463) = 0.521.
  const double factor = std::max(limitLong / std::max(w, h), limitShort / std::min(w, h));
  // Never enlarges a frame.
  if (factor >= 1) return {w, h};
  // Even sizes, rounded up so the frame still covers the limit.
  auto side = [&](double s) { return std::min(s, std::ceil(s * factor / 2) * 2); };
  return {side(w), side(h)};
}

// Live frames come from didOutputSampleBuffer; other callers pass live false and skip the noise
// reduction.
void VizelVideoCamera::processVideoSampleBuffer(const platform::SampleBufferPtr& sample,
                                                std::optional<platform::Size> scaledSize,
                                                bool live) {
  // A paused camera or a sample without an image buffer produces nothing and processedFrames_
  // stays as it is.
  if (capturePaused_ || !sample || !sample->imageBuffer()) return;
  // Live frames lose their noise over time here, before the look, at the size they are
  // converted at; a photo is one frame.
  const platform::MediaPixelBuffer& pixels =
      live ? noiseReduction_.apply(*sample->imageBuffer(),
                                   platform::attachedNoise(sample->attachments()), scaledSize)
           : *sample->imageBuffer();
  // A frame the noise reduction cut down already has the size it is converted at.
  if (scaledSize && pixels.width() == int(scaledSize->width) &&
      pixels.height() == int(scaledSize->height))
    scaledSize.reset();
  // Any attached matrix other than ITU-R 601 is taken as 709; none or 601 picks 601, full or video
  // range by the format chosen in setup.
  VizelColorMatrix matrix;
  const auto attached = pixels.attachment(platform::kYCbCrMatrixKey);
  if (attached && *attached != platform::kYCbCrMatrixITU_R_601_4) {
    matrix = kVizelColorConversion709;
  } else {
    matrix = isFullYUVRange_ ? kVizelColorConversion601FullRange : kVizelColorConversion601;
  }
  {
    std::lock_guard lock(mutex_);
    // Published under mutex_ for preferredConversion() on other threads.
    preferredConversion_ = matrix;
  }
  const platform::MediaTime frameTime = sample->presentationTimeStamp();

  // The rotations expect frames laid out as this camera's sensor lays them out for the way the
  // device is held now. A frame whose "up" lies elsewhere (a live camera or a movie delivers its
  // frames upright) is first turned to lie so, then turned as the sensor's would be.
  VizelRotationMode turn = kVizelNoRotation;
  // Without a camera the frame is taken to lie as the sensor does, with no extra turn.
  if (const platform::CaptureDevicePtr device = inputCamera())
    turn = VizelTurnBetween(platform::frameUp(pixels), device->sensorUp());
  // Bi-planar frames are turned by the internal rotation while converting; BGRA frames are
  // copied as they are and the targets turn them.
  const VizelRotationMode rotation =
      pixels.isPlanar() ? VizelRotationThen(turn, internalRotation_.load()) : kVizelNoRotation;
  // Planar frames take the sensor turn and the internal rotation during conversion, leaving
  // targets the output rotation; BGRA frames are copied untouched and targets get both turns
  // combined.
  const VizelRotationMode targetRotation =
      pixels.isPlanar() ? outputRotation_.load() : VizelRotationThen(turn, outputRotation_.load());
  platform::Size size{double(pixels.width()), double(pixels.height())};
  if (scaledSize) size = *scaledSize;
  // Sized after the rotation, so a quarter turn swaps width and height.
  size = VizelRotatedSize(size, rotation);
  auto& cache = VizelContext::sharedImageProcessingContext().framebufferCache();
  VizelFramebufferPtr framebuffer = cache.fetchFramebufferForSize(size, false);
  // With no framebuffer the frame is dropped after noise reduction and the matrix update.
  if (!framebuffer) {
    platform::log("Camera frame of %.0fx%.0f cannot be stored", size.width, size.height);
    return;
  }
  auto& texture = framebuffer->texture();
  std::uint8_t* destination = texture.mutableBytes();
  std::size_t destinationBytesPerRow = texture.bytesPerRow();
  if (!destination) {  // a back end that keeps its pixels elsewhere: convert, then upload
    // A tight RGBA row of 4 bytes per pixel; converted_ is resized for each such frame and keeps
    // its capacity across frames.
    destinationBytesPerRow = std::size_t(texture.width()) * 4;
    converted_.resize(destinationBytesPerRow * std::size_t(texture.height()));
    destination = converted_.data();
  }
  // Non-planar frames are converted as full range.
  VizelConvertToRGBA(pixels, matrix, !pixels.isPlanar() || pixels.isFullRange(), rotation,
                     texture.width(), texture.height(), destination, destinationBytesPerRow);
  if (destination != texture.mutableBytes()) {
    texture.upload(destination, destinationBytesPerRow, umbrix::render::PixelLayout::RGBA);
  }
  outputFramebuffer_ = framebuffer;

  const platform::Size frameSize = framebuffer->size();
  for (std::size_t i = 0; i < targets_.size(); ++i) {
    VizelInputPtr target = targets_[i];
    // Disabled targets get nothing from this frame.
    if (!target->enabled()) continue;
    const int index = targetTextureIndices_[i];
    target->setInputRotation(targetRotation, index);
    // The ignored target still gets rotation and framebuffer, but not the size, and not the ready
    // call below.
    if (target != targetToIgnoreForUpdates_) target->setInputSize(frameSize, index);
    target->setInputFramebuffer(outputFramebuffer_, index);
  }
  // Every target holds the framebuffer before the camera releases its hold and before any is told
  // a frame is ready, so a target acting on that call finds all its inputs set.
  outputFramebuffer_->unlock();
  outputFramebuffer_.reset();
  for (std::size_t i = 0; i < targets_.size(); ++i) {
    VizelInputPtr target = targets_[i];
    if (!target->enabled() || target == targetToIgnoreForUpdates_) continue;
    target->newFrameReadyAtTime(frameTime, targetTextureIndices_[i]);
  }
  ++processedFrames_;
}

// ---- exposure

float VizelVideoCamera::iso() const {
  std::lock_guard lock(mutex_);
  return exposureIso_;
}

// Only staged: the device sees the value on commitExposure.
void VizelVideoCamera::setIso(float iso) {
  {
    std::lock_guard lock(mutex_);
    exposureIso_ = iso;
  }
  // commitExposure does nothing until a setter has raised this flag.
  exposureDirty_ = true;
  platform::debug("Set ISO %0.02f", iso);
}

VizelExposureTime VizelVideoCamera::time() const {
  std::lock_guard lock(mutex_);
  return exposureTime_;
}

void VizelVideoCamera::setTime(VizelExposureTime time) {
  {
    std::lock_guard lock(mutex_);
    exposureTime_ = time;
  }
  exposureDirty_ = true;
  platform::debug("Set time %d/%d sec", time.count, time.scale);
}

// Skips when nothing changed since the last confirmation; busy_ stays true from the request until
// the device confirms, or at once false if it refuses.
void VizelVideoCamera::commitExposure() {
  if (!exposureDirty_) return;
  auto device = inputCamera();
  if (!device || !device->lockForConfiguration()) {
    platform::log("Unable to lock device for exposure");
    return;
  }
  busy_ = true;
  platform::debug("Commit exposure");
  float iso;
  VizelExposureTime time;
  {
    std::lock_guard lock(mutex_);
    iso = exposureIso_;
    time = exposureTime_;
  }
  // The device takes only what its active format supports: keep both values inside it.
  const platform::CaptureDeviceFormat format = device->activeFormat();
  // A time that is not numeric or below the active format's minimum becomes that minimum; one
  // above the maximum becomes the maximum.
  platform::MediaTime duration = platform::MediaTime::make(time.count, time.scale);
  if (!duration.isNumeric() || duration < format.minExposureDuration) {
    duration = format.minExposureDuration;
  } else if (duration > format.maxExposureDuration) {
    duration = format.maxExposureDuration;
  }
  // NaN fails every comparison inside clamp, so it is mapped to the minimum ISO explicitly.
  iso = std::isnan(iso) ? format.minISO : std::clamp(iso, format.minISO, format.maxISO);
  // The completion holds only a weak guard, so a confirmation arriving after the camera is gone is
  // dropped.
  std::weak_ptr<Guard> guard = guard_;
  const bool accepted =
      device->setExposureModeCustom(duration, iso, [guard](const platform::MediaTime&) {
        if (auto g = guard.lock()) {
          std::lock_guard lock(g->mutex);
          if (g->camera) g->camera->exposureApplied();
        }
      });
  // The lock is released right after the request; the confirmation comes later through the
  // completion.
  device->unlockForConfiguration();
  if (!accepted) busy_ = false;  // nothing will come back; the values stay dirty
}

// Runs from the device's completion under the guard's mutex; the notice is posted to the main
// queue, again through the weak guard, since the camera may be gone by then.
void VizelVideoCamera::exposureApplied() {
  busy_ = false;
  exposureDirty_ = false;
  // Without a delegate nothing is posted.
  if (!delegate()) return;
  std::weak_ptr<Guard> guard = guard_;
  platform::DispatchQueue::main().async([guard] {
    auto g = guard.lock();
    if (!g) return;
    std::lock_guard lock(g->mutex);
    if (!g->camera) return;
    if (auto d = g->camera->delegate()) d->cameraUpdatedExposure(g->camera);
  });
}

// Both values are staged first so one device request carries them together.
void VizelVideoCamera::commitExposureIsoAndTime(float iso, VizelExposureTime time) {
  setIso(iso);
  setTime(time);
  commitExposure();
}

void VizelVideoCamera::commitExposureIso(float iso) {
  setIso(iso);
  commitExposure();
}

void VizelVideoCamera::commitExposureTime(VizelExposureTime time) {
  setTime(time);
  commitExposure();
}

// busy_ covers only the synchronous mode change; exposureDirty_ is left as it was, so a later
// commitExposure still sends the staged values.
void VizelVideoCamera::autoExposure() {
  auto device = inputCamera();
  if (!device || !device->lockForConfiguration()) return;
  if (device->isExposureModeSupported(platform::ExposureMode::ContinuousAutoExposure)) {
    busy_ = true;
    device->setExposureMode(platform::ExposureMode::ContinuousAutoExposure);
    busy_ = false;
  }
  device->unlockForConfiguration();
}

VizelIsoRange VizelVideoCamera::isoRange() const {
  auto device = inputCamera();
  // Zeros when there is no camera.
  if (!device) return {};
  const auto format = device->activeFormat();
  return {format.minISO, format.maxISO};
}

// The completion runs before return, with false when there is no camera, no support or the lock
// fails.
void VizelVideoCamera::setFocusPointOfInterest(platform::Point point,
                                               const std::function<void(bool)>& completion) {
  auto device = inputCamera();
  bool ok = false;
  if (device && device->isFocusPointOfInterestSupported()) {
    if (device->lockForConfiguration()) {
      device->setFocusPointOfInterest(point);
      device->unlockForConfiguration();
      ok = true;
    } else {
      platform::log("Unable to lock device for focus");
    }
  }
  if (completion) completion(ok);
}

}  // namespace umbrix

/*
 * Runs a capture session that links camera and microphone devices to data outputs and a
 * still-image output. Inputs and outputs are registered under `mutex_`. `startRunning` and
 * `stopRunning` switch device streaming on and off, then call `reconcileLiveSources`, which starts
 * or stops each pushing source to match the running, non-interrupted inputs, and
 * `reconcileAudioThread`, which paces a simulated microphone on its own thread. Frames and audio
 * reach outputs through `deliver`, which hands each sample to the delegate's queue and caps how
 * many may be in flight. When a live source ends, its device is marked interrupted and a
 * runtime-error notification is posted; a device-connected notification clears the mark and
 * restarts the source.
 */
#include "platform/av/capture/capture_session.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/base/clock.h"
#include "platform/base/log.h"
#include "platform/base/notification_center.h"

namespace platform {

namespace {
constexpr double kMinFrameInterval = 1.0 / 30;
// Host times are expressed in billionths of a second.
constexpr std::int32_t kHostTimescale = 1000000000;
// Number of buffers in each video output's pool; when all are still held by delegates, rendered
// frames for that output are lost.
constexpr std::size_t kPoolCapacity = 6;

// Converts a clock reading in seconds to a host-timescale media time.
MediaTime hostTime(double seconds) {
  return MediaTime::makeWithSeconds(seconds, kHostTimescale);
}

// Sources started and stopped with the session: every camera, and the real microphones (the
// session renders a simulated one itself).
bool pushes(const CaptureDevicePtr& device) {
  // Every device with a video source pushes; an audio-only device pushes only when its source is
  // live.
  if (device->videoSource()) return true;
  if (const auto& audio = device->audioSource()) return audio->isLive();
  return false;
}

// Set while deliverVideoFrames has a manual scheduler make frames on this thread: their
// deliveries wait for the delegates.
thread_local bool tWaitForDelegates = false;

// Rounds to the nearest integer and saturates, e.g. 100.4 gives 100, 254.6 gives 255, and -3 gives
// 0.
std::uint8_t clampByte(float v) {
  return std::uint8_t(v <= 0 ? 0 : (v >= 255 ? 255 : int(v + 0.5f)));
}

// A bi-planar frame as BGRA, for outputs that asked for packed pixels.
MediaPixelBufferPtr toBGRA(const MediaPixelBuffer& in) {
  // Returns null when the output buffer cannot be allocated; the caller then skips the frame.
  auto out = MediaPixelBuffer::make(in.width(), in.height(), PixelFormatType::BGRA32);
  if (!out) return nullptr;
  // Uses BT.709 coefficients when the buffer is tagged with that matrix, otherwise the BT.601
  // ones.
  const bool bt709 = in.attachment(kYCbCrMatrixKey) == std::string(kYCbCrMatrixITU_R_709_2);
  // Video range stores luma in 16..235, so it is shifted by 16 and stretched by 255/219: Y=16
  // gives 0 and Y=235 gives 255; full range is used as is.
  const float yScale = in.isFullRange() ? 1.f : 255.f / 219, yOffset = in.isFullRange() ? 0 : 16;
  // Video-range chroma spans 224 codes around 128, stretched to 255.
  const float cScale = in.isFullRange() ? 1.f : 255.f / 224;
  const float rv = bt709 ? 1.575f : 1.402f, gu = bt709 ? 0.187f : 0.344f,
              gv = bt709 ? 0.468f : 0.714f, bu = bt709 ? 1.856f : 1.772f;
  for (int y = 0; y < in.height(); ++y) {
    const std::uint8_t* yr = in.baseAddressOfPlane(0) + y * in.bytesPerRowOfPlane(0);
    // The chroma plane has half the rows, so each pair of luma rows shares row y/2.
    const std::uint8_t* cr = in.baseAddressOfPlane(1) + (y / 2) * in.bytesPerRowOfPlane(1);
    std::uint8_t* o = out->baseAddress() + y * out->bytesPerRow();
    for (int x = 0; x < in.width(); ++x) {
      const float Y = (yr[x] - yOffset) * yScale;
      // Cb and Cr are interleaved, one pair per two pixels: x=5 reads bytes 4 and 5 of the chroma
      // row.
      const float u = (cr[(x / 2) * 2] - 128.f) * cScale,
                  v = (cr[(x / 2) * 2 + 1] - 128.f) * cScale;
      // Bytes are written in blue, green, red, alpha order, with alpha always fully opaque.
      o[4 * x + 0] = clampByte(Y + bu * u);
      o[4 * x + 1] = clampByte(Y - gu * u - gv * v);
      o[4 * x + 2] = clampByte(Y + rv * v);
      o[4 * x + 3] = 255;
    }
  }
  return out;
}
}  // namespace

// ---- inputs

Result<std::shared_ptr<CaptureDeviceInput>> CaptureDeviceInput::make(
    const CaptureDevicePtr& device) {
  // A null device fails with the not-connected error instead of building an input.
  if (!device) return Error{kMediaErrorDomain, kMediaErrorDeviceNotConnected, "no device"};
  return std::shared_ptr<CaptureDeviceInput>(new CaptureDeviceInput(device));
}

// ---- data outputs

void CaptureDataOutput::setSampleBufferDelegate(std::weak_ptr<SampleBufferDelegate> delegate,
                                                std::shared_ptr<DispatchQueue> queue) {
  // The delegate is held weakly, so the output never keeps it alive, and the queue is swapped in
  // the same locked step so a delivery never pairs a new delegate with an old queue.
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
  queue_ = std::move(queue);
}

bool CaptureDataOutput::hasDelegate() const {
  std::lock_guard lock(mutex_);
  // A delegate counts only while it is alive and a queue is set.
  return queue_ && !delegate_.expired();
}

// Posts the sample to the delegate's queue. Outputs that discard late video frames allow one
// sample in flight; all others allow four. Samples beyond the limit are counted in `dropped_` and
// discarded.
void CaptureDataOutput::deliver(const SampleBufferPtr& sample, bool waitForDelegate) {
  std::shared_ptr<DispatchQueue> queue;
  std::weak_ptr<SampleBufferDelegate> delegate;
  const auto* video = dynamic_cast<const CaptureVideoDataOutput*>(this);
  const int limit = video && video->alwaysDiscardsLateVideoFrames() ? 1 : 4;
  {
    std::lock_guard lock(mutex_);
    // With no queue or an expired delegate, the sample is dropped without being counted.
    if (!queue_ || delegate_.expired()) return;
    if (inFlight_ >= limit) {
      ++dropped_;
      return;
    }
    ++inFlight_;
    queue = queue_;
    delegate = delegate_;
  }
  // When the caller asks to wait, a semaphore blocks it until the delegate has returned.
  auto done = waitForDelegate ? std::make_shared<Semaphore>(0) : nullptr;
  // The block holds the output strongly, so the output outlives every pending delivery.
  auto self = std::static_pointer_cast<CaptureDataOutput>(shared_from_this());
  queue->async([self, delegate, sample, done]() mutable {
    if (auto d = delegate.lock()) d->captureOutputDidOutputSampleBuffer(*self, sample);
    {
      std::lock_guard lock(self->mutex_);
      // The slot is freed only after the delegate returns, so a slow delegate keeps later samples
      // from queueing up.
      --self->inFlight_;
    }
    if (done) done->signal();
    // Everyone else let go of the output meanwhile: it holds the queue we run on, which cannot
    // be torn down from its own thread, so release it elsewhere.
    if (self.use_count() == 1) {
      DispatchQueue::concurrent().async([last = std::move(self)] {});
    }
  });
  if (done) done->wait();
}

std::shared_ptr<CaptureVideoDataOutput> CaptureVideoDataOutput::make() {
  return std::make_shared<CaptureVideoDataOutput>();
}

// The same three formats are accepted by `setVideoPixelFormat`.
std::vector<PixelFormatType> CaptureVideoDataOutput::availableVideoPixelFormatTypes() const {
  return {PixelFormatType::BiPlanar420VideoRange, PixelFormatType::BiPlanar420FullRange,
          PixelFormatType::BGRA32};
}

bool CaptureVideoDataOutput::setVideoPixelFormat(PixelFormatType format) {
  auto formats = availableVideoPixelFormatTypes();
  // An unlisted format is refused and the current format stays unchanged.
  if (std::find(formats.begin(), formats.end(), format) == formats.end()) return false;
  format_ = format;
  return true;
}

// Hands out a pooled buffer for a rendered frame. The pool is rebuilt whenever the width, height
// or chosen format differs from the last request, so changing the format mid-stream takes effect
// on the next frame. Returns null when no pool can be made.
MediaPixelBufferPtr CaptureVideoDataOutput::makeBuffer(int width, int height) {
  std::lock_guard lock(poolMutex_);
  const PixelFormatType format = format_.load();
  if (!pool_ || pool_->width() != width || pool_->height() != height || pool_->format() != format) {
    pool_ = PixelBufferPool::make(width, height, format, kPoolCapacity);
  }
  return pool_ ? pool_->makeBuffer() : nullptr;
}

std::shared_ptr<CaptureAudioDataOutput> CaptureAudioDataOutput::make() {
  return std::make_shared<CaptureAudioDataOutput>();
}

// ---- still images

std::shared_ptr<CaptureStillImageOutput> CaptureStillImageOutput::make() {
  return std::make_shared<CaptureStillImageOutput>();
}

std::vector<PixelFormatType> CaptureStillImageOutput::availableImageDataPixelFormatTypes() const {
  return {PixelFormatType::BiPlanar420VideoRange, PixelFormatType::BiPlanar420FullRange,
          PixelFormatType::BGRA32};
}

// An unlisted format is refused and the current format stays unchanged.
bool CaptureStillImageOutput::setOutputPixelFormat(PixelFormatType format) {
  auto formats = availableImageDataPixelFormatTypes();
  if (std::find(formats.begin(), formats.end(), format) == formats.end()) return false;
  format_ = format;
  return true;
}

DispatchQueue& CaptureStillImageOutput::deliveryQueue() {
  // One serial queue is shared by every still output; it is never deleted, so it outlives them
  // all.
  static SerialQueue* queue = new SerialQueue("capture.still");
  return *queue;
}

void CaptureStillImageOutput::setStillComposer(std::shared_ptr<StillComposer> composer) {
  std::lock_guard lock(composerMutex_);
  composer_ = std::move(composer);
}

std::shared_ptr<StillComposer> CaptureStillImageOutput::stillComposer() const {
  std::lock_guard lock(composerMutex_);
  return composer_;
}

// A null handler is ignored. Only one capture runs at a time: a second request gets its error on
// the delivery queue, never synchronously. `capturing_` is cleared on every path after the handler
// has run.
void CaptureStillImageOutput::captureStillImageAsynchronously(Handler handler) {
  if (!handler) return;
  auto session = this->session();
  if (capturing_.exchange(true)) {
    deliveryQueue().async([handler] {
      handler(nullptr,
              CaptureError{kMediaErrorDomain, kMediaErrorMaximumStillImageCaptureRequestsExceeded,
                           "a still image capture is already in progress"});
    });
    return;
  }
  auto self = std::static_pointer_cast<CaptureStillImageOutput>(shared_from_this());
  deliveryQueue().async([self, session, handler] {
    // A device is used only while its session is running and the device has a video source.
    CaptureDevicePtr device = session && session->isRunning() ? session->videoDevice() : nullptr;
    if (!device || !device->videoSource()) {
      handler(nullptr, CaptureError{kMediaErrorDomain, kMediaErrorSessionNotRunning,
                                    "the capture session is not running"});
      self->capturing_ = false;
      return;
    }
    CaptureDeviceFormat format = device->activeFormat();
    const SensorExposure exposure = device->currentExposure();
    StillRequest request;
    request.width = format.width;
    request.height = format.height;
    request.format = self->format_.load();
    request.settings = {exposure, device->sensorUp()};
    // The photo number advances on each attempt that gets this far, whether or not it succeeds.
    request.number = self->photoIndex_++;
    Attachments composed;
    Result<MediaPixelBufferPtr> still = MediaPixelBufferPtr();
    // Reset before composing, so the composer can watch for a cancel; a cancel that arrives after
    // a successful compose still turns the result into an interrupted error.
    self->cancelled_ = false;
    if (auto composer = self->stillComposer()) {
      auto made = composer->compose(*device->videoSource(), request, self->cancelled_);
      if (made && self->cancelled_) {
        made = Error{kMediaErrorDomain, kMediaErrorOperationInterrupted, "the photo was cancelled"};
      }
      if (made) {
        still = made->pixels;
        composed = std::move(made->attachments);
      } else {
        still = made.error();
      }
    } else {
      // Without a composer, the camera's own still is used.
      still = device->videoSource()->captureStill(request);
    }
    if (!still) {
      handler(nullptr, still.error());
      self->capturing_ = false;
      return;
    }
    MediaPixelBufferPtr pixels = *still;
    // A source that gives its newest frame as it is gives it planar.
    if (pixels && request.format == PixelFormatType::BGRA32 && pixels->isPlanar())
      pixels = toBGRA(*pixels);
    // The reported dimensions come from the delivered pixels, not from the active format.
    if (pixels) format.width = pixels->width(), format.height = pixels->height();
    if (!pixels) {
      handler(nullptr, CaptureError{kMediaErrorDomain, kMediaErrorUnknown, "out of memory"});
      self->capturing_ = false;
      return;
    }
    auto sample = SampleBuffer::makeVideo(pixels, hostTime(clock().now()),
                                          MediaTime::makeWithSeconds(exposure.duration, 1000000));
    char text[64];
    // ISO is written as a whole number (400.4 gives "400"); exposure time is written with six
    // decimals (0.016667).
    std::snprintf(text, sizeof text, "%.0f", exposure.iso);
    sample->attachments()["ISOSpeedRatings"] = text;
    std::snprintf(text, sizeof text, "%.6f", exposure.duration);
    sample->attachments()["ExposureTime"] = text;
    sample->attachments()["Flash"] = exposure.torch ? "on" : "off";
    sample->attachments()["LensModel"] = device->localizedName();
    sample->attachments()["PixelXDimension"] = std::to_string(format.width);
    sample->attachments()["PixelYDimension"] = std::to_string(format.height);
    // Attachments from the composer are applied last, so they replace standard ones with the same
    // key.
    for (auto& [key, value] : composed) sample->attachments()[key] = value;
    handler(sample, std::nullopt);
    self->capturing_ = false;  // only once the handler is done, as the platform does
  });
}

// ---- session

std::shared_ptr<CaptureSession> CaptureSession::make() {
  // The observer holds the session weakly, so it never keeps the session alive; notifications
  // without a "device" entry are ignored.
  auto session = std::shared_ptr<CaptureSession>(new CaptureSession());
  std::weak_ptr<CaptureSession> weak = session;
  session->connectObserver_ = NotificationCenter::defaultCenter().addObserver(
      kCaptureDeviceWasConnectedNotification, [weak](const Notification& n) {
        auto device = n.userInfo.find("device");
        if (auto self = weak.lock(); self && device != n.userInfo.end())
          self->deviceConnected(device->second);
      });
  return session;
}

CaptureSession::~CaptureSession() {
  // The observer is removed before stopping, so no reconnect can restart sources during teardown.
  NotificationCenter::defaultCenter().removeObserver(connectObserver_);
  stopRunning();
}

std::string CaptureSession::sessionPreset() const {
  std::lock_guard lock(mutex_);
  return preset_;
}

// A preset must be in the known list and be supported by every video input's device; audio inputs
// do not restrict it.
bool CaptureSession::canSetSessionPreset(const std::string& preset) const {
  std::lock_guard lock(mutex_);
  static const char* known[] = {kCaptureSessionPresetPhoto,        kCaptureSessionPresetHigh,
                                kCaptureSessionPreset640x480,      kCaptureSessionPreset1280x720,
                                kCaptureSessionPreset1920x1080,    kCaptureSessionPreset3840x2160,
                                kCaptureSessionPresetInputPriority};
  if (std::find_if(std::begin(known), std::end(known),
                   [&](const char* k) { return preset == k; }) == std::end(known)) {
    return false;
  }
  for (auto& input : inputs_) {
    const auto& d = input->device();
    if (d->mediaType() == MediaType::Video && !d->supportsSessionPreset(preset)) return false;
  }
  return true;
}

bool CaptureSession::setSessionPreset(const std::string& preset) {
  if (!canSetSessionPreset(preset)) {
    log("Capture session: preset %@ is not supported", preset);
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    preset_ = preset;
    // Inside a configuration block, the preset is only stored; the outermost commit applies it.
    if (configurationDepth_ == 0) applyPresetToInputs();
  }
  reconcileLiveSources();  // a real camera restarts at the new size
  return true;
}

// Called with `mutex_` held, from `setSessionPreset` and `commitConfiguration`.
void CaptureSession::applyPresetToInputs() {
  for (auto& input : inputs_) {
    if (input->device()->mediaType() == MediaType::Video) {
      input->device()->applySessionPreset(preset_);
    }
  }
}

// Refuses null, an input already added, and a second input of a media type already present, so at
// most one input of each type is attached.
bool CaptureSession::canAddInput(const CaptureDeviceInputPtr& input) const {
  if (!input) return false;
  std::lock_guard lock(mutex_);
  for (auto& existing : inputs_) {
    if (existing == input) return false;
    // One input per media type.
    if (existing->device()->mediaType() == input->device()->mediaType()) return false;
  }
  return true;
}

bool CaptureSession::addInput(const CaptureDeviceInputPtr& input) {
  if (!canAddInput(input)) return false;
  {
    std::lock_guard lock(mutex_);
    inputs_.push_back(input);
    if (input->device()->mediaType() == MediaType::Video) {
      // A newly added camera takes the current preset and matches the session's running state.
      input->device()->applySessionPreset(preset_);
      input->device()->setStreaming(running_);
    }
  }
  reconcileLiveSources();
  reconcileAudioThread();
  return true;
}

// An input that was never added is ignored. A removed device stops streaming and loses any
// interruption mark, so re-adding it starts clean.
void CaptureSession::removeInput(const CaptureDeviceInputPtr& input) {
  {
    std::lock_guard lock(mutex_);
    auto it = std::find(inputs_.begin(), inputs_.end(), input);
    if (it == inputs_.end()) return;
    (*it)->device()->setStreaming(false);
    std::erase(interrupted_, (*it)->device());
    inputs_.erase(it);
  }
  reconcileLiveSources();
  reconcileAudioThread();
}

std::vector<CaptureDeviceInputPtr> CaptureSession::inputs() const {
  std::lock_guard lock(mutex_);
  return inputs_;
}

// An output attached to any session, this one included, is refused.
bool CaptureSession::canAddOutput(const CaptureOutputPtr& output) const {
  if (!output) return false;
  std::lock_guard lock(mutex_);
  if (output->session()) return false;  // belongs to a session already
  for (auto& existing : outputs_) {
    if (existing == output) return false;
  }
  return true;
}

bool CaptureSession::addOutput(const CaptureOutputPtr& output) {
  if (!canAddOutput(output)) return false;
  std::lock_guard lock(mutex_);
  {
    std::lock_guard outputLock(output->sessionMutex_);
    // The back reference is weak, so an output does not keep its session alive.
    output->session_ = weak_from_this();
  }
  outputs_.push_back(output);
  return true;
}

void CaptureSession::removeOutput(const CaptureOutputPtr& output) {
  std::lock_guard lock(mutex_);
  auto it = std::find(outputs_.begin(), outputs_.end(), output);
  if (it == outputs_.end()) return;
  {
    std::lock_guard outputLock((*it)->sessionMutex_);
    (*it)->session_.reset();
  }
  outputs_.erase(it);
}

std::vector<CaptureOutputPtr> CaptureSession::outputs() const {
  std::lock_guard lock(mutex_);
  return outputs_;
}

// Configuration blocks nest; only the outermost commit applies changes.
void CaptureSession::beginConfiguration() {
  std::lock_guard lock(mutex_);
  ++configurationDepth_;
}

void CaptureSession::commitConfiguration() {
  {
    std::lock_guard lock(mutex_);
    // A commit without a matching begin does nothing.
    if (configurationDepth_ == 0) return;
    if (--configurationDepth_ != 0) return;
    applyPresetToInputs();
  }
  reconcileLiveSources();
}

bool CaptureSession::isConfiguring() const {
  std::lock_guard lock(mutex_);
  return configurationDepth_ > 0;
}

// Returns the device of the first video input, or null.
CaptureDevicePtr CaptureSession::videoDevice() const {
  std::lock_guard lock(mutex_);
  for (auto& input : inputs_) {
    if (input->device()->mediaType() == MediaType::Video) return input->device();
  }
  return nullptr;
}

// Uses the camera's frame scheduler clock when there is one; otherwise it counts wall-clock
// seconds since `startRunning`.
double CaptureSession::sceneTime() const {
  const CaptureDevicePtr device = videoDevice();
  if (FrameScheduler* scheduler = device ? device->videoSource()->frameScheduler() : nullptr)
    return scheduler->now() - scheduler->startTime();
  std::lock_guard lock(mutex_);
  return clock().now() - startTime_;
}

void CaptureSession::startRunning() {
  // `threadMutex_` serializes start and stop, so repeated calls are no-ops rather than races.
  std::lock_guard threadLock(threadMutex_);
  if (running_) return;
  {
    std::lock_guard lock(mutex_);
    startTime_ = clock().now();
    // Reset so the first audio buffer of the run sets the audio position afresh.
    audioSamples_ = 0;
    for (auto& input : inputs_) {
      if (input->device()->mediaType() == MediaType::Video) input->device()->setStreaming(true);
    }
  }
  running_ = true;
  reconcileLiveSources();
  reconcileAudioThread();
}

void CaptureSession::stopRunning() {
  std::lock_guard threadLock(threadMutex_);
  if (!running_) return;
  // Cleared before sources stop, so callbacks still arriving are ignored and endings caused by the
  // stop are not recorded as interruptions.
  running_ = false;
  reconcileAudioThread();
  // With the session stopped, nothing is wanted, so every started live source is stopped.
  reconcileLiveSources();
  std::lock_guard lock(mutex_);
  for (auto& input : inputs_) input->device()->setStreaming(false);
  // Interruptions last only for one run.
  interrupted_.clear();
}

// The thread is wanted only while running in real-time pacing with a simulated, non-live
// microphone attached. It is started or joined only when that changes, under `audioControlMutex_`.
void CaptureSession::reconcileAudioThread() {
  std::lock_guard control(audioControlMutex_);
  bool wanted = false;
  {
    std::lock_guard lock(mutex_);
    if (running_ && SimulatedCamera::pacing() == FramePacing::RealTime) {
      for (auto& input : inputs_) {
        if (const auto& source = input->device()->audioSource(); source && !source->isLive())
          wanted = true;
      }
    }
  }
  if (wanted == audioThread_.joinable()) return;
  if (wanted) {
    std::lock_guard lock(audioMutex_);
    stopAudio_ = false;
    audioThread_ = std::thread([this] { audioLoop(); });
    return;
  }
  {
    std::lock_guard lock(audioMutex_);
    // The flag is set under `audioMutex_` before notifying, so the loop cannot miss the wake-up.
    stopAudio_ = true;
  }
  audioWake_.notify_all();
  audioThread_.join();
}

// Produces one buffer per period of kAudioBufferFrames / kAudioSampleRate seconds; for instance,
// 1024 frames at 48000 Hz is about 21.3 ms.
void CaptureSession::audioLoop() {
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(double(kAudioBufferFrames) / kAudioSampleRate));
  auto next = std::chrono::steady_clock::now() + period;
  while (true) {
    {
      std::unique_lock lock(audioMutex_);
      // Returns as soon as a stop is requested; otherwise it wakes at the deadline.
      if (audioWake_.wait_until(lock, next, [this] { return stopAudio_; })) return;
    }
    produceAudioBuffer(false);
    // Deadlines advance from the previous deadline, not from now, so wake-up lateness does not
    // accumulate as drift.
    next += period;
    const auto now = std::chrono::steady_clock::now();
    if (next < now - 4 * period) next = now;  // far behind (a stall): resume from now
  }
}

// Renders one buffer from the last simulated microphone among the inputs and hands it to every
// audio output. Returns false when stopped or when there is no such microphone, and true when at
// least one audio output exists.
bool CaptureSession::produceAudioBuffer(bool wait) {
  // Not under produceMutex_: the microphone must not wait for the sensor to render a frame. Its
  // state is guarded by mutex_, and one thread at a time produces sound.
  std::vector<std::shared_ptr<CaptureAudioDataOutput>> outputs;
  AudioSamples audio;
  MediaTime time;
  {
    std::lock_guard lock(mutex_);
    if (!running_) return false;
    AudioSourcePtr microphone;
    for (auto& input : inputs_) {
      if (const auto& source = input->device()->audioSource(); source && !source->isLive())
        microphone = source;
    }
    if (!microphone) return false;
    for (auto& output : outputs_) {
      if (auto a = std::dynamic_pointer_cast<CaptureAudioDataOutput>(output)) {
        outputs.push_back(a);
      }
    }
    microphone->render(audio, kAudioBufferFrames, kAudioSampleRate);
    // The microphone's clock counts samples, so consecutive buffers join exactly. In real time
    // it starts with the first buffer, which holds the sound of the period just passed: a
    // microphone attached to a running session (recording) keeps to the frames' clock.
    const std::int64_t start = std::llround(startTime_ * kAudioSampleRate);
    if (audioSamples_ == 0 && SimulatedCamera::pacing() == FramePacing::RealTime) {
      const std::int64_t elapsed = std::llround((clock().now() - startTime_) * kAudioSampleRate);
      // The first real-time buffer is placed so it ends now: at 48000 Hz, 0.5 s after start, with
      // 1024-frame buffers, elapsed is 24000 and the buffer covers samples 22976 to 24000. An
      // early first buffer is clamped to 0.
      audioSamples_ = std::max<std::int64_t>(0, elapsed - kAudioBufferFrames);
    }
    time = MediaTime::make(start + audioSamples_, kAudioSampleRate);
    audioSamples_ += kAudioBufferFrames;
  }
  auto sample = SampleBuffer::makeAudio(std::move(audio), time);
  for (auto& output : outputs) output->deliver(sample, wait);
  return !outputs.empty();
}

// Makes up to `count` frames at once on the caller's thread, with each delivery waiting for its
// delegate. Returns how many frames reached an output, and 0 when stopped or without a scheduler.
int CaptureSession::deliverVideoFrames(int count) {
  if (!running_) return 0;
  const CaptureDevicePtr device = videoDevice();
  FrameScheduler* scheduler = device ? device->videoSource()->frameScheduler() : nullptr;
  if (!scheduler) return 0;
  const int before = videoFrames_.load();
  tWaitForDelegates = true;
  scheduler->makeFramesNow(count);
  tWaitForDelegates = false;
  return videoFrames_.load() - before;
}

// Returns how many buffers were produced; each waits for its delegates.
int CaptureSession::deliverAudioBuffers(int count) {
  int made = 0;
  for (int i = 0; i < count; ++i) made += produceAudioBuffer(true) ? 1 : 0;
  return made;
}

}  // namespace platform

namespace platform {

// ---- real devices

void CaptureSession::reconcileLiveSources() {
  // `liveMutex_` serializes changes to `startedLive_`.
  std::lock_guard live(liveMutex_);
  std::vector<StartedSource> wanted;
  {
    std::lock_guard lock(mutex_);
    if (configurationDepth_ > 0) return;  // the commit settles it
    if (running_) {
      for (auto& input : inputs_) {
        const CaptureDevicePtr& device = input->device();
        if (!pushes(device)) continue;
        if (std::find(interrupted_.begin(), interrupted_.end(), device) != interrupted_.end())
          continue;
        const CaptureDeviceFormat format = device->activeFormat();
        // Each wanted source is keyed by its device and the size of its active format.
        wanted.push_back({device, {format.width, format.height}});
      }
    }
  }
  // A source that draws each frame at the size of the buffer it is handed needs no restart.
  auto same = [](const StartedSource& a, const StartedSource& b) {
    if (a.device != b.device) return false;
    const auto& video = a.device->videoSource();
    return a.size == b.size || (video && !video->isLive());
  };
  // Stopped before anything starts: a camera restarting at another size is one device.
  for (auto it = startedLive_.begin(); it != startedLive_.end();) {
    const bool keep = std::any_of(wanted.begin(), wanted.end(),
                                  [&](const StartedSource& w) { return same(w, *it); });
    if (keep) {
      ++it;
      continue;
    }
    if (const auto& video = it->device->videoSource()) video->stop();
    if (const auto& audio = it->device->audioSource()) audio->stop();
    it = startedLive_.erase(it);
  }
  std::weak_ptr<CaptureSession> weak = weak_from_this();
  // Runs `work` with the session if it still exists; a session released by the last holder on a
  // device's own thread is let go elsewhere, since its destructor stops that very device.
  auto withSession = [weak](auto work) {
    auto self = weak.lock();
    if (!self) return;
    work(*self);
    if (self.use_count() == 1) DispatchQueue::concurrent().async([last = std::move(self)] {});
  };
  // Only sources not already started with a matching size are started.
  for (const StartedSource& w : wanted) {
    if (std::any_of(startedLive_.begin(), startedLive_.end(),
                    [&](const StartedSource& s) { return same(w, s); }))
      continue;
    CaptureDevicePtr device = w.device;
    auto onEnd = [withSession, device](const CaptureError& error) {
      withSession([&](CaptureSession& s) { s.liveSourceEnded(device, error); });
    };
    // A device with neither kind of source cannot start, and says nothing more.
    Result<void> started = Error{kMediaErrorDomain, kMediaErrorUnknown, ""};
    if (const auto& video = device->videoSource()) {
      VideoSource::Handlers handlers;
      handlers.onFrame = [withSession, device](const VideoFrame& frame) {
        withSession([&](CaptureSession& s) { s.deliverLiveFrame(device, frame); });
      };
      handlers.onEnd = onEnd;
      // Asked for each frame, so exposure changes apply frame by frame.
      handlers.settingsForFrame = [device](const MediaTime& time) {
        FrameSettings settings;
        settings.exposure = device->exposureForNextFrame(time);
        settings.up = device->sensorUp();  // one pose for every output of the frame
        return settings;
      };
      started = video->start(w.size.first, w.size.second, std::move(handlers));
    } else if (const auto& audio = device->audioSource()) {
      started = audio->start(
          [withSession, device](AudioSamples samples, const MediaTime& time) {
            withSession(
                [&](CaptureSession& s) { s.deliverLiveAudio(device, std::move(samples), time); });
          },
          onEnd);
    }
    // Recorded even when it failed: the stop at the end tidies up what the start left.
    startedLive_.push_back(w);
    // A failed start is treated like an ending: the device is marked interrupted and the error is
    // posted.
    if (!started) liveSourceEnded(device, started.error());
  }
}

// Ignores frames that arrive while stopped, frames with neither pixels nor a render callback, and
// frames from a device that is no longer an input. Outputs are gathered under the lock, and
// rendering and delivery happen outside it.
void CaptureSession::deliverLiveFrame(const CaptureDevicePtr& device, const VideoFrame& frame) {
  std::vector<std::shared_ptr<CaptureVideoDataOutput>> outputs;
  {
    std::lock_guard lock(mutex_);
    if (!running_ || (!frame.pixels && !frame.render)) return;
    const bool current = std::any_of(inputs_.begin(), inputs_.end(),
                                     [&](const auto& input) { return input->device() == device; });
    if (!current) return;
    for (auto& output : outputs_) {
      if (auto v = std::dynamic_pointer_cast<CaptureVideoDataOutput>(output)) outputs.push_back(v);
    }
  }
  // Frames the source reports as skipped are added to the running total.
  missedFrames_ += frame.missedBefore;
  // Counts the frames a new exposure waits for; a source that asked for its settings did so.
  if (!frame.exposure) device->exposureForNextFrame(frame.time);
  const CaptureDeviceFormat format = device->activeFormat();
  bool delivered = false;
  for (auto& output : outputs) {
    if (!output->hasDelegate()) continue;
    MediaPixelBufferPtr pixels = frame.pixels;
    // Rendered frames are drawn separately into each output's own pool buffer, in that output's
    // format; shared pixel frames are converted only for outputs that want BGRA.
    if (frame.render) {
      pixels = output->makeBuffer(format.width, format.height);
      if (!pixels) {  // every buffer is still out: this frame is lost
        ++framesWithoutBuffer_;
        continue;
      }
      frame.render(*pixels);
    } else if (output->videoPixelFormat() == PixelFormatType::BGRA32 && pixels->isPlanar()) {
      pixels = toBGRA(*pixels);
    }
    if (!pixels) continue;
    auto sample = SampleBuffer::makeVideo(pixels, frame.time, frame.duration);
    if (frame.noise) attachNoise(sample->attachments(), *frame.noise);
    output->deliver(sample, tWaitForDelegates);
    delivered = true;
  }
  // Counts a frame once if it reached at least one output; `deliverVideoFrames` reads this
  // difference.
  if (delivered) ++videoFrames_;
}

// Delivers only while running and only for a device that is still an input.
void CaptureSession::deliverLiveAudio(const CaptureDevicePtr& device, AudioSamples samples,
                                      const MediaTime& time) {
  std::vector<std::shared_ptr<CaptureAudioDataOutput>> outputs;
  {
    std::lock_guard lock(mutex_);
    if (!running_) return;
    const bool current = std::any_of(inputs_.begin(), inputs_.end(),
                                     [&](const auto& input) { return input->device() == device; });
    if (!current) return;
    for (auto& output : outputs_) {
      if (auto a = std::dynamic_pointer_cast<CaptureAudioDataOutput>(output)) outputs.push_back(a);
    }
  }
  auto sample = SampleBuffer::makeAudio(std::move(samples), time);
  for (auto& output : outputs) output->deliver(sample);
}

// Does nothing when the session is stopped or the device is already marked. The mark keeps
// `reconcileLiveSources` from restarting the device until it reconnects; its `startedLive_` entry
// stays until then.
void CaptureSession::liveSourceEnded(const CaptureDevicePtr& device, const CaptureError& error) {
  {
    std::lock_guard lock(mutex_);
    if (!running_) return;  // stopped on purpose
    if (std::find(interrupted_.begin(), interrupted_.end(), device) != interrupted_.end()) return;
    interrupted_.push_back(device);
  }
  const bool video = device->mediaType() == MediaType::Video;
  // Whoever observes the notification tells the user: a line here would say it twice.
  NotificationCenter::defaultCenter().post(Notification{kCaptureSessionRuntimeErrorNotification,
                                                        {},
                                                        {{"device", device->uniqueID()},
                                                         {"mediaType", video ? "video" : "audio"},
                                                         {"error", error.message}}});
}

// Acts only for a device that was marked interrupted. Leftover sources for that device are stopped
// and removed, so the reconcile that follows starts them again instead of treating them as already
// running.
void CaptureSession::deviceConnected(const std::string& uniqueID) {
  {
    std::lock_guard lock(mutex_);
    const auto before = interrupted_.size();
    std::erase_if(interrupted_,
                  [&](const CaptureDevicePtr& d) { return d->uniqueID() == uniqueID; });
    if (interrupted_.size() == before) return;
  }
  log("Capture session: %@ is back", uniqueID);
  {
    // Whatever is left of the ended run goes first.
    std::lock_guard live(liveMutex_);
    for (auto it = startedLive_.begin(); it != startedLive_.end();) {
      if (it->device->uniqueID() != uniqueID) {
        ++it;
        continue;
      }
      if (const auto& video = it->device->videoSource()) video->stop();
      if (const auto& audio = it->device->audioSource()) audio->stop();
      it = startedLive_.erase(it);
    }
  }
  reconcileLiveSources();
}

std::vector<CaptureDevicePtr> CaptureSession::interruptedDevices() const {
  std::lock_guard lock(mutex_);
  return interrupted_;
}

}  // namespace platform

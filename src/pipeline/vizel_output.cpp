/*
 * Keeps a producer's list of targets and hands its output framebuffer to them, and holds back one
 * drawn frame for still-image read-back. Targets and their texture slots sit in two parallel
 * vectors that change only inside synchronous jobs on the processing queue; `targetsMutex_` guards
 * them so other threads can copy them. Read-back uses a one-token semaphore.
 * useNextFrameForImageCapture takes the token, a drawing subclass returns it through
 * retainFramebufferForImageCapture once the frame is kept with an extra lock, and
 * imageFromCurrentFramebufferWithOrientation waits for the token and moves that lock into the
 * returned image.
 */
#include "pipeline/vizel_output.h"

#include <algorithm>
#include <vector>

#include "pipeline/render/pixel_rows.h"
#include "pipeline/vizel_context.h"
#include "platform/base/log.h"

namespace umbrix {

namespace {

// Keeps a read-back framebuffer locked while an image uses its pixels; the unlock runs on the
// processing queue, where lock counts live.
struct LockedPixels {
  // Stays null until the image is built, so a failed read-back leaves the destructor nothing to
  // unlock.
  VizelFramebufferPtr framebuffer;
  std::vector<std::uint8_t> readBack;  // the pixels of a back end that keeps them elsewhere
  // The pointer is moved into the job, so the unlock still runs after this holder is gone.
  ~LockedPixels() {
    if (!framebuffer) return;
    runAsynchronouslyOnVideoProcessingQueue(
        [framebuffer = std::move(framebuffer)] { framebuffer->unlock(); });
  }
};

}  // namespace

VizelOutput::VizelOutput() = default;

// Moved into the job because the object is already being destroyed when the unlock runs.
VizelOutput::~VizelOutput() {
  // A capture frame nobody read back goes home to the cache.
  if (imageCaptureFramebuffer_) {
    runAsynchronouslyOnVideoProcessingQueue(
        [framebuffer = std::move(imageCaptureFramebuffer_)] { framebuffer->unlock(); });
  }
}

// May pass nullptr, which an input takes as nothing to take.
void VizelOutput::setInputFramebufferForTarget(const VizelInputPtr& target, int inputTextureIndex) {
  target->setInputFramebuffer(framebufferForOutput(), inputTextureIndex);
}

// Runs on the processing queue and reads `targets_` without the mutex; only queue jobs change the
// list.
void VizelOutput::notifyTargetsAboutNewOutputTexture() {
  forEachTargetExceptIgnored([this](const VizelInputPtr& target, int index) {
    setInputFramebufferForTarget(target, index);
  });
}

// A copy taken under the mutex; a separate call to targetTextureIndices may see a later list.
std::vector<VizelInputPtr> VizelOutput::targets() const {
  std::lock_guard lock(targetsMutex_);
  return targets_;
}

std::vector<int> VizelOutput::targetTextureIndices() const {
  std::lock_guard lock(targetsMutex_);
  return targetTextureIndices_;
}

// The ignore flag is read only after the target is listed, so it is registered as ignored in a
// second queue job.
void VizelOutput::addTarget(const VizelInputPtr& newTarget) {
  if (!newTarget) return;
  addTarget(newTarget, newTarget->nextAvailableTextureIndex());
  if (newTarget->shouldIgnoreUpdatesToThisTarget()) setTargetToIgnoreForUpdates(newTarget);
}

// Adding the same pointer again does nothing and keeps its first slot. The framebuffer is handed
// over before the target is listed, so the first frame it sees is already set.
void VizelOutput::addTarget(const VizelInputPtr& newTarget, int textureLocation) {
  if (!newTarget) return;
  runSynchronouslyOnVideoProcessingQueue([&] {
    if (std::find(targets_.begin(), targets_.end(), newTarget) != targets_.end()) return;
    cachedMaximumOutputSize_ = {};
    setInputFramebufferForTarget(newTarget, textureLocation);
    {
      std::lock_guard lock(targetsMutex_);
      targets_.push_back(newTarget);
      targetTextureIndices_.push_back(textureLocation);
    }
    // Once a target does not want monochrome, the flag stays false until removeAllTargets. For
    // example, targets wanting yes, no, yes leave it false.
    if (allTargetsWantMonochromeData_) {
      allTargetsWantMonochromeData_ = newTarget->wantsMonochromeInput();
    }
  });
}

void VizelOutput::removeTarget(const VizelInputPtr& targetToRemove) {
  if (!targetToRemove) return;
  runSynchronouslyOnVideoProcessingQueue([&] {
    auto found = std::find(targets_.begin(), targets_.end(), targetToRemove);
    if (found == targets_.end()) return;
    if (targetToIgnoreForUpdates_ == targetToRemove) targetToIgnoreForUpdates_.reset();
    cachedMaximumOutputSize_ = {};
    // The position in `targets_` is also the position of its slot in the parallel index vector.
    const std::size_t position = static_cast<std::size_t>(found - targets_.begin());
    const int textureIndex = targetTextureIndices_[position];
    // The slot is reset before the lists change, and endProcessing comes last, once the target is
    // off the list.
    targetToRemove->setInputSize({0, 0}, textureIndex);
    targetToRemove->setInputRotation(kVizelNoRotation, textureIndex);
    {
      std::lock_guard lock(targetsMutex_);
      targets_.erase(targets_.begin() + static_cast<std::ptrdiff_t>(position));
      targetTextureIndices_.erase(targetTextureIndices_.begin() +
                                  static_cast<std::ptrdiff_t>(position));
    }
    targetToRemove->endProcessing();
  });
}

void VizelOutput::removeAllTargets() {
  runSynchronouslyOnVideoProcessingQueue([&] {
    cachedMaximumOutputSize_ = {};
    std::vector<VizelInputPtr> removed;
    std::vector<int> indices;
    {
      std::lock_guard lock(targetsMutex_);
      // The swaps empty both lists under the lock; the targets are then told outside it.
      removed.swap(targets_);
      indices.swap(targetTextureIndices_);
    }
    for (std::size_t i = 0; i < removed.size(); ++i) {
      removed[i]->setInputSize({0, 0}, indices[i]);
      removed[i]->setInputRotation(kVizelNoRotation, indices[i]);
    }
    // The ignored target is no target any more; holding it would keep it alive.
    targetToIgnoreForUpdates_.reset();
    // With no targets left, the flag starts again from true.
    allTargetsWantMonochromeData_ = true;
  });
}

platform::Size VizelOutput::inputTextureSize() const {
  platform::Size size;
  // Read on the queue, where the size is written, so a caller never sees half of an update.
  runSynchronouslyOnVideoProcessingQueue([&] { size = inputTextureSize_; });
  return size;
}

platform::Size VizelOutput::cachedMaximumOutputSize() const {
  platform::Size size;
  runSynchronouslyOnVideoProcessingQueue([&] { size = cachedMaximumOutputSize_; });
  return size;
}

platform::Size VizelOutput::forcedMaximumSize() const {
  platform::Size size;
  runSynchronouslyOnVideoProcessingQueue([&] { size = forcedMaximumSize_; });
  return size;
}

bool VizelOutput::overrideInputSize() const {
  bool override = false;
  runSynchronouslyOnVideoProcessingQueue([&] { override = overrideInputSize_; });
  return override;
}

// Both sides must be positive to override. `{640, 0}` is stored but turns the override off.
void VizelOutput::forceProcessingAtSize(platform::Size frameSize) {
  runSynchronouslyOnVideoProcessingQueue([&] {
    forcedMaximumSize_ = frameSize;
    overrideInputSize_ = frameSize.width > 0 && frameSize.height > 0;
  });
}

// Calls the plain version; aspect ratio plays no part here.
void VizelOutput::forceProcessingAtSizeRespectingAspectRatio(platform::Size frameSize) {
  forceProcessingAtSize(frameSize);
}

std::shared_ptr<VizelAudioEncodingTarget> VizelOutput::audioEncodingTarget() const {
  std::lock_guard lock(targetsMutex_);
  return audioEncodingTarget_;
}

void VizelOutput::setAudioEncodingTarget(const std::shared_ptr<VizelAudioEncodingTarget>& target) {
  {
    std::lock_guard lock(targetsMutex_);
    audioEncodingTarget_ = target;
  }
  // A writer that has no audio track yet is marked as having one.
  if (target && !target->hasAudioTrack()) target->setHasAudioTrack(true);
}

VizelInputPtr VizelOutput::targetToIgnoreForUpdates() const {
  VizelInputPtr result;
  // const_cast because runOnQueueForRead is not const.
  const_cast<VizelOutput*>(this)->runOnQueueForRead([&] { result = targetToIgnoreForUpdates_; });
  return result;
}

void VizelOutput::setTargetToIgnoreForUpdates(const VizelInputPtr& target) {
  runSynchronouslyOnVideoProcessingQueue([&] { targetToIgnoreForUpdates_ = target; });
}

VizelFrameProcessingCompletionBlock VizelOutput::frameProcessingCompletionBlock() const {
  VizelFrameProcessingCompletionBlock result;
  const_cast<VizelOutput*>(this)->runOnQueueForRead(
      [&] { result = frameProcessingCompletionBlock_; });
  return result;
}

void VizelOutput::setFrameProcessingCompletionBlock(VizelFrameProcessingCompletionBlock block) {
  runSynchronouslyOnVideoProcessingQueue(
      [&] { frameProcessingCompletionBlock_ = std::move(block); });
}

void VizelOutput::runOnQueueForRead(const std::function<void()>& read) {
  runSynchronouslyOnVideoProcessingQueue(read);
}

void VizelOutput::useNextFrameForImageCapture() {
  // The flag tells a drawing subclass to keep the next frame. If a capture already holds the
  // token, tryWait fails and the flag marking the taken token stays as it was.
  usingNextFrameForImageCapture_ = true;
  if (imageCaptureSemaphore_.tryWait()) imageCaptureTokenTaken_ = true;
}

void VizelOutput::retainFramebufferForImageCapture(const VizelFramebufferPtr& framebuffer) {
  // A capture frame that was never read back is replaced; its extra lock goes with it.
  if (imageCaptureFramebuffer_ && imageCaptureFramebuffer_ != framebuffer) {
    imageCaptureFramebuffer_->unlock();
  }
  imageCaptureFramebuffer_ = framebuffer;
  // exchange gives the token back at most once for each take, so the count never goes above one.
  if (imageCaptureTokenTaken_.exchange(false)) imageCaptureSemaphore_.signal();
}

platform::ImagePtr VizelOutput::imageFromCurrentFramebufferWithOrientation(
    platform::ImageOrientation imageOrientation) {
  // On the processing queue itself no frame can be drawn while we wait, so only look.
  const bool onQueue = VizelContext::sharedImageProcessingContext().isCurrentQueue();
  // The token is free at once when no capture is pending. Otherwise this blocks until
  // retainFramebufferForImageCapture returns it, or until the timeout runs out.
  const bool gotToken = onQueue ? imageCaptureSemaphore_.tryWait()
                                : imageCaptureSemaphore_.waitFor(kVizelImageCaptureTimeout);
  if (!gotToken) return nullptr;

  VizelFramebufferPtr framebuffer;
  // Taking the framebuffer on the queue also ends the capture request; its extra lock now belongs
  // to this call.
  runSynchronouslyOnVideoProcessingQueue([&] {
    framebuffer = std::move(imageCaptureFramebuffer_);
    imageCaptureFramebuffer_.reset();
    usingNextFrameForImageCapture_ = false;
  });
  // The token taken above is given back right away, so the count returns to one.
  imageCaptureSemaphore_.signal();
  if (!framebuffer) return nullptr;

  const VizelTextureOptions& options = framebuffer->textureOptions();
  // Made in place: a temporary LockedPixels would give the lock back when it goes.
  auto keepAlive = std::make_shared<LockedPixels>();
  const std::uint8_t* pixels = framebuffer->byteBuffer();
  std::size_t bytesPerRow = framebuffer->bytesPerRow();
  // A back end without a CPU byte buffer is read into `keepAlive->readBack`, so the pixels live
  // exactly as long as the image does.
  if (!pixels && options.internalFormat == kVizelGLRGBA && options.type == kVizelGLUnsignedByte) {
    const auto rows = umbrix::render::rgbaRows(framebuffer->texture(), keepAlive->readBack);
    pixels = rows.data, bytesPerRow = rows.bytesPerRow;
  }
  // Rechecked after the read-back, because a null buffer from either path also fails here. The
  // capture lock is given back on the queue.
  if (options.internalFormat != kVizelGLRGBA || options.type != kVizelGLUnsignedByte || !pixels) {
    platform::log("Cannot read back a framebuffer that is not 8-bit RGBA");
    runAsynchronouslyOnVideoProcessingQueue([framebuffer] { framebuffer->unlock(); });
    return nullptr;
  }
  const auto& texture = framebuffer->texture();
  const int width = texture.width();
  const int height = texture.height();
  // The image takes over the capture lock; releasing the image gives it back.
  keepAlive->framebuffer = framebuffer;
  auto image = platform::Image::wrap(width, height, pixels, bytesPerRow, std::move(keepAlive), 1.0,
                                     imageOrientation);
  return image;
}

}  // namespace umbrix

/*
 * Builds a camera that adds a still-image output to the video session and pushes each photo
 * through the filter chain as a frame. The JPEG call wraps the image call, which wraps the base
 * capture. The base capture takes the frame rendering semaphore, and the image layer gives it back
 * after reading the final filter's framebuffer, whether it got an error or an image. The delivery
 * callback reaches the camera only through a weak guard, and it publishes the photo's attachments
 * only while the handler runs.
 */
#include "camera/vizel_still_camera.h"

#include <cmath>

#include "pipeline/vizel_context.h"
#include "platform/base/log.h"
#include "platform/image/image_codec.h"

namespace umbrix {

std::shared_ptr<VizelStillCamera> VizelStillCamera::create(const std::string& sessionPreset,
                                                           std::int64_t cameraPosition) {
  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<VizelStillCamera> camera(new VizelStillCamera());
  // A failure in either setup step yields null rather than a half-configured camera, and
  // setupStill runs only when setup succeeded.
  if (!camera->setup(sessionPreset, cameraPosition) || !camera->setupStill()) return nullptr;
  return camera;
}

std::shared_ptr<VizelStillCamera> VizelStillCamera::create() {
  return create(platform::kCaptureSessionPresetPhoto, 1);
}

VizelStillCamera::~VizelStillCamera() {
  // A photo delivery in progress uses this object's own fields: let it finish first.
  detachCallbacks();
}

bool VizelStillCamera::setupStill() {
  captureSession_->beginConfiguration();
  photoOutput_ = platform::CaptureStillImageOutput::make();
  // The processor back end always takes single-channel planes, so the bi-planar rule holds.
  if (captureAsYUV_) {
    // The photo format follows the range the video side uses, full or video.
    const bool full = isFullYUVRange();
    photoOutput_->setOutputPixelFormat(full ? platform::PixelFormatType::BiPlanar420FullRange
                                            : platform::PixelFormatType::BiPlanar420VideoRange);
  } else {
    photoOutput_->setOutputPixelFormat(platform::PixelFormatType::BGRA32);
    // With BGRA photos the live video output is switched to BGRA too, so both kinds of frame reach
    // the chain in one format.
    videoOutput()->setVideoPixelFormat(platform::PixelFormatType::BGRA32);
  }
  const bool added = captureSession_->addOutput(photoOutput_);
  captureSession_->commitConfiguration();
  if (!added) platform::log("Couldn't add photo output");
  jpegCompressionQuality_ = 0.8;
  return added;
}

platform::Attachments VizelStillCamera::currentCaptureMetadata() const {
  std::lock_guard lock(metadataMutex_);
  return currentCaptureMetadata_;
}

void VizelStillCamera::capturePhotoProcessedUpToFilter(
    const std::shared_ptr<VizelOutput>& finalFilter, ErrorHandler handler) {
  // The semaphore is not given back here, not even on the early error below: whoever receives the
  // handler's call releases it through releaseFrameRenderingToken.
  frameRenderingSemaphore_.wait();  // no live frame in processing from here on
  if (photoOutput_->isCapturingStillImage()) {
    handler(platform::CaptureError{platform::kMediaErrorDomain,
                                   platform::kMediaErrorMaximumStillImageCaptureRequestsExceeded,
                                   "a still image capture is already in progress"});
    return;
  }
  std::weak_ptr<Guard> guard = guard_;
  photoOutput_->captureStillImageAsynchronously(
      [guard, finalFilter, handler](const platform::SampleBufferPtr& sample,
                                    const std::optional<platform::CaptureError>& error) {
        // If the guard has expired or holds no camera, the photo is dropped and the handler never
        // runs.
        auto g = guard.lock();
        if (!g) return;
        std::lock_guard lock(g->mutex);
        auto* self = static_cast<VizelStillCamera*>(g->camera);
        if (!self) return;
        if (!sample || !sample->imageBuffer()) {
          handler(error ? *error
                        : platform::CaptureError{platform::kMediaErrorDomain,
                                                 platform::kMediaErrorUnknown, "no photo"});
          return;
        }
        // A photo larger than the back end takes is scaled so its longer side fits; bi-planar
        // photos included, which the conversion scales while it converts.
        const auto& pixels = *sample->imageBuffer();
        const int maxSide = self->maximumTextureSize();
        std::optional<platform::Size> scaled;
        if (pixels.width() > maxSide || pixels.height() > maxSide) {
          // For example, a 4000 x 3000 photo with a 2000 limit gives a factor of 0.5 and a size of
          // 2000 x 1500; the floor and the 1.0 minimum keep each side whole and at least one
          // pixel.
          const double factor = double(maxSide) / std::max(pixels.width(), pixels.height());
          scaled = platform::Size{std::max(1.0, std::floor(pixels.width() * factor)),
                                  std::max(1.0, std::floor(pixels.height() * factor))};
        }
        // The token stays with us while the photo goes through the chain, so no live frame
        // can slip in between and be read back instead.
        if (finalFilter) finalFilter->useNextFrameForImageCapture();
        // This runs on the processing queue and waits, so the frame is through the chain before
        // the handler reads it back.
        runSynchronouslyOnVideoProcessingQueue([&] {
          if (auto d = self->delegate()) d->willOutputSampleBuffer(sample);
          const bool paused = self->capturePaused();
          if (paused) self->resumeCameraCapture();  // a photo is never dropped by a pause
          self->processVideoSampleBuffer(sample, scaled);
          if (paused) self->pauseCameraCapture();
        });
        {
          // The attachments are visible through currentCaptureMetadata() only while the handler
          // runs, and they are cleared straight after it.
          std::lock_guard metadataLock(self->metadataMutex_);
          self->currentCaptureMetadata_ = sample->attachments();
        }
        handler(std::nullopt);
        std::lock_guard metadataLock(self->metadataMutex_);
        self->currentCaptureMetadata_.clear();
      });
}

void VizelStillCamera::capturePhotoAsImageProcessedUpToFilter(
    const std::shared_ptr<VizelOutput>& finalFilter, platform::ImageOrientation orientation,
    ImageHandler handler) {
  capturePhotoProcessedUpToFilter(
      finalFilter, [this, finalFilter, orientation,
                    handler](const std::optional<platform::CaptureError>& error) {
        if (error) {
          // An error still leaves this layer holding the token, so it is released before the
          // handler is told.
          releaseFrameRenderingToken();
          handler(nullptr, error);
          return;
        }
        platform::ImagePtr image =
            finalFilter ? finalFilter->imageFromCurrentFramebufferWithOrientation(orientation)
                        : nullptr;
        // The token is released once the pixels are read and before they are handed on, so live
        // frames resume while the caller encodes.
        releaseFrameRenderingToken();
        // A photo that cannot be read back is an error, never empty "success".
        if (!image) {
          handler(nullptr,
                  platform::CaptureError{platform::kMediaErrorDomain, platform::kMediaErrorUnknown,
                                         "the processed photo could not be read"});
          return;
        }
        handler(image, std::nullopt);
      });
}

void VizelStillCamera::capturePhotoAsJPEGProcessedUpToFilter(
    const std::shared_ptr<VizelOutput>& finalFilter, platform::ImageOrientation orientation,
    JPEGHandler handler) {
  capturePhotoAsImageProcessedUpToFilter(
      finalFilter, orientation,
      [this, handler](const platform::ImagePtr& image,
                      const std::optional<platform::CaptureError>& error) {
        if (error) {
          handler(std::string(), error);
          return;
        }
        // This is reached only without an error, when the image layer guarantees a non-null image.
        std::string jpeg = platform::encodeJPEG(*image, jpegCompressionQuality_);
        if (jpeg.empty()) {
          handler(std::string(),
                  platform::CaptureError{platform::kMediaErrorDomain, platform::kMediaErrorUnknown,
                                         "the photo could not be encoded"});
          return;
        }
        handler(jpeg, std::nullopt);
      });
}

}  // namespace umbrix

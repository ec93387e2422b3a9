#pragma once
// The camera source with still photos: a photo is taken with the exposure in force, pushed
// through the chain like a live frame (it reaches the view too) and read back from the given
// filter, optionally as JPEG.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "camera/vizel_video_camera.h"
#include "platform/av/capture/capture_types.h"
#include "platform/image/image.h"

namespace umbrix {

class VizelStillCamera : public VizelVideoCamera {
 public:
  using ErrorHandler = std::function<void(const std::optional<platform::CaptureError>& error)>;
  // The processed photo (null on error) and the error (none on success).
  using ImageHandler = std::function<void(const platform::ImagePtr& image,
                                          const std::optional<platform::CaptureError>& error)>;
  // JPEG bytes (empty on error) and the error (none on success).
  using JPEGHandler = std::function<void(const std::string& jpeg,
                                         const std::optional<platform::CaptureError>& error)>;

  static std::shared_ptr<VizelStillCamera> create(const std::string& sessionPreset,
                                                  std::int64_t cameraPosition);
  // Photo preset, back camera.
  static std::shared_ptr<VizelStillCamera> create();
  ~VizelStillCamera() override;

  const std::shared_ptr<platform::CaptureStillImageOutput>& photoOutput() const {
    return photoOutput_;
  }
  double jpegCompressionQuality() const { return jpegCompressionQuality_; }
  void setJpegCompressionQuality(double quality) { jpegCompressionQuality_ = quality; }
  // The attachments of the photo being delivered; empty outside the delivery.
  platform::Attachments currentCaptureMetadata() const;

  // Takes a photo, runs it through the chain up to `finalFilter` and delivers JPEG data
  // (quality jpegCompressionQuality) or an error. The handler runs on the still-image queue.
  // Blocks the caller while a live frame is in processing.
  void capturePhotoAsJPEGProcessedUpToFilter(const std::shared_ptr<VizelOutput>& finalFilter,
                                             platform::ImageOrientation orientation,
                                             JPEGHandler handler);
  // The same, delivering the chain's pixels as an image (with `orientation`) to be encoded
  // once, at whatever quality the receiver keeps.
  void capturePhotoAsImageProcessedUpToFilter(const std::shared_ptr<VizelOutput>& finalFilter,
                                              platform::ImageOrientation orientation,
                                              ImageHandler handler);
  // The first half: takes the photo and pushes it through the chain. The handler gets an error
  // or nothing; it owns the frame token when called and must give it back with
  // releaseFrameRenderingToken() once it has read what it needs.
  void capturePhotoProcessedUpToFilter(const std::shared_ptr<VizelOutput>& finalFilter,
                                       ErrorHandler handler);
  void releaseFrameRenderingToken() { frameRenderingSemaphore_.signal(); }

 private:
  VizelStillCamera() = default;
  bool setupStill();
  std::shared_ptr<platform::CaptureStillImageOutput> photoOutput_;
  std::atomic<double> jpegCompressionQuality_{0.8};
  mutable std::mutex metadataMutex_;
  platform::Attachments currentCaptureMetadata_;
};

using VizelStillCameraPtr = std::shared_ptr<VizelStillCamera>;

}  // namespace umbrix

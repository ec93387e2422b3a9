#pragma once
// The camera source of the frame graph: turns the capture session's sample buffers into frames
// and hands them to its targets, with session control (start, stop, pause, front/back, preset,
// orientation and mirroring) and manual exposure (ISO and exposure time committed together,
// a return to automatic exposure, the ISO range of the active format).
//
// Threads: sample buffers arrive on the camera's own queue and are processed on the shared
// processing queue; one token keeps at most one frame in processing. A frame that comes while
// one is being processed waits for it; frames beyond that one are dropped, never queued. The
// delegate hears about confirmed exposures on the main queue.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "camera/frame_conversion.h"
#include "denoise/noise_reduction.h"
#include "pipeline/vizel_output.h"
#include "platform/av/capture/capture_session.h"
#include "platform/base/dispatch.h"
#include "platform/media/sample_buffer.h"

namespace umbrix {

class VizelVideoCamera;

class VizelVideoCameraDelegate {
 public:
  virtual ~VizelVideoCameraDelegate() = default;
  // On the processing queue, before the frame is processed.
  virtual void willOutputSampleBuffer(const platform::SampleBufferPtr&) {}
  // On the main queue, after the device confirmed a committed exposure.
  virtual void cameraUpdatedExposure(VizelVideoCamera*) {}
};

struct VizelIsoRange {
  float low = 0;
  float high = 0;
};

// count / scale seconds.
struct VizelExposureTime {
  std::int32_t count = 0;
  std::int32_t scale = 0;
  bool operator==(const VizelExposureTime&) const = default;
};

// The rotation for an interface orientation (1..4), the camera side and mirroring. It expects
// frames laid out as the camera's sensor lays them out (platform::sensorUpFor).
VizelRotationMode VizelCameraRotation(std::int64_t orientation, bool frontCamera, bool mirrored);
// The quarter turn that brings a frame's edge `from` to where `to` is.
VizelRotationMode VizelTurnBetween(platform::SensorUp from, platform::SensorUp to);

class VizelVideoCamera : public VizelOutput {
 public:
  using AudioSink = std::function<void(const platform::SampleBufferPtr&)>;

  // nullptr when there is no camera at the position or the session refuses the video output.
  static std::shared_ptr<VizelVideoCamera> create(const std::string& sessionPreset,
                                                  std::int64_t cameraPosition);
  // 640x480, back camera.
  static std::shared_ptr<VizelVideoCamera> create();
  ~VizelVideoCamera() override;

  // Platform objects.
  const platform::CaptureSessionPtr& captureSession() const { return captureSession_; }
  platform::CaptureDevicePtr inputCamera() const;
  platform::CaptureDeviceInputPtr videoInput() const;
  const std::shared_ptr<platform::CaptureVideoDataOutput>& videoOutput() const {
    return videoOutput_;
  }
  platform::CaptureDevicePtr microphone() const;
  platform::CaptureDeviceInputPtr audioInput() const;
  std::shared_ptr<platform::CaptureAudioDataOutput> audioOutput() const;

  // Session control.
  void startCameraCapture();
  void stopCameraCapture();
  // Stops capture and waits until the frames and sound already delivered are processed: for
  // quitting, so that nothing runs on while the process tears down.
  void stopCameraCaptureAndWait();
  bool isRunning() const { return captureSession_->isRunning(); }
  void pauseCameraCapture() { capturePaused_ = true; }
  void resumeCameraCapture() { capturePaused_ = false; }
  bool capturePaused() const { return capturePaused_; }
  // The new position (1 back, 2 front), 0 when nothing happened.
  std::int64_t rotateCamera();
  void changeSessionPreset(const std::string& preset);
  std::string captureSessionPreset() const;
  void setCaptureSessionPreset(const std::string& preset);
  std::int64_t cameraPosition() const;

  // Orientation and mirroring; each setter recomputes the rotations and tells the targets.
  std::int64_t outputImageOrientation() const { return outputImageOrientation_; }
  void setOutputImageOrientation(std::int64_t orientation);
  bool horizontallyMirrorFrontFacingCamera() const { return mirrorFront_; }
  void setHorizontallyMirrorFrontFacingCamera(bool mirror);
  bool horizontallyMirrorRearFacingCamera() const { return mirrorRear_; }
  void setHorizontallyMirrorRearFacingCamera(bool mirror);
  VizelRotationMode outputRotation() const { return outputRotation_; }
  VizelRotationMode internalRotation() const { return internalRotation_; }

  bool captureAsYUV() const { return captureAsYUV_; }
  bool isFullYUVRange() const { return isFullYUVRange_; }
  VizelColorMatrix preferredConversion() const;
  std::int32_t frameRate() const { return frameRate_; }
  void setFrameRate(std::int32_t rate) { frameRate_ = rate; }

  // Not owned.
  void setDelegate(std::weak_ptr<VizelVideoCameraDelegate> delegate);
  std::shared_ptr<VizelVideoCameraDelegate> delegate() const;

  // The movie writer receiving the microphone's sound: anything with processAudioBuffer(sample).
  template <typename Writer>
  void setAudioEncodingTarget(const std::shared_ptr<Writer>& writer) {
    if (!writer) {
      setAudioEncodingTarget(std::shared_ptr<VizelAudioEncodingTarget>(), AudioSink());
      return;
    }
    std::weak_ptr<Writer> weak = writer;
    setAudioEncodingTarget(std::shared_ptr<VizelAudioEncodingTarget>(writer),
                           [weak](const platform::SampleBufferPtr& sample) {
                             if (auto w = weak.lock()) w->processAudioBuffer(sample);
                           });
  }
  void setAudioEncodingTarget(std::nullptr_t) {
    setAudioEncodingTarget(std::shared_ptr<VizelAudioEncodingTarget>(), AudioSink());
  }
  void setAudioEncodingTarget(const std::shared_ptr<VizelAudioEncodingTarget>& target,
                              AudioSink sink);
  bool addedAudioInputsDueToEncodingTarget() const { return addedAudioInputs_; }

  // Targets get the output rotation at their slot.
  using VizelOutput::addTarget;
  void addTarget(const VizelInputPtr& newTarget, int textureLocation) override;

  // Manual exposure.
  float iso() const;
  void setIso(float iso);
  VizelExposureTime time() const;
  void setTime(VizelExposureTime time);
  void commitExposure();
  void commitExposureIsoAndTime(float iso, VizelExposureTime time);
  void commitExposureIso(float iso);
  void commitExposureTime(VizelExposureTime time);
  void autoExposure();
  bool exposureDirty() const { return exposureDirty_; }
  bool busy() const { return busy_; }
  VizelIsoRange isoRange() const;
  // Completion on the caller's thread: true when the point was set.
  void setFocusPointOfInterest(platform::Point point, const std::function<void(bool)>& completion);

  // Frames.
  // Frames on their way through the processing queue at once: one in processing, one waiting.
  static constexpr int kMaxFramesInFlight = 2;
  // Frames dropped as late (more than kMaxFramesInFlight at once, or during a photo).
  int droppedFrameCount() const { return droppedFrames_; }
  int processedFrameCount() const { return processedFrames_; }
  // Live frames are converted no larger than needed to cover `pixels` (in either orientation:
  // the frame's longer side covers the longer one), so the chain behind a small view works at
  // the view's size. Empty or zero: the sensor's full size. Photos always come at full size.
  void setLiveFrameSizeLimit(platform::Size pixels);
  // The size a live frame of this buffer is converted at (before the turn).
  platform::Size liveFrameSize(const platform::MediaPixelBuffer& pixels) const;
  // The temporal noise reduction of the live frames (and so of recordings), before the
  // conversion for the chain; photos pass without it.
  denoise::NoiseReduction& noiseReduction() { return noiseReduction_; }
  // The largest frame side the render back end takes (a test can lower it).
  int maximumTextureSize() const;
  void setMaximumTextureSizeForTesting(int size) { maxTextureSizeOverride_ = size; }

 protected:
  VizelVideoCamera();
  bool setup(const std::string& sessionPreset, std::int64_t cameraPosition);
  // Processing queue: turns the sample into a frame and hands it to the targets. With a size,
  // the frame is scaled to it (photos larger than the back end takes).
  void processVideoSampleBuffer(const platform::SampleBufferPtr& sample,
                                std::optional<platform::Size> scaledSize = std::nullopt,
                                bool live = false);
  void updateOrientationSendToTargets();

  // Waits for a callback in progress and keeps further ones away. The most derived destructor
  // calls it first, so that no callback sees a half-destroyed camera.
  void detachCallbacks();

  // Keeps callbacks from reaching a camera that is being destroyed.
  struct Guard {
    std::recursive_mutex mutex;
    VizelVideoCamera* camera = nullptr;
  };
  std::shared_ptr<Guard> guard_;
  platform::Semaphore frameRenderingSemaphore_{1};
  platform::CaptureSessionPtr captureSession_;
  std::atomic<bool> captureAsYUV_{true};

 private:
  class Receiver;
  void didOutputSampleBuffer(platform::CaptureOutput& output,
                             const platform::SampleBufferPtr& sample);
  void exposureApplied();

  std::shared_ptr<Receiver> receiver_;
  std::shared_ptr<platform::SerialQueue> cameraProcessingQueue_;
  std::shared_ptr<platform::SerialQueue> audioProcessingQueue_;

  mutable std::mutex mutex_;  // the platform objects and the exposure values
  platform::CaptureDevicePtr inputCamera_;
  platform::CaptureDeviceInputPtr videoInput_;
  std::shared_ptr<platform::CaptureVideoDataOutput> videoOutput_;
  platform::CaptureDevicePtr microphone_;
  platform::CaptureDeviceInputPtr audioInput_;
  std::shared_ptr<platform::CaptureAudioDataOutput> audioOutput_;
  AudioSink audioSink_;
  std::atomic<bool> addedAudioInputs_{false};
  std::string captureSessionPreset_;

  std::atomic<std::int64_t> outputImageOrientation_{0};
  std::atomic<bool> mirrorFront_{false};
  std::atomic<bool> mirrorRear_{false};
  std::atomic<VizelRotationMode> outputRotation_{kVizelNoRotation};
  std::atomic<VizelRotationMode> internalRotation_{kVizelNoRotation};
  std::atomic<bool> isFullYUVRange_{false};
  VizelColorMatrix preferredConversion_;
  std::atomic<bool> capturePaused_{false};
  std::int32_t frameRate_ = 0;
  double startTime_ = 0;

  float exposureIso_ = 0;
  VizelExposureTime exposureTime_;
  std::atomic<bool> exposureDirty_{false};
  std::atomic<bool> busy_{false};
  std::weak_ptr<VizelVideoCameraDelegate> delegate_;

  std::atomic<int> framesInFlight_{0};
  std::atomic<int> droppedFrames_{0};
  std::atomic<int> processedFrames_{0};
  std::vector<std::uint8_t> converted_;  // a frame on its way to a back end without main memory
  denoise::NoiseReduction noiseReduction_;
  std::atomic<int> maxTextureSizeOverride_{0};
  std::atomic<double> liveLimitLong_{0}, liveLimitShort_{0};
};

using VizelVideoCameraPtr = std::shared_ptr<VizelVideoCamera>;

}  // namespace umbrix

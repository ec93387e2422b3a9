#pragma once
// The one object through which the screens drive the camera. It creates the camera source for
// the device class, builds the low-light chain (saturation -> monochrome tint -> gamma -> zoom ->
// exposure gain, wrapped in one filter group) between the camera and the on-screen view, and
// turns the three amplification modes into sensor settings:
//   0 "NORM"  automatic exposure (see isFrontCamera() for the one variant),
//   1 "HIGH"  ISO at 80 % of the camera's range, 1/12 s,
//   2 "MAX"   the active format's largest ISO and longest exposure.
// It also switches front and back camera, the torch, restarts the camera and shows a focus
// indicator where the user taps.
//
// Threads: every operation runs on the main thread; the camera's exposure confirmation and the
// focus indicator's delayed steps arrive there too.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "camera/vizel_still_camera.h"
#include "pipeline/filters/vizel_exposure_filter.h"
#include "pipeline/filters/vizel_gamma_filter.h"
#include "pipeline/filters/vizel_monochrome_filter.h"
#include "pipeline/filters/vizel_saturation_filter.h"
#include "pipeline/filters/vizel_transform_filter.h"
#include "pipeline/vizel_filter_group.h"
#include "pipeline/vizel_view.h"
#include "platform/base/file_lock.h"
#include "platform/base/geometry.h"
#include "platform/image/image_resources.h"

namespace umbrix {

// What the controller needs of the screen's focus indicator image view.
class CameraFocusIndicator {
 public:
  virtual ~CameraFocusIndicator() = default;
  // Shows the image resource of that name ("focus", "focus_succeed", "focus_failed").
  virtual void setImageNamed(const std::string& name) = 0;
  virtual void setHidden(bool hidden) = 0;
  // Moves the indicator so that its centre is `center`, keeping its size.
  virtual void setCenter(platform::Point center) = 0;
};

// Adapts an image view (anything with setImage(ImagePtr), setHidden(bool), setCenter(Point)),
// held without owning it: the screen's layout owns the view.
template <typename ImageView>
std::shared_ptr<CameraFocusIndicator> makeCameraFocusIndicator(std::weak_ptr<ImageView> view) {
  class Adapter : public CameraFocusIndicator {
   public:
    explicit Adapter(std::weak_ptr<ImageView> v) : view_(std::move(v)) {}
    void setImageNamed(const std::string& name) override {
      if (auto v = view_.lock()) v->setImage(platform::imageNamed(name));
    }
    void setHidden(bool hidden) override {
      if (auto v = view_.lock()) v->setHidden(hidden);
    }
    void setCenter(platform::Point center) override {
      if (auto v = view_.lock()) v->setCenter(center);
    }

   private:
    std::weak_ptr<ImageView> view_;
  };
  return std::make_shared<Adapter>(std::move(view));
}

// How the capture flows tell the user that a capture failed or could not be mirrored: the
// screen that drives the camera shows an alert. Main thread only.
class CameraAlertPresenter {
 public:
  virtual ~CameraAlertPresenter() = default;
  // An alert with the one action that dismisses it.
  virtual void presentAlert(const std::string& title, const std::string& message) = 0;
};

// The amplification modes, by the numbers the scripts, launch requests and mode drawer use.
enum class CameraMode : std::int32_t { Norm = 0, High = 1, Max = 2 };

class CameraController : public VizelVideoCameraDelegate,
                         public std::enable_shared_from_this<CameraController> {
 public:
  // The process-wide controller, made on first use.
  static std::shared_ptr<CameraController> sharedController();
  // The application uses sharedController(); a separate controller is for tests.
  CameraController();
  ~CameraController() override;
  CameraController(const CameraController&) = delete;
  CameraController& operator=(const CameraController&) = delete;

  // Creates the camera for the device class (back camera, portrait), sets up the chain onto
  // `view` and starts capture. The screen's view hosting `view` sends its single taps to
  // renderViewTap(). Without a camera the controller logs it and every camera operation does
  // nothing.
  void initializeCamera(const std::shared_ptr<VizelView>& view);

  // ---- amplification modes
  CameraMode umbrixMode() const { return umbrixMode_; }
  // Applies the mode's sensor settings when the mode changes; other values are stored and
  // change nothing.
  void setUmbrixMode(CameraMode mode);
  // Noise reduction of the live picture and recordings (Auto: at high gain or noise; Off).
  void setNoiseReduction(denoise::NoiseReductionMode mode);
  // The ISO range the mode arithmetic uses: the active camera's, refreshed on every switch.
  VizelIsoRange isoRange() const { return isoRange_; }

  // ---- devices
  void rotateCamera();
  void openFrontCamera();
  void openBackCamera();
  // Stops and restarts capture.
  void refreshCamera();
  // Toggles the back camera's torch, whichever camera is active.
  void switchFlash();
  bool isFlashOn() const { return isFlashOn_; }
  // Selects the "NORM" variant with a short fixed exposure before automatic exposure. Set by
  // openBackCamera() and cleared by openFrontCamera(), each only when it switched cameras.
  bool isFrontCamera() const { return isFrontCamera_; }
  // The preset chosen for the back camera.
  const std::string& captureSessionPreset() const { return captureSessionPreset_; }
  std::int64_t cameraOrientation() const { return cameraOrientation_; }
  // Passed on to the camera's output orientation.
  void setCameraOrientation(std::int64_t orientation);

  // ---- focus
  // A single tap at `location`, in the render view's coordinates: shows the indicator there
  // and focuses the camera on that point; 0.7 s after the camera answers the indicator shows
  // the result (wait()), 1.0 s later it is hidden (hideFocusImage()).
  void renderViewTap(platform::Point location);
  void wait(bool focusSucceeded);
  void hideFocusImage();
  void setImgFocus(std::shared_ptr<CameraFocusIndicator> indicator) {
    imgFocus_ = std::move(indicator);
  }
  const std::shared_ptr<CameraFocusIndicator>& imgFocus() const { return imgFocus_; }

  // ---- the low-light chain
  // Builds the chain between the camera and the render view and starts capture.
  void setupFilters();
  // The colour look: tint off, saturation and gamma back to 1.
  void colorModeFilters();
  // The green look: tint on; nothing else changes.
  void greenModeFilters();
  bool isGreenFilterMode() const { return isGreenFilterMode_; }

  const std::shared_ptr<VizelSaturationFilter>& saturationFilter() const {
    return saturationFilter_;
  }
  void setSaturationFilter(std::shared_ptr<VizelSaturationFilter> f) {
    saturationFilter_ = std::move(f);
  }
  const std::shared_ptr<VizelMonochromeFilter>& monochromeFilter() const {
    return monochromeFilter_;
  }
  void setMonochromeFilter(std::shared_ptr<VizelMonochromeFilter> f) {
    monochromeFilter_ = std::move(f);
  }
  const std::shared_ptr<VizelGammaFilter>& gammaFilter() const { return gammaFilter_; }
  void setGammaFilter(std::shared_ptr<VizelGammaFilter> f) { gammaFilter_ = std::move(f); }
  const std::shared_ptr<VizelTransformFilter>& transformFilter() const { return transformFilter_; }
  void setTransformFilter(std::shared_ptr<VizelTransformFilter> f) {
    transformFilter_ = std::move(f);
  }
  const std::shared_ptr<VizelExposureFilter>& exposureFilter() const { return exposureFilter_; }
  void setExposureFilter(std::shared_ptr<VizelExposureFilter> f) { exposureFilter_ = std::move(f); }
  const std::shared_ptr<VizelFilterGroup>& umbrixCameraFilterGroup() const {
    return umbrixCameraFilterGroup_;
  }
  void setUmbrixCameraFilterGroup(std::shared_ptr<VizelFilterGroup> g) {
    umbrixCameraFilterGroup_ = std::move(g);
  }
  const std::shared_ptr<VizelStillCamera>& videoCamera() const { return videoCamera_; }
  const std::shared_ptr<VizelView>& renderView() const { return renderView_; }

  // ---- VizelVideoCameraDelegate
  // On the main queue: hands the "NORM" variant's exposure back to automatic control.
  void cameraUpdatedExposure(VizelVideoCamera* camera) override;
  void willOutputSampleBuffer(const platform::SampleBufferPtr&) override {}

  // =========================================================================================
  // Photo capture and video recording: declared here, defined in camera_controller_capture.cpp.
  // BEGIN capture operations
  // What the capture flows need of the camera screen's preview image view (main thread only).
  class CapturePreview {
   public:
    virtual ~CapturePreview() = default;
    virtual void setImage(platform::ImagePtr image) = 0;
  };
  // Adapts an image view (anything with setImage(ImagePtr)), held without owning it.
  template <typename ImageView>
  static std::shared_ptr<CapturePreview> makeCapturePreview(std::weak_ptr<ImageView> view) {
    class Adapter : public CapturePreview {
     public:
      explicit Adapter(std::weak_ptr<ImageView> v) : view_(std::move(v)) {}
      void setImage(platform::ImagePtr image) override {
        if (auto v = view_.lock()) v->setImage(std::move(image));
      }

     private:
      std::weak_ptr<ImageView> view_;
    };
    return std::make_shared<Adapter>(std::move(view));
  }
  // How a capture ended: the media library's file name of the capture (empty when nothing was
  // saved) and the error that stopped it, if any.
  struct CaptureResult {
    std::string fileName;
    std::optional<std::string> error;
  };
  using CaptureCompletion = std::function<void(const CaptureResult&)>;

  // Takes a photo of the filtered picture (look, gain and zoom included) in the device's
  // orientation, files it in the media library, shows it in `preview` and mirrors it into the
  // photo library, recording the asset's identifier in user defaults under the file name.
  // `completion`, when given, runs on the main thread once all of that is over. Called on the
  // main thread; asked for while a photo is being taken, the photo is taken right after it.
  void captureImage(const std::shared_ptr<CapturePreview>& preview,
                    CaptureCompletion completion = {});
  // The first call starts recording the filtered picture with sound into moviePath(); the next
  // stops it. Once the movie file is complete it is filed in the media library, shown in
  // `preview` and mirrored into the photo library (asking for access the first time).
  // `completion` belongs to the stopping call and runs on the main thread once all of that is
  // over; a starting call runs it at once with an empty result. A recording whose writer failed
  // (a full disk) is not filed: an alert and the completion give the reason, and its movie is
  // kept in "Documents/Recovered".
  void recordVideo(const std::shared_ptr<CapturePreview>& preview,
                   CaptureCompletion completion = {});
  bool isRecording() const { return isRecording_; }
  // The running time of the recording as hours:minutes:seconds, one second ahead (00:00:01 at
  // the start).
  std::string duration() const;
  // The display of a recording time of `seconds`: one second ahead, with whole minutes and
  // hours carried (59.5 s reads 00:01:00).
  static std::string formatDuration(double seconds);
  // The temporary movie of the current or last recording: a file of its own in the home's
  // documents folder for each recording ("Movie-XXXXXX.m4v"), locked by this process until the
  // movie is filed and removed (see recording_recovery.h); empty before the first recording.
  const std::string& moviePath() const { return moviePath_; }
  void setMoviePath(std::string path) { moviePath_ = std::move(path); }
  // The writer of the current or last recording.
  const std::shared_ptr<class VizelMovieWriter>& movieWriter() const { return movieWriter_; }
  // Where the capture flows' alerts go; held weakly, since the screen owns the controller. Without
  // one (the command line), or once it is gone, an alert's title and text are logged instead.
  void setAlertPresenter(std::weak_ptr<CameraAlertPresenter> presenter) {
    alertPresenter_ = std::move(presenter);
  }
  // Mirrors a video of the media library into the photo library (asking for access the first
  // time) and records the asset's identifier in user defaults under `fileName`; the alerts of a
  // recording's mirror go to `alerts` (logged without one). `completion` runs on the main thread
  // with the file name and the reason it was not mirrored, if any.
  static void mirrorVideo(const std::string& fileName, const CaptureCompletion& completion,
                          const std::weak_ptr<CameraAlertPresenter>& alerts = {});
  // END capture operations
  // =========================================================================================

  // The camera or the microphone stopped by itself (unplugged, its stream ended); `why` says
  // which and why. When the camera stops during a recording, the recording is finished and
  // filed first and `recording` tells how that went. Main thread.
  using DeviceLostHandler =
      std::function<void(const std::string& why, const std::optional<CaptureResult>& recording)>;
  void setDeviceLostHandler(DeviceLostHandler handler) { deviceLostHandler_ = std::move(handler); }

 private:
  void deviceStopped(const std::map<std::string, std::string>& info);
  std::uint64_t deviceStoppedObserver_ = 0;
  DeviceLostHandler deviceLostHandler_;
  void refreshIsoRange();

  std::shared_ptr<VizelStillCamera> videoCamera_;
  VizelIsoRange isoRange_;
  CameraMode umbrixMode_ = CameraMode::Norm;
  bool isFlashOn_ = false;
  bool isFrontCamera_ = false;
  std::string captureSessionPreset_;
  std::int64_t cameraOrientation_ = 0;
  std::shared_ptr<CameraFocusIndicator> imgFocus_;
  std::shared_ptr<VizelView> renderView_;

  std::shared_ptr<VizelSaturationFilter> saturationFilter_;
  std::shared_ptr<VizelMonochromeFilter> monochromeFilter_;
  std::shared_ptr<VizelGammaFilter> gammaFilter_;
  std::shared_ptr<VizelTransformFilter> transformFilter_;
  std::shared_ptr<VizelExposureFilter> exposureFilter_;
  std::shared_ptr<VizelFilterGroup> umbrixCameraFilterGroup_;
  bool isGreenFilterMode_ = false;

  // Capture and recording state (camera_controller_capture.cpp).
  // BEGIN capture state
  struct StoppedRecording;  // a recording between its stop and the end of its save
  void finishStoppedRecording(const std::shared_ptr<StoppedRecording>& stopped);

  // A photo asked for while the camera is still taking one waits its turn rather than being
  // refused as busy (main thread only). One that never hears back stops blocking after a while.
  struct QueuedPhoto {
    std::weak_ptr<CapturePreview> preview;
    CaptureCompletion completion;
  };
  void photoCaptureEnded();
  static constexpr double kPhotoTurnTimeout = 10;
  bool photoInFlight_ = false;
  double photoStartedAt_ = 0;
  std::deque<QueuedPhoto> queuedPhotos_;

  std::atomic<bool> isRecording_{false};
  bool stoppingForLostCamera_ = false;  // main thread, while a lost camera stops the recording
  std::shared_ptr<class VizelMovieWriter> movieWriter_;
  std::string moviePath_;
  std::shared_ptr<platform::LockedFile> temporaryMovie_;  // held while recording
  std::shared_ptr<StoppedRecording> stoppedRecording_;
  std::weak_ptr<CameraAlertPresenter> alertPresenter_;
  // END capture state
};

}  // namespace umbrix

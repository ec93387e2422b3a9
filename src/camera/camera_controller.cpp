/*
 * Builds and drives one process-wide camera source: the controller picks the largest capture
 * preset the device accepts, sets exposure for each amplification mode, switches between the back
 * and front cameras, toggles the torch, shows the tap-to-focus marker and sends the live picture
 * through a filter chain into the render view. initializeCamera must run first, since most methods
 * return early while videoCamera_ is null. Runtime errors from capture sessions arrive as
 * notifications. deviceStopped keeps only those about its own camera or microphone, ends a running
 * recording and passes the reason to deviceLostHandler_. Delayed focus steps hold weak references,
 * so they do nothing once the controller is gone.
 */
#include "camera/camera_controller.h"

#include <atomic>
#include <cstdint>

#include "camera/noise_reduction_setting.h"
#include "platform/av/capture/capture_device.h"
#include "platform/av/capture/capture_session.h"
#include "platform/base/device.h"
#include "platform/base/log.h"
#include "platform/base/notification_center.h"
#include "platform/base/run_loop.h"

namespace umbrix {

namespace {

// Compared with the positions the camera source reports from rotateCamera() and cameraPosition().
constexpr std::int64_t kPositionBack = 1;
constexpr std::int64_t kPositionFront = 2;
// The orientation used until setCameraOrientation has stored one.
constexpr std::int64_t kOrientationPortrait = 1;
// A desktop window stands as a device held in landscape (the interface's landscape right).
constexpr std::int64_t kOrientationDesktop = 3;
// Seconds between the focus result and the marker showing it.
constexpr double kFocusResultDelay = 0.7;
// Seconds the result stays on the marker before it hides.
constexpr double kFocusHideDelay = 1.0;

bool isPhone() {
  return platform::Device::userInterfaceIdiom() == platform::InterfaceIdiom::Phone;
}
bool isPad() {
  return platform::Device::userInterfaceIdiom() == platform::InterfaceIdiom::Pad;
}
// A desktop window shows, photographs and records the camera's whole picture at its own size.
bool isDesktop() {
  return platform::Device::isDesktop();
}

}  // namespace

std::shared_ptr<CameraController> CameraController::sharedController() {
  // Never destroyed: the camera must not be torn down while the process exits.
  static std::atomic<std::shared_ptr<CameraController>*> instance{nullptr};
  static std::mutex mutex;
  // Fast path: once the controller exists, callers read the pointer without taking the lock.
  if (auto* existing = instance.load(std::memory_order_acquire)) return *existing;
  std::lock_guard lock(mutex);
  // Checked again under the lock, because another thread may have stored the controller after the
  // first load.
  if (auto* existing = instance.load(std::memory_order_acquire)) return *existing;
  auto* made = new std::shared_ptr<CameraController>(std::make_shared<CameraController>());
  // The release store pairs with the acquire loads, so a thread that sees the pointer also sees
  // the constructed controller.
  instance.store(made, std::memory_order_release);
  return *made;
}

CameraController::CameraController() = default;

// Removes the runtime-error observer, if initializeCamera added one.
CameraController::~CameraController() {
  if (deviceStoppedObserver_)
    platform::NotificationCenter::defaultCenter().removeObserver(deviceStoppedObserver_);
}

void CameraController::initializeCamera(const std::shared_ptr<VizelView>& view) {
  renderView_ = view;
  // Registered only once, however often initializeCamera runs. weak_from_this needs the controller
  // to be owned by a shared_ptr, as sharedController makes it; a notification arriving after the
  // controller is gone does nothing.
  if (!deviceStoppedObserver_) {
    std::weak_ptr<CameraController> weak = weak_from_this();
    deviceStoppedObserver_ = platform::NotificationCenter::defaultCenter().addObserver(
        platform::kCaptureSessionRuntimeErrorNotification, [weak](const platform::Notification& n) {
          if (auto self = weak.lock()) self->deviceStopped(n.userInfo);
        });
  }
  // Portrait until the screen says how the interface stands.
  const std::int64_t orientation = cameraOrientation_ ? cameraOrientation_
                                   : isDesktop()      ? kOrientationDesktop
                                                      : kOrientationPortrait;
  // Phone: starts at 1920x1080 and steps up to 3840x2160 when the session accepts it. The chosen
  // preset is kept because rotateCamera restores it after the front camera.
  if (isPhone()) {
    captureSessionPreset_ = platform::kCaptureSessionPreset1920x1080;
    videoCamera_ = VizelStillCamera::create(captureSessionPreset_, kPositionBack);
    if (videoCamera_) {
      videoCamera_->setOutputImageOrientation(orientation);
      if (videoCamera_->captureSession()->canSetSessionPreset(
              platform::kCaptureSessionPreset3840x2160)) {
        captureSessionPreset_ = platform::kCaptureSessionPreset3840x2160;
        videoCamera_->changeSessionPreset(captureSessionPreset_);
      }
    }
  } else {
    // Other devices start with the High preset; a desktop moves to the input-priority preset when
    // the session allows it.
    captureSessionPreset_ = platform::kCaptureSessionPresetHigh;
    videoCamera_ = VizelStillCamera::create(captureSessionPreset_, kPositionBack);
    if (videoCamera_) {
      videoCamera_->setOutputImageOrientation(orientation);
      if (isDesktop() && videoCamera_->captureSession()->canSetSessionPreset(
                             platform::kCaptureSessionPresetInputPriority)) {
        captureSessionPreset_ = platform::kCaptureSessionPresetInputPriority;
        videoCamera_->changeSessionPreset(captureSessionPreset_);
      }
    }
  }
  // Creation can fail; the controller then stays without a source, and the methods that need one
  // return early.
  if (!videoCamera_) {
    platform::log("No camera: the camera source could not be created");
    return;
  }
  videoCamera_->setHorizontallyMirrorFrontFacingCamera(true);
  videoCamera_->setDelegate(weak_from_this());
  videoCamera_->noiseReduction().setMode(noiseReductionSetting());
  refreshIsoRange();
  setUmbrixMode(CameraMode::Norm);
  // setupFilters stops, rewires and restarts capture, so it comes last, after the source is
  // configured.
  setupFilters();
}

// isoRange_ is the range the mode lerp maps into. It is read again after each camera switch, since
// the two cameras can report different ranges.
void CameraController::refreshIsoRange() {
  if (videoCamera_) isoRange_ = videoCamera_->isoRange();
}

// ---- modes

void CameraController::setUmbrixMode(CameraMode mode) {
  // Choosing the current mode again changes nothing.
  if (mode == umbrixMode_) return;
  umbrixMode_ = mode;
  // The mode is recorded even when there is no camera.
  if (!videoCamera_) return;
  // The long, amplified exposures are the noisy ones: the live picture is denoised there.
  videoCamera_->noiseReduction().setHighGain(mode == CameraMode::High || mode == CameraMode::Max);
  // Sensitivity in 32-bit floats, as a fraction of the stored range.
  const float low = isoRange_.low, high = isoRange_.high;
  // Maps t in 0..1 onto the stored range. With low 50 and high 3200, the span is 3150, so
  // lerp(0.8) gives 2520 + 50 = 2570.
  auto lerp = [low, high](float t) {
    const float span = high - low;
    const float part = span * t;
    return low + part;
  };
  switch (mode) {
    case CameraMode::Max: {
      const auto device = videoCamera_->inputCamera();
      if (!device) return;
      const platform::CaptureDeviceFormat format = device->activeFormat();
      platform::MediaTime longest = format.maxExposureDuration;
      // The time is set as a 32-bit value. For example, 3 s at a timescale of 1,000,000,000 has
      // the value 3,000,000,000, above INT32_MAX; it becomes 3,000,000 at 1,000,000.
      if (longest.value > INT32_MAX || longest.value < INT32_MIN) {
        // The time pair counts in 32 bits: a finer timescale would wrap, so use microseconds.
        longest = platform::MediaTime::makeWithSeconds(longest.seconds(), 1000000);
      }
      // Max: the active format's highest ISO together with its longest exposure.
      videoCamera_->setIso(format.maxISO);
      videoCamera_->setTime({static_cast<std::int32_t>(longest.value), longest.timescale});
      videoCamera_->commitExposure();
      break;
    }
    case CameraMode::High:
      // High: 80% of the way up the ISO range, with a 1/12 s exposure.
      videoCamera_->setIso(lerp(0.8f));
      videoCamera_->setTime({1, 12});
      videoCamera_->commitExposure();
      break;
    case CameraMode::Norm:
      if (isFrontCamera_) {
        // A short exposure first; cameraUpdatedExposure() then returns to automatic control.
        videoCamera_->setIso(lerp(0.333f));
        videoCamera_->setTime({1, 64});
        videoCamera_->commitExposure();
      } else {
        // On this branch exposure goes straight to automatic control.
        videoCamera_->autoExposure();
      }
      break;
    default:
      break;
  }
}

void CameraController::setNoiseReduction(denoise::NoiseReductionMode mode) {
  if (videoCamera_) videoCamera_->noiseReduction().setMode(mode);
}

// Called after an exposure is applied. While the front camera is in the normal mode, each call
// hands exposure back to automatic control, which completes the two-step setting in setUmbrixMode.
void CameraController::cameraUpdatedExposure(VizelVideoCamera*) {
  if (isFrontCamera_ && umbrixMode_ == CameraMode::Norm && videoCamera_)
    videoCamera_->autoExposure();
}

// ---- devices

void CameraController::rotateCamera() {
  if (!videoCamera_) return;
  // Returns the position the source switched to, which decides the mirroring and preset below.
  const std::int64_t position = videoCamera_->rotateCamera();
  if (isPhone()) {
    if (position == kPositionBack) {
      videoCamera_->setHorizontallyMirrorRearFacingCamera(false);
      // The camera source lowered the preset for the front camera: restore the back one's.
      videoCamera_->changeSessionPreset(captureSessionPreset_);
    } else if (position == kPositionFront) {
      videoCamera_->setHorizontallyMirrorRearFacingCamera(true);
    }
  }
  // The new camera can have another ISO range.
  refreshIsoRange();
}

void CameraController::openFrontCamera() {
  if (!videoCamera_) return;
  // Rotates only when the source is not already at this position.
  if (videoCamera_->cameraPosition() != kPositionFront) {
    videoCamera_->rotateCamera();
    isFrontCamera_ = false;
    videoCamera_->setHorizontallyMirrorFrontFacingCamera(true);
  }
  // On a pad the preset is set on every call: the photo preset, except on a desktop, which keeps
  // the preset chosen at initialization.
  if (isPad())
    videoCamera_->changeSessionPreset(isDesktop() ? captureSessionPreset_
                                                  : platform::kCaptureSessionPresetPhoto);
  refreshIsoRange();
}

void CameraController::openBackCamera() {
  if (!videoCamera_) return;
  if (videoCamera_->cameraPosition() != kPositionBack) {
    videoCamera_->rotateCamera();
    isFrontCamera_ = true;
    videoCamera_->setHorizontallyMirrorRearFacingCamera(false);
  }
  if (isPad())
    videoCamera_->changeSessionPreset(isDesktop() ? captureSessionPreset_
                                                  : platform::kCaptureSessionPresetPhoto);
  refreshIsoRange();
}

// Restarts capture by stopping it and starting it again.
void CameraController::refreshCamera() {
  if (!videoCamera_) return;
  videoCamera_->stopCameraCapture();
  videoCamera_->startCameraCapture();
}

void CameraController::switchFlash() {
  platform::CaptureDevicePtr flashDevice;
  // Uses the first back wide-angle video device that has a flash.
  for (const auto& device : platform::CaptureDevice::discoverDevices(
           platform::CaptureDeviceType::BuiltInWideAngleCamera, platform::MediaType::Video,
           platform::CaptureDevicePosition::Back)) {
    if (device->hasFlash()) {
      flashDevice = device;
      break;
    }
  }
  if (flashDevice) {
    // The simulated and V4L2 devices never refuse; a refusal leaves the torch as it is.
    (void)flashDevice->lockForConfiguration();
    flashDevice->setTorchMode(isFlashOn_ ? platform::TorchMode::Off : platform::TorchMode::On);
    flashDevice->unlockForConfiguration();
  }
  // Flipped even when no device with a flash is found, so the flag follows the presses.
  isFlashOn_ = !isFlashOn_;
}

void CameraController::deviceStopped(const std::map<std::string, std::string>& info) {
  if (!videoCamera_) return;
  // A missing key reads as an empty string.
  auto value = [&info](const char* key) {
    auto it = info.find(key);
    return it == info.end() ? std::string() : it->second;
  };
  const std::string id = value("device");
  const auto camera = videoCamera_->inputCamera();
  const auto microphone = videoCamera_->microphone();
  const bool isCamera = camera && camera->uniqueID() == id;
  if (!isCamera && !(microphone && microphone->uniqueID() == id)) return;  // another session's
  const std::string why = std::string(isCamera ? "the camera " : "the microphone ") +
                          (isCamera ? camera : microphone)->localizedName() +
                          " stopped: " + value("error");
  // Told once: by the handler when there is one, else here.
  if (!deviceLostHandler_) platform::log("%@", why);
  // Passing a null target to recordVideo ends the recording. The handler is copied into its
  // completion so that it receives the result. The flag is set only for the length of the call, so
  // only what recordVideo does before it returns can see it.
  if (isCamera && isRecording_) {
    // What was recorded up to the loss is kept like any other recording.
    auto handler = deviceLostHandler_;
    stoppingForLostCamera_ = true;
    recordVideo(nullptr, [handler, why](const CaptureResult& result) {
      if (handler) handler(why, result);
    });
    stoppingForLostCamera_ = false;
    return;
  }
  // Without a recording, the handler gets the reason and no result.
  if (deviceLostHandler_) deviceLostHandler_(why, std::nullopt);
}

// Stored, so that initializeCamera uses it for a camera made later, and applied at once when a
// camera exists.
void CameraController::setCameraOrientation(std::int64_t orientation) {
  cameraOrientation_ = orientation;
  if (videoCamera_) videoCamera_->setOutputImageOrientation(orientation);
}

// ---- focus

void CameraController::renderViewTap(platform::Point location) {
  // The marker is shown even when there is no camera.
  if (imgFocus_) {
    imgFocus_->setImageNamed("focus");
    imgFocus_->setHidden(false);
    imgFocus_->setCenter(location);
  }
  if (!videoCamera_) return;
  // Converts the tap to a fraction of the view: a tap at (150, 300) in a 300 by 600 view focuses
  // at (0.5, 0.5).
  const platform::Size size = renderView_ ? renderView_->bounds().size : platform::Size{};
  // A view without a size yet focuses on the centre rather than on a point that is no number.
  const platform::Point point{size.width > 0 ? location.x / size.width : 0.5,
                              size.height > 0 ? location.y / size.height : 0.5};
  std::weak_ptr<CameraController> weak = weak_from_this();
  // The outcome goes back to the main run loop after kFocusResultDelay, through wait(), which
  // hides the marker kFocusHideDelay later.
  videoCamera_->setFocusPointOfInterest(point, [weak](bool succeeded) {
    platform::RunLoop::main().performAfter(kFocusResultDelay, [weak, succeeded] {
      if (auto self = weak.lock()) self->wait(succeeded);
    });
  });
}

// Swaps the marker's image for the focus outcome, then schedules its hiding.
void CameraController::wait(bool focusSucceeded) {
  if (imgFocus_) imgFocus_->setImageNamed(focusSucceeded ? "focus_succeed" : "focus_failed");
  std::weak_ptr<CameraController> weak = weak_from_this();
  platform::RunLoop::main().performAfter(kFocusHideDelay, [weak] {
    if (auto self = weak.lock()) self->hideFocusImage();
  });
}

void CameraController::hideFocusImage() {
  if (imgFocus_) imgFocus_->setHidden(true);
}

// ---- the low-light chain

void CameraController::setupFilters() {
  if (!videoCamera_) return;
  // Capture stays stopped while the chain is rebuilt and restarts at the end. The old group's
  // targets are removed, so it no longer feeds the view.
  videoCamera_->stopCameraCapture();
  videoCamera_->removeAllTargets();
  if (umbrixCameraFilterGroup_) umbrixCameraFilterGroup_->removeAllTargets();

  // The new filters start with neutral values (gamma 1, unit scale, exposure 0, no monochrome,
  // full saturation), which is the colour look whatever isGreenFilterMode_ holds.
  umbrixCameraFilterGroup_ = std::make_shared<VizelFilterGroup>();
  gammaFilter_ = std::make_shared<VizelGammaFilter>();
  gammaFilter_->setGamma(1.0);
  transformFilter_ = std::make_shared<VizelTransformFilter>();
  transformFilter_->setAffineTransform(platform::AffineTransform::makeScale(1, 1));
  exposureFilter_ = std::make_shared<VizelExposureFilter>();
  exposureFilter_->setExposure(0.0);
  monochromeFilter_ = std::make_shared<VizelMonochromeFilter>();
  monochromeFilter_->setIntensity(0.0);
  monochromeFilter_->setColor({0.0f, 1.0f, 0.0f, 1.0f});
  saturationFilter_ = std::make_shared<VizelSaturationFilter>();
  saturationFilter_->setSaturation(1.0);

  // Frames flow through saturation, then monochrome, gamma, transform and exposure; the group
  // enters at saturation and leaves from exposure.
  monochromeFilter_->addTarget(gammaFilter_);
  transformFilter_->addTarget(exposureFilter_);
  gammaFilter_->addTarget(transformFilter_);
  saturationFilter_->addTarget(monochromeFilter_);

  umbrixCameraFilterGroup_->setInitialFilters({saturationFilter_});
  umbrixCameraFilterGroup_->setTerminalFilter(exposureFilter_);

  videoCamera_->addTarget(umbrixCameraFilterGroup_);
  if (renderView_) {
    umbrixCameraFilterGroup_->addTarget(renderView_);
    // The live chain works at the view's size (a recording is made at it too); a photo is
    // converted from the sensor's full size on its own. A desktop window's view changes size
    // with the window, and its recordings keep the camera's whole picture.
    if (!isDesktop()) videoCamera_->setLiveFrameSizeLimit(renderView_->sizeInPixels());
  }
  videoCamera_->startCameraCapture();
}

void CameraController::colorModeFilters() {
  // Puts back the neutral values setupFilters starts with; each filter is skipped if the chain has
  // not been built.
  isGreenFilterMode_ = false;
  if (monochromeFilter_) {
    monochromeFilter_->setIntensity(0.0);
    monochromeFilter_->setColor({0.0f, 1.0f, 0.0f, 1.0f});
  }
  if (saturationFilter_) saturationFilter_->setSaturation(1.0);
  if (gammaFilter_) gammaFilter_->setGamma(1.0);
}

void CameraController::greenModeFilters() {
  isGreenFilterMode_ = true;
  // Full monochrome in the green set by setupFilters and colorModeFilters; saturation and gamma
  // are left as they are.
  if (monochromeFilter_) monochromeFilter_->setIntensity(1.0);
}

}  // namespace umbrix

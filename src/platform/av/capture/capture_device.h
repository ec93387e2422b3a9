#pragma once
// Capture devices. Each device owns one source (capture_source.h): the simulated low-light
// sensor or its hum, or a real camera or microphone. The simulated devices (a back and a front
// camera and a microphone) are configured once per process (seed, scene light, frame pacing) and
// can be reconfigured by tests; which devices the application uses is chosen with
// selectDevices() (the simulated ones unless something else was chosen).
//
// Thread safety: every member may be called from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/av/capture/capture_source.h"
#include "platform/av/capture/capture_types.h"
#include "platform/av/capture/simulated_sensor.h"
#include "platform/base/geometry.h"
#include "platform/media/media_time.h"

namespace platform {

// How the embedded sensors pace their frames. RealTime: each simulated camera makes its frames
// on a thread of its own while it runs, no faster than the exposure allows (and at most 30 per
// second), the microphone its sound likewise. OnDemand: no thread; frames and sound come when
// CaptureSession::deliverVideoFrames/deliverAudioBuffers ask (tests).
enum class FramePacing { RealTime, OnDemand };

struct SimulatedCameraSettings {
  std::optional<std::uint64_t> seed;  // none: a new seed per process
  double sceneLight = 1.0;            // > 1 brightens, < 1 dims the simulated scene
  SimulationOptions simulation;       // noise, pan, shake, moving object
  bool hasFrontCamera = true;
  bool hasMicrophone = true;
  FramePacing pacing = FramePacing::RealTime;
  // Other sensors than the built-in ones (tests: formats with other ranges or presets).
  std::optional<SensorTraits> backSensor;
  std::optional<SensorTraits> frontSensor;
};

class SimulatedCamera {
 public:
  // The built-in sensor of a position (Back or Front).
  static SensorTraits defaultSensorTraits(CaptureDevicePosition position);
  // Replaces the embedded devices (sessions made before keep the devices they have).
  static void configure(const SimulatedCameraSettings& settings);
  static SimulatedCameraSettings settings();
  // The pacing the simulated devices were made with.
  static FramePacing pacing();
};

// Which camera and microphone the application uses. Camera: "simulated", "auto" (the first
// real camera, else the simulated ones), a real camera's id, path or name, "file:PATH" (a movie
// played in a loop) or "pipeline:DESCRIPTION" (a GStreamer source description). Microphone:
// "simulated", "auto" (the movie's sound when the camera is a file, else the first real
// microphone, else the simulated one), "none", a real microphone's id or name, or
// "pipeline:DESCRIPTION".
struct CaptureDeviceSelection {
  std::string camera = "simulated";
  std::string microphone = "simulated";
};

struct CaptureDeviceFormat {
  int width = 0;
  int height = 0;
  float minISO = 0;
  float maxISO = 0;
  MediaTime minExposureDuration;
  MediaTime maxExposureDuration;
  std::string description() const;
};

class CaptureDevice : public std::enable_shared_from_this<CaptureDevice> {
 public:
  using ExposureCompletion = std::function<void(const MediaTime& syncTime)>;

  // The embedded devices of the kind, in a fixed order (back camera first).
  static std::vector<std::shared_ptr<CaptureDevice>> devicesWithMediaType(MediaType type);
  static std::shared_ptr<CaptureDevice> defaultDeviceWithMediaType(MediaType type);
  // Device discovery by type and position (Unspecified: any position).
  static std::vector<std::shared_ptr<CaptureDevice>> discoverDevices(
      CaptureDeviceType type, MediaType mediaType, CaptureDevicePosition position);
  // Chooses the devices the lists above give from now on. An unusable choice is an error naming
  // it, and the devices in use stay as they were.
  static Result<void> selectDevices(const CaptureDeviceSelection& selection);
  static CaptureDeviceSelection selection();
  // Every camera and microphone there is, real and simulated, for a listing.
  static std::vector<std::shared_ptr<CaptureDevice>> allDevices();

  CaptureDevice(CaptureDevicePosition position, std::string uniqueID, VideoSourcePtr source);
  CaptureDevice(std::string uniqueID, AudioSourcePtr source);
  ~CaptureDevice();

  MediaType mediaType() const { return type_; }
  bool hasMediaType(MediaType type) const { return type == type_; }
  CaptureDevicePosition position() const { return position_; }
  const std::string& uniqueID() const { return uniqueID_; }
  const std::string& localizedName() const { return name_; }
  std::string description() const { return name_ + " (" + uniqueID_ + ")"; }

  // Formats and presets: the active format follows the preset of the session using the device.
  bool supportsSessionPreset(const std::string& preset) const;
  CaptureDeviceFormat activeFormat() const;
  void applySessionPreset(const std::string& preset);  // the session calls this
  std::string activePreset() const;

  // Configuration lock. Fails while another holder has it, or when a test asked it to fail.
  Result<void> lockForConfiguration();
  void unlockForConfiguration();
  bool isLockedForConfiguration() const;
  void setLockFailsForTesting(bool fails);

  // Exposure. Changes need the configuration lock (without it they are refused with a log
  // line). Custom exposure takes effect two frames later; the completion then runs on the
  // device's event queue with the time of the first frame that has it. A value outside the
  // active format's range is refused (log line, false, no completion).
  ExposureMode exposureMode() const;
  bool isExposureModeSupported(ExposureMode mode) const;
  bool setExposureMode(ExposureMode mode);
  bool setExposureModeCustom(const MediaTime& duration, float iso,
                             ExposureCompletion completion = nullptr);
  float iso() const;
  MediaTime exposureDuration() const;
  bool isAdjustingExposure() const;
  // How many custom exposures were accepted (tests).
  int customExposureRequestCount() const { return customRequests_.load(); }

  // Focus point of interest, (0,0) top left to (1,1) bottom right of the upright picture. Where
  // none was set the camera focuses on the centre; a rendered camera's frames focus there.
  bool isFocusPointOfInterestSupported() const;
  bool setFocusPointOfInterest(Point point);
  Point focusPointOfInterest() const;
  FocusMode focusMode() const;

  // Torch and flash: the back camera only.
  bool hasTorch() const;
  bool hasFlash() const { return hasTorch(); }
  bool isTorchModeSupported(TorchMode mode) const;
  TorchMode torchMode() const;
  bool setTorchMode(TorchMode mode);

  // The source side, used by sessions and outputs.
  const VideoSourcePtr& videoSource() const { return video_; }
  const AudioSourcePtr& audioSource() const { return audio_; }
  // Where the world's "up" lies in this camera's raw frames with the device held as it is now.
  SensorUp sensorUp() const;
  // The exposure (and focus point) the next frame is taken with; advances the automatic exposure
  // and applies pending custom exposures (reporting their completion with `frameTime`).
  SensorExposure exposureForNextFrame(const MediaTime& frameTime);
  // The exposure now in force, for a still photo.
  SensorExposure currentExposure() const;
  // Streaming state: while not streaming, custom exposures apply at once.
  void setStreaming(bool streaming);

 private:
  bool requireLock(const char* what) const;
  const VideoSourceTraits* traits() const { return video_ ? &video_->traits() : nullptr; }
  void logNoManualControlOnce();
  MediaType type_;
  CaptureDevicePosition position_;
  std::string uniqueID_;
  std::string name_;
  const VideoSourcePtr video_;
  const AudioSourcePtr audio_;
  std::atomic<bool> toldNoManualControl_{false};

  mutable std::mutex mutex_;
  bool locked_ = false;
  bool lockFails_ = false;
  std::string preset_;
  ExposureMode exposureMode_ = ExposureMode::ContinuousAutoExposure;
  SensorExposure current_;
  bool autoInitialised_ = false;
  struct Pending {
    double duration;
    float iso;
    int framesLeft;
    ExposureCompletion completion;
  };
  std::vector<Pending> pending_;
  bool streaming_ = false;
  Point focusPoint_{0.5, 0.5};
  TorchMode torch_ = TorchMode::Off;
  std::atomic<int> customRequests_{0};
};

using CaptureDevicePtr = std::shared_ptr<CaptureDevice>;

}  // namespace platform

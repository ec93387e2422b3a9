#include "platform/av/capture/capture_device.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

#include "platform/base/clock.h"
#include "platform/base/dispatch.h"
#include "platform/base/log.h"

namespace platform {

namespace {

SensorTraits backSpec() {
  SensorTraits s;
  s.name = "Back Camera";
  s.minISO = 25;
  s.maxISO = 1600;
  s.minExposureDuration = MediaTime::make(1, 8000);
  s.maxExposureDuration = MediaTime::make(1, 2);
  s.photonFlux = 1500;
  s.readNoise = 3.0;
  s.presetSizes = {{kCaptureSessionPresetPhoto, {2592, 1944}},
                   {kCaptureSessionPresetHigh, {1920, 1080}},
                   {kCaptureSessionPreset640x480, {640, 480}},
                   {kCaptureSessionPreset1280x720, {1280, 720}},
                   {kCaptureSessionPreset1920x1080, {1920, 1080}}};
  s.seedSalt = 0xBAC4;
  return s;
}

// A smaller, less sensitive sensor: narrower ISO range, shorter longest exposure, lower
// resolution.
SensorTraits frontSpec() {
  SensorTraits s;
  s.name = "Front Camera";
  s.minISO = 20;
  s.maxISO = 1000;
  s.minExposureDuration = MediaTime::make(1, 8000);
  s.maxExposureDuration = MediaTime::make(1, 3);
  s.photonFlux = 900;
  s.readNoise = 4.0;
  s.presetSizes = {{kCaptureSessionPresetPhoto, {1280, 960}},
                   {kCaptureSessionPresetHigh, {1280, 720}},
                   {kCaptureSessionPreset640x480, {640, 480}},
                   {kCaptureSessionPreset1280x720, {1280, 720}}};
  s.seedSalt = 0xF207;
  return s;
}

struct Registry {
  std::mutex mutex;
  bool configured = false;
  SimulatedCameraSettings settings;
  std::vector<CaptureDevicePtr> video;
  CaptureDevicePtr microphone;
};

Registry& registry() {
  // Never destroyed: the devices' queues may still run while the process exits.
  static Registry* r = new Registry;
  return *r;
}

void build(Registry& r) {
  const std::uint64_t seed = r.settings.seed ? *r.settings.seed : std::random_device{}();
  r.video.clear();
  r.video.push_back(std::make_shared<CaptureDevice>(
      MediaType::Video, CaptureDevicePosition::Back, "com.umbrix.simulated.camera.back",
      "Back Camera",
      std::make_shared<SimulatedSensor>(r.settings.backSensor.value_or(backSpec()), seed,
                                        r.settings.sceneLight)));
  if (r.settings.hasFrontCamera) {
    r.video.push_back(std::make_shared<CaptureDevice>(
        MediaType::Video, CaptureDevicePosition::Front, "com.umbrix.simulated.camera.front",
        "Front Camera",
        std::make_shared<SimulatedSensor>(r.settings.frontSensor.value_or(frontSpec()), seed,
                                          r.settings.sceneLight)));
  }
  r.microphone = r.settings.hasMicrophone
                     ? std::make_shared<CaptureDevice>(
                           MediaType::Audio, CaptureDevicePosition::Unspecified,
                           "com.umbrix.simulated.microphone", "Microphone", nullptr)
                     : nullptr;
  r.configured = true;
}

Registry& configuredRegistry(std::unique_lock<std::mutex>& lock) {
  Registry& r = registry();
  lock = std::unique_lock(r.mutex);
  if (!r.configured) build(r);
  return r;
}

// Exposure completions are reported here.
DispatchQueue& eventQueue() {
  static SerialQueue* queue = new SerialQueue("capture.device.events");
  return *queue;
}

}  // namespace

void SimulatedCamera::configure(const SimulatedCameraSettings& settings) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.settings = settings;
  build(r);
}

SensorTraits SimulatedCamera::defaultSensorTraits(CaptureDevicePosition position) {
  return position == CaptureDevicePosition::Front ? frontSpec() : backSpec();
}

FramePacing SimulatedCamera::pacing() {
  std::unique_lock<std::mutex> lock;
  return configuredRegistry(lock).settings.pacing;
}

SimulatedCameraSettings SimulatedCamera::settings() {
  std::unique_lock<std::mutex> lock;
  return configuredRegistry(lock).settings;
}

std::string CaptureDeviceFormat::description() const {
  char text[160];
  std::snprintf(text, sizeof text, "%dx%d ISO %.0f-%.0f exposure %.6f-%.3f s", width, height,
                minISO, maxISO, minExposureDuration.seconds(), maxExposureDuration.seconds());
  return text;
}

std::vector<CaptureDevicePtr> CaptureDevice::devicesWithMediaType(MediaType type) {
  std::unique_lock<std::mutex> lock;
  Registry& r = configuredRegistry(lock);
  if (type == MediaType::Video) return r.video;
  return r.microphone ? std::vector<CaptureDevicePtr>{r.microphone}
                      : std::vector<CaptureDevicePtr>{};
}

CaptureDevicePtr CaptureDevice::defaultDeviceWithMediaType(MediaType type) {
  auto devices = devicesWithMediaType(type);
  return devices.empty() ? nullptr : devices.front();
}

std::vector<CaptureDevicePtr> CaptureDevice::discoverDevices(CaptureDeviceType type,
                                                             MediaType mediaType,
                                                             CaptureDevicePosition position) {
  std::vector<CaptureDevicePtr> found;
  const bool camera = type == CaptureDeviceType::BuiltInWideAngleCamera;
  if (camera != (mediaType == MediaType::Video)) return found;
  for (auto& d : devicesWithMediaType(mediaType)) {
    if (position == CaptureDevicePosition::Unspecified || d->position() == position) {
      found.push_back(d);
    }
  }
  return found;
}

CaptureDevice::CaptureDevice(MediaType type, CaptureDevicePosition position, std::string uniqueID,
                             std::string name, std::shared_ptr<SimulatedSensor> sensor)
    : type_(type),
      position_(position),
      uniqueID_(std::move(uniqueID)),
      name_(std::move(name)),
      sensor_(std::move(sensor)) {
  if (sensor_) {
    preset_ = kCaptureSessionPresetHigh;
    current_ = sensor_->autoExposureTarget(false);
  }
}

CaptureDevice::~CaptureDevice() = default;

bool CaptureDevice::supportsSessionPreset(const std::string& preset) const {
  return sensor_ && sensor_->traits().presetSizes.count(preset) > 0;
}

CaptureDeviceFormat CaptureDevice::activeFormat() const {
  CaptureDeviceFormat f;
  if (!sensor_) return f;
  const SensorTraits& traits = sensor_->traits();
  std::lock_guard lock(mutex_);
  auto it = traits.presetSizes.find(preset_);
  if (it == traits.presetSizes.end()) it = traits.presetSizes.find(kCaptureSessionPresetHigh);
  f.width = it->second.first;
  f.height = it->second.second;
  f.minISO = traits.minISO;
  f.maxISO = traits.maxISO;
  f.minExposureDuration = traits.minExposureDuration;
  f.maxExposureDuration = traits.maxExposureDuration;
  return f;
}

void CaptureDevice::applySessionPreset(const std::string& preset) {
  std::lock_guard lock(mutex_);
  preset_ = preset;
}

std::string CaptureDevice::activePreset() const {
  std::lock_guard lock(mutex_);
  return preset_;
}

bool CaptureDevice::lockForConfiguration(std::string* error) {
  std::lock_guard lock(mutex_);
  if (lockFails_) {
    if (error) *error = "the device is in use by another application";
    return false;
  }
  locked_ = true;
  return true;
}

void CaptureDevice::unlockForConfiguration() {
  std::lock_guard lock(mutex_);
  locked_ = false;
}

bool CaptureDevice::isLockedForConfiguration() const {
  std::lock_guard lock(mutex_);
  return locked_;
}

void CaptureDevice::setLockFailsForTesting(bool fails) {
  std::lock_guard lock(mutex_);
  lockFails_ = fails;
}

bool CaptureDevice::requireLock(const char* what) const {
  if (locked_) return true;
  log("Capture device %@: %@ needs lockForConfiguration", name_, what);
  return false;
}

ExposureMode CaptureDevice::exposureMode() const {
  std::lock_guard lock(mutex_);
  return exposureMode_;
}

bool CaptureDevice::isExposureModeSupported(ExposureMode mode) const {
  return sensor_ != nullptr && mode != ExposureMode::AutoExpose;
}

bool CaptureDevice::setExposureMode(ExposureMode mode) {
  if (!isExposureModeSupported(mode)) return false;
  std::vector<Pending> flushed;
  {
    std::lock_guard lock(mutex_);
    if (!requireLock("setExposureMode")) return false;
    exposureMode_ = mode;
    if (mode != ExposureMode::Custom) {
      autoInitialised_ = false;
      flushed.swap(pending_);  // superseded, but their callers still hear back
    }
  }
  const MediaTime now = MediaTime::makeWithSeconds(clock().now(), 1000000000);
  for (auto& p : flushed) {
    if (p.completion) eventQueue().async([c = std::move(p.completion), now] { c(now); });
  }
  return true;
}

bool CaptureDevice::setExposureModeCustom(const MediaTime& duration, float iso,
                                          ExposureCompletion completion) {
  if (!sensor_) return false;
  const SensorTraits& traits = sensor_->traits();
  const double seconds = duration.seconds();
  std::lock_guard lock(mutex_);
  if (!requireLock("setExposureModeCustom")) return false;
  if (!duration.isNumeric() || duration < traits.minExposureDuration ||
      duration > traits.maxExposureDuration || !(iso >= traits.minISO && iso <= traits.maxISO)) {
    log("Capture device %@: exposure %@ at ISO %.2f is outside the active format", name_, duration,
        iso);
    return false;
  }
  ++customRequests_;
  exposureMode_ = ExposureMode::Custom;
  if (!streaming_) {
    current_.duration = seconds;
    current_.iso = iso;
    if (completion) {
      const MediaTime now = MediaTime::makeWithSeconds(clock().now(), 1000000000);
      eventQueue().async([c = std::move(completion), now] { c(now); });
    }
    return true;
  }
  pending_.push_back({seconds, iso, 2, std::move(completion)});
  return true;
}

float CaptureDevice::iso() const {
  std::lock_guard lock(mutex_);
  return current_.iso;
}

MediaTime CaptureDevice::exposureDuration() const {
  std::lock_guard lock(mutex_);
  return MediaTime::makeWithSeconds(current_.duration, 1000000);
}

bool CaptureDevice::isAdjustingExposure() const {
  std::lock_guard lock(mutex_);
  return !pending_.empty();
}

bool CaptureDevice::isFocusPointOfInterestSupported() const {
  return sensor_ && position_ == CaptureDevicePosition::Back;
}

bool CaptureDevice::setFocusPointOfInterest(Point point) {
  if (!isFocusPointOfInterestSupported()) return false;
  std::lock_guard lock(mutex_);
  if (!requireLock("setFocusPointOfInterest")) return false;
  focusPoint_ = {std::clamp(point.x, 0.0, 1.0), std::clamp(point.y, 0.0, 1.0)};
  return true;
}

Point CaptureDevice::focusPointOfInterest() const {
  std::lock_guard lock(mutex_);
  return focusPoint_;
}

FocusMode CaptureDevice::focusMode() const {
  return sensor_ ? FocusMode::ContinuousAutoFocus : FocusMode::Locked;
}

bool CaptureDevice::hasTorch() const {
  return sensor_ && position_ == CaptureDevicePosition::Back;
}

bool CaptureDevice::isTorchModeSupported(TorchMode mode) const {
  return hasTorch() && mode != TorchMode::Auto;
}

TorchMode CaptureDevice::torchMode() const {
  std::lock_guard lock(mutex_);
  return torch_;
}

bool CaptureDevice::setTorchMode(TorchMode mode) {
  if (!isTorchModeSupported(mode)) return false;
  std::lock_guard lock(mutex_);
  if (!requireLock("setTorchMode")) return false;
  torch_ = mode;
  return true;
}

SensorExposure CaptureDevice::exposureForNextFrame(const MediaTime& frameTime) {
  std::vector<ExposureCompletion> done;
  SensorExposure exposure;
  {
    std::lock_guard lock(mutex_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (--it->framesLeft <= 0) {
        current_.duration = it->duration;
        current_.iso = it->iso;
        if (it->completion) done.push_back(std::move(it->completion));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
    current_.torch = torch_ == TorchMode::On;
    if (exposureMode_ == ExposureMode::ContinuousAutoExposure && sensor_) {
      const SensorExposure target = sensor_->autoExposureTarget(current_.torch);
      if (!autoInitialised_) {
        current_ = target;
        autoInitialised_ = true;
      } else {
        // Settle smoothly, as a phone's exposure does, in the log domain.
        auto step = [](double from, double to) {
          return std::exp(std::log(from) + 0.3 * (std::log(to) - std::log(from)));
        };
        current_.duration = step(std::max(1e-6, current_.duration), target.duration);
        current_.iso = float(step(std::max(1.0f, current_.iso), target.iso));
      }
    }
    exposure = current_;
  }
  for (auto& c : done) eventQueue().async([c = std::move(c), frameTime] { c(frameTime); });
  return exposure;
}

SensorUp CaptureDevice::sensorUp() const {
  return sensorUpFor(position_, Device::orientation());
}

SensorExposure CaptureDevice::currentExposure() const {
  std::lock_guard lock(mutex_);
  SensorExposure e = current_;
  e.torch = torch_ == TorchMode::On;
  return e;
}

void CaptureDevice::setStreaming(bool streaming) {
  std::vector<Pending> flushed;
  {
    std::lock_guard lock(mutex_);
    streaming_ = streaming;
    if (!streaming) {
      // No more frames: what was asked for takes effect now.
      for (auto& p : pending_) {
        current_.duration = p.duration;
        current_.iso = p.iso;
      }
      flushed.swap(pending_);
    }
  }
  const MediaTime now = MediaTime::makeWithSeconds(clock().now(), 1000000000);
  for (auto& p : flushed) {
    if (p.completion) eventQueue().async([c = std::move(p.completion), now] { c(now); });
  }
}

}  // namespace platform

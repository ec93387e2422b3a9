/*
 * Keeps one process-wide registry of capture devices, built lazily with simulated back and front
 * cameras and a microphone, and answers the static device queries from it, replacing the simulated
 * lists with real, file or pipeline sources once selectDevices picks them. Each CaptureDevice
 * wraps one video or audio source and keeps its configuration state (preset, configuration lock,
 * exposure, focus, torch) under its own mutex. Exposure requests from setExposureMode and
 * setExposureModeCustom either change current_ at once or wait in pending_. exposureForNextFrame,
 * asked for each frame's exposure, drains that queue and steps the automatic exposure. Completions
 * are never called directly; each is queued on one serial event queue.
 */
#include "platform/av/capture/capture_device.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

#include "platform/av/capture/gst_capture.h"
#include "platform/av/capture/simulated_source.h"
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
  // Keys are session preset names. A preset missing here is unsupported by this sensor, and
  // activeFormat falls back to the High entry.
  s.presetSizes = {{kCaptureSessionPresetPhoto, {2592, 1944}},
                   {kCaptureSessionPresetHigh, {1920, 1080}},
                   {kCaptureSessionPreset640x480, {640, 480}},
                   {kCaptureSessionPreset1280x720, {1280, 720}},
                   {kCaptureSessionPreset1920x1080, {1920, 1080}},
                   {kCaptureSessionPreset3840x2160, {3840, 2160}}};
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
  // No 1920x1080 or 3840x2160 entries, so those presets are unsupported on this sensor.
  s.presetSizes = {{kCaptureSessionPresetPhoto, {1280, 960}},
                   {kCaptureSessionPresetHigh, {1280, 720}},
                   {kCaptureSessionPreset640x480, {640, 480}},
                   {kCaptureSessionPreset1280x720, {1280, 720}}};
  s.seedSalt = 0xF207;
  return s;
}

// Guarded by mutex. video and microphone are the simulated devices and are rebuilt by build(). The
// selected* fields, when set, replace them in devicesWithMediaType.
struct Registry {
  std::mutex mutex;
  bool configured = false;
  SimulatedCameraSettings settings;
  std::vector<CaptureDevicePtr> video;  // the simulated cameras
  CaptureDevicePtr microphone;          // the simulated microphone
  CaptureDeviceSelection selection;
  // What a selection other than "simulated" chose; unset: the simulated devices.
  std::optional<std::vector<CaptureDevicePtr>> selectedVideo;
  std::optional<CaptureDevicePtr> selectedMicrophone;  // holding nullptr: "none"
};

Registry& registry() {
  // Never destroyed: the devices' queues may still run while the process exits.
  static Registry* r = new Registry;
  return *r;
}

// Callers hold r.mutex. Replacing r.video does not affect sessions that already hold the old
// devices' shared pointers.
void build(Registry& r) {
  // Both cameras share this seed; their sensors differ through each spec's seedSalt. Without a
  // configured seed, every build draws a fresh one.
  const std::uint64_t seed = r.settings.seed ? *r.settings.seed : std::random_device{}();
  auto camera = [&](CaptureDevicePosition position, const SensorTraits& traits, const char* id) {
    auto sensor = std::make_shared<SimulatedSensor>(traits, seed, r.settings.sceneLight,
                                                    r.settings.simulation);
    FrameSchedulerPtr scheduler;
    // OnDemand pacing gets a manual scheduler, so frames come only when asked for.
    if (r.settings.pacing == FramePacing::RealTime)
      scheduler = std::make_shared<RealTimeFrameScheduler>();
    else
      scheduler = std::make_shared<ManualFrameScheduler>();
    return std::make_shared<CaptureDevice>(
        position, id,
        std::make_shared<SimulatedVideoSource>(std::move(sensor), position, std::move(scheduler)));
  };
  r.video.clear();
  r.video.push_back(camera(CaptureDevicePosition::Back, r.settings.backSensor.value_or(backSpec()),
                           "com.umbrix.simulated.camera.back"));
  // The back camera always exists. The front camera is optional, so the video list holds one or
  // two devices, back first.
  if (r.settings.hasFrontCamera) {
    r.video.push_back(camera(CaptureDevicePosition::Front,
                             r.settings.frontSensor.value_or(frontSpec()),
                             "com.umbrix.simulated.camera.front"));
  }
  // A null microphone makes devicesWithMediaType(Audio) return an empty list while nothing else is
  // selected.
  r.microphone = r.settings.hasMicrophone
                     ? std::make_shared<CaptureDevice>("com.umbrix.simulated.microphone",
                                                       std::make_shared<SimulatedAudioSource>())
                     : nullptr;
  r.configured = true;
}

// The lock is returned through the caller's unique_lock, so the registry stays locked until the
// caller's scope ends and its fields can be read safely. The first use builds the devices with
// default settings.
Registry& configuredRegistry(std::unique_lock<std::mutex>& lock) {
  Registry& r = registry();
  lock = std::unique_lock(r.mutex);
  if (!r.configured) build(r);
  return r;
}

// For example, ("camera", "file:/x.mov", "not found") gives the message "camera 'file:/x.mov'
// cannot be used: not found".
CaptureError selectionError(const std::string& what, const std::string& choice,
                            const std::string& why) {
  return {kMediaErrorDomain, kMediaErrorDeviceNotConnected,
          what + " '" + choice + "' cannot be used: " + why};
}

bool startsWith(const std::string& text, const char* prefix) {
  // rfind starting at position 0 can match only at the very start, so this is a prefix test that
  // does not scan the whole text.
  return text.rfind(prefix, 0) == 0;
}

// Real cameras in order, with positions: where the system says which is front and back that
// holds; the others take the first free of back, then front.
std::vector<CaptureDevicePtr> realCameras(const std::vector<gst::FoundDevice>& found) {
  std::vector<CaptureDevicePtr> cameras;
  bool backTaken = false, frontTaken = false;
  // A first pass notes which positions the system already assigned, so unspecified cameras never
  // take a reported position. For example, [Unspecified, Front, Unspecified] gives Back to the
  // first camera; the third stays Unspecified because both positions are then taken.
  for (const auto& f : found) {
    backTaken |= f.position == CaptureDevicePosition::Back;
    frontTaken |= f.position == CaptureDevicePosition::Front;
  }
  for (const auto& f : found) {
    CaptureDevicePosition position = f.position;
    if (position == CaptureDevicePosition::Unspecified) {
      if (!backTaken) {
        position = CaptureDevicePosition::Back;
        backTaken = true;
      } else if (!frontTaken) {
        position = CaptureDevicePosition::Front;
        frontTaken = true;
      }
    }
    cameras.push_back(
        std::make_shared<CaptureDevice>(position, f.id, gst::makeDeviceVideoSource(f, position)));
  }
  return cameras;
}

const gst::FoundDevice* findDevice(const std::vector<gst::FoundDevice>& found,
                                   const std::string& wanted) {
  for (const auto& f : found) {
    // The path is compared only when the device has one. The first match in discovery order wins.
    if (f.id == wanted || f.name == wanted || (!f.path.empty() && f.path == wanted)) return &f;
  }
  return nullptr;
}

// Exposure completions are reported here.
DispatchQueue& eventQueue() {
  // Serial, so completions run one at a time in the order they were queued. Like the registry, it
  // is never destroyed.
  static SerialQueue* queue = new SerialQueue("capture.device.events");
  return *queue;
}

}  // namespace

// Only the simulated devices are rebuilt; selectedVideo and selectedMicrophone are kept, so an
// earlier real selection still wins in devicesWithMediaType.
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
  // Returns copies of the lists. Any type other than Video is answered from the microphone side.
  if (type == MediaType::Video) return r.selectedVideo.value_or(r.video);
  // A selected "none" holds nullptr, which value_or returns as is, giving an empty list rather
  // than the simulated microphone.
  const CaptureDevicePtr microphone = r.selectedMicrophone.value_or(r.microphone);
  return microphone ? std::vector<CaptureDevicePtr>{microphone} : std::vector<CaptureDevicePtr>{};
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
  // Only the wide-angle camera type pairs with Video; any other type pairs with audio. A
  // mismatched pair finds nothing.
  if (camera != (mediaType == MediaType::Video)) return found;
  for (auto& d : devicesWithMediaType(mediaType)) {
    if (position == CaptureDevicePosition::Unspecified || d->position() == position) {
      found.push_back(d);
    }
  }
  return found;
}

// Every source is built and checked before the registry is touched, so any early error return
// leaves the devices in use unchanged.
Result<void> CaptureDevice::selectDevices(const CaptureDeviceSelection& selection) {
  const std::string& camera = selection.camera;
  const std::string& microphone = selection.microphone;
  std::optional<std::vector<CaptureDevicePtr>> video;
  std::optional<CaptureDevicePtr> audio;
  // "file:" and "pipeline:" choices also count as real here, so they initialize the media library
  // and start device watching.
  const bool realCamera = camera != "simulated";
  const bool realMicrophone = microphone != "simulated" && microphone != "none";
  if (realCamera || realMicrophone) {
    if (Result<void> ready = gst::initialize(); !ready)
      return selectionError(realCamera ? "camera" : "microphone", realCamera ? camera : microphone,
                            ready.error().message);
  }

  if (startsWith(camera, "pipeline:")) {
    // substr(9) strips "pipeline:" (nine characters); substr(5) below strips "file:".
    auto source = gst::makePipelineVideoSource(camera.substr(9));
    if (!source) return selectionError("camera", camera, source.error().message);
    video = {std::make_shared<CaptureDevice>(CaptureDevicePosition::Back, camera, *source)};
  } else if (startsWith(camera, "file:")) {
    auto source = gst::makeFileVideoSource(camera.substr(5));
    if (!source) return selectionError("camera", camera, source.error().message);
    video = {std::make_shared<CaptureDevice>(CaptureDevicePosition::Back, camera, *source)};
  } else if (realCamera) {
    const auto found = gst::discover(MediaType::Video);
    if (camera == "auto") {
      // With no camera found, video stays unset and the simulated cameras remain in use.
      if (!found.empty()) video = realCameras(found);
    } else if (const gst::FoundDevice* f = findDevice(found, camera)) {
      // The camera asked for by name is the one the application starts on.
      video = {std::make_shared<CaptureDevice>(
          CaptureDevicePosition::Back, f->id,
          gst::makeDeviceVideoSource(*f, CaptureDevicePosition::Back))};
    } else {
      std::string known;
      // Builds a comma-separated list of the discovered ids, e.g. "found: cam0, cam1", so the
      // error shows what could have been chosen.
      for (const auto& d : found) known += (known.empty() ? "" : ", ") + d.id;
      return selectionError("camera", camera,
                            "no such camera (" +
                                (known.empty() ? std::string("none found") : "found: " + known) +
                                ")");
    }
  }

  if (microphone == "none") {
    // An engaged optional holding nullptr, distinct from unset, which means simulated.
    audio = CaptureDevicePtr();
  } else if (startsWith(microphone, "pipeline:")) {
    auto source = gst::makePipelineAudioSource(microphone.substr(9));
    if (!source) return selectionError("microphone", microphone, source.error().message);
    audio = std::make_shared<CaptureDevice>(microphone, *source);
  } else if (microphone == "auto" && startsWith(camera, "file:")) {
    // The movie's own sound; a movie without any records silence rather than failing.
    auto source = gst::makeFileAudioSource(camera.substr(5));
    // A missing sound track selects no microphone rather than failing the whole selection.
    audio = source ? std::make_shared<CaptureDevice>(camera, *source) : CaptureDevicePtr();
    if (!source) log("Capture devices: %@ has no sound: %@", camera, source.error().message);
  } else if (realMicrophone) {
    const auto found = gst::discover(MediaType::Audio);
    const gst::FoundDevice* f = microphone == "auto" ? (found.empty() ? nullptr : &found.front())
                                                     : findDevice(found, microphone);
    if (f) {
      audio = std::make_shared<CaptureDevice>(f->id, gst::makeDeviceAudioSource(*f));
    } else if (microphone != "auto") {
      return selectionError("microphone", microphone, "no such microphone");
    }
  }

  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Built here too, so a selection made before any query still has simulated devices to fall back
  // on.
  if (!r.configured) build(r);
  r.selection = selection;
  r.selectedVideo = std::move(video);
  r.selectedMicrophone = std::move(audio);
  if (realCamera || realMicrophone) gst::watchDevices();
  return {};
}

CaptureDeviceSelection CaptureDevice::selection() {
  std::unique_lock<std::mutex> lock;
  return configuredRegistry(lock).selection;
}

std::vector<CaptureDevicePtr> CaptureDevice::allDevices() {
  std::vector<CaptureDevicePtr> all;
  // Real devices are listed only when the media library initializes; otherwise only the simulated
  // ones appear. Discovery runs before the registry lock is taken.
  if (gst::initialize()) {
    all = realCameras(gst::discover(MediaType::Video));
    for (const auto& f : gst::discover(MediaType::Audio))
      all.push_back(std::make_shared<CaptureDevice>(f.id, gst::makeDeviceAudioSource(f)));
  }
  std::unique_lock<std::mutex> lock;
  Registry& r = configuredRegistry(lock);
  std::vector<CaptureDevicePtr> simulated = r.video;
  if (r.microphone) simulated.push_back(r.microphone);
  // Cameras first, then microphones.
  all.insert(std::stable_partition(all.begin(), all.end(),
                                   [](const auto& d) { return d->hasMediaType(MediaType::Video); }),
             simulated.begin(), simulated.end() - (r.microphone ? 1 : 0));
  if (r.microphone) all.push_back(r.microphone);
  return all;
}

CaptureDevice::CaptureDevice(CaptureDevicePosition position, std::string uniqueID,
                             VideoSourcePtr source)
    : type_(MediaType::Video),
      position_(position),
      uniqueID_(std::move(uniqueID)),
      name_(source ? source->traits().name : std::string()),
      video_(std::move(source)) {
  // Every video device starts on the High preset until a session applies another.
  preset_ = kCaptureSessionPresetHigh;
  // Starts from the source's automatic target without torch. Without one, it starts at the longest
  // exposure and lowest ISO.
  if (const auto target = video_ ? video_->autoExposureTarget(false) : std::nullopt) {
    current_ = *target;
  } else if (video_) {
    const ExposureRanges& e = video_->traits().exposure;
    current_.duration = e.maxExposureDuration.seconds();
    current_.iso = e.minISO;
  }
}

CaptureDevice::CaptureDevice(std::string uniqueID, AudioSourcePtr source)
    : type_(MediaType::Audio),
      position_(CaptureDevicePosition::Unspecified),
      uniqueID_(std::move(uniqueID)),
      name_(source ? source->name() : std::string()),
      audio_(std::move(source)) {}

CaptureDevice::~CaptureDevice() = default;

bool CaptureDevice::supportsSessionPreset(const std::string& preset) const {
  // Audio devices have no traits and support no preset.
  if (!traits()) return false;
  // Every camera has a picture of its own: its "High" one unless it names another.
  if (preset == kCaptureSessionPresetInputPriority) return !traits()->presetSizes.empty();
  return traits()->presetSizes.count(preset) > 0;
}

CaptureDeviceFormat CaptureDevice::activeFormat() const {
  CaptureDeviceFormat f;
  if (!traits()) return f;
  const VideoSourceTraits& traits = *this->traits();
  std::lock_guard lock(mutex_);
  auto it = traits.presetSizes.find(preset_);
  // Falls back from the active preset, to High, to the first entry, so an unsupported preset still
  // yields a size. An empty preset map leaves width and height at 0.
  if (it == traits.presetSizes.end()) it = traits.presetSizes.find(kCaptureSessionPresetHigh);
  if (it == traits.presetSizes.end()) it = traits.presetSizes.begin();
  if (it != traits.presetSizes.end()) {
    f.width = it->second.first;
    f.height = it->second.second;
  }
  // A camera's manual ranges are the device's own, so the modes clamp to what it has.
  f.minISO = traits.exposure.minISO;
  f.maxISO = traits.exposure.maxISO;
  f.minExposureDuration = traits.exposure.minExposureDuration;
  f.maxExposureDuration = traits.exposure.maxExposureDuration;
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

Result<void> CaptureDevice::lockForConfiguration() {
  std::lock_guard lock(mutex_);
  // Succeeds unless a test asked it to fail; it does not check whether the lock is already held.
  if (lockFails_)
    return Error{kMediaErrorDomain, kMediaErrorUnknown,
                 "the device is in use by another application"};
  locked_ = true;
  return {};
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
  // Reads locked_ without locking; every caller already holds mutex_.
  if (locked_) return true;
  log("Capture device %@: %@ needs lockForConfiguration", name_, what);
  return false;
}

ExposureMode CaptureDevice::exposureMode() const {
  std::lock_guard lock(mutex_);
  return exposureMode_;
}

bool CaptureDevice::isExposureModeSupported(ExposureMode mode) const {
  if (!traits() || mode == ExposureMode::AutoExpose) return false;
  // AutoExpose is never supported. Custom needs some manual range, and any other mode needs only
  // video traits.
  return mode != ExposureMode::Custom || traits()->exposure.anyManual();
}

void CaptureDevice::logNoManualControlOnce() {
  // exchange returns the previous value, so only the first call in the device's lifetime logs.
  if (toldNoManualControl_.exchange(true)) return;
  log("Capture device %@ has no manual exposure or gain: the modes brighten the picture with the "
      "filters alone",
      name_);
}

bool CaptureDevice::setExposureMode(ExposureMode mode) {
  if (!isExposureModeSupported(mode)) return false;
  std::vector<Pending> flushed;
  {
    std::lock_guard lock(mutex_);
    if (!requireLock("setExposureMode")) return false;
    exposureMode_ = mode;
    // Leaving Custom resets the automatic exposure to jump straight to its target on the next
    // frame, and cancels waiting custom exposures.
    if (mode != ExposureMode::Custom) {
      autoInitialised_ = false;
      flushed.swap(pending_);  // superseded, but their callers still hear back
    }
  }
  // A live source is handed an empty request when automatic exposure resumes.
  if (mode == ExposureMode::ContinuousAutoExposure && video_->isLive()) video_->applyExposure({});
  // Flushed completions get the current clock time on a nanosecond timescale, since no frame
  // carried their values.
  const MediaTime now = MediaTime::makeWithSeconds(clock().now(), 1000000000);
  for (auto& p : flushed) {
    if (p.completion) eventQueue().async([c = std::move(p.completion), now] { c(now); });
  }
  return true;
}

bool CaptureDevice::setExposureModeCustom(const MediaTime& duration, float iso,
                                          ExposureCompletion completion) {
  if (!traits()) return false;
  const ExposureRanges& traits = this->traits()->exposure;
  // A sensor with no manual range refuses every custom exposure, logging this only the first time.
  if (!traits.anyManual()) {
    logNoManualControlOnce();
    return false;
  }
  const double seconds = duration.seconds();
  std::lock_guard lock(mutex_);
  if (!requireLock("setExposureModeCustom")) return false;
  // Non-numeric durations (invalid or infinite) are refused. The negated range test also refuses a
  // NaN ISO, because every comparison with NaN is false.
  if (!duration.isNumeric() || duration < traits.minExposureDuration ||
      duration > traits.maxExposureDuration || !(iso >= traits.minISO && iso <= traits.maxISO)) {
    log("Capture device %@: exposure %@ at ISO %.2f is outside the active format", name_, duration,
        iso);
    return false;
  }
  // A real camera gets the values at once; its frames then show them from about two frames on,
  // as the completion says.
  if (video_->isLive() && !video_->applyExposure(std::pair{seconds, iso})) {
    log("Capture device %@ refused exposure %@ at ISO %.2f", name_, duration, iso);
    return false;
  }
  // Counts every accepted request, whether it applies at once or waits for frames.
  ++customRequests_;
  exposureMode_ = ExposureMode::Custom;
  // With no frames flowing, the values apply immediately and the completion is queued with the
  // clock time.
  if (!streaming_) {
    current_.duration = seconds;
    current_.iso = iso;
    if (completion) {
      const MediaTime now = MediaTime::makeWithSeconds(clock().now(), 1000000000);
      eventQueue().async([c = std::move(completion), now] { c(now); });
    }
    return true;
  }
  // framesLeft 2: the next exposureForNextFrame call counts it down to 1, and the one after
  // applies it and reports that frame's time.
  pending_.push_back({seconds, iso, 2, std::move(completion)});
  return true;
}

float CaptureDevice::iso() const {
  std::lock_guard lock(mutex_);
  return current_.iso;
}

MediaTime CaptureDevice::exposureDuration() const {
  std::lock_guard lock(mutex_);
  // current_ keeps seconds as a double; this returns them on a microsecond timescale, e.g. 0.0333
  // s becomes 33300/1000000.
  return MediaTime::makeWithSeconds(current_.duration, 1000000);
}

bool CaptureDevice::isAdjustingExposure() const {
  std::lock_guard lock(mutex_);
  return !pending_.empty();
}

bool CaptureDevice::isFocusPointOfInterestSupported() const {
  return traits() && traits()->focusPoint;
}

bool CaptureDevice::setFocusPointOfInterest(Point point) {
  if (!isFocusPointOfInterestSupported()) return false;
  std::lock_guard lock(mutex_);
  if (!requireLock("setFocusPointOfInterest")) return false;
  // Each coordinate is clamped into [0,1], e.g. (1.4, -0.2) becomes (1, 0). It is stored only if
  // the source accepts it.
  const Point clamped{std::clamp(point.x, 0.0, 1.0), std::clamp(point.y, 0.0, 1.0)};
  if (!video_->applyFocusPoint(clamped)) return false;
  focusPoint_ = clamped;
  return true;
}

Point CaptureDevice::focusPointOfInterest() const {
  std::lock_guard lock(mutex_);
  return focusPoint_;
}

FocusMode CaptureDevice::focusMode() const {
  // Video devices always report continuous autofocus; audio devices report Locked.
  return video_ ? FocusMode::ContinuousAutoFocus : FocusMode::Locked;
}

bool CaptureDevice::hasTorch() const {
  return traits() && traits()->torch;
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
  // The stored mode changes only when the source accepts the torch change.
  if (!video_->applyTorch(mode == TorchMode::On)) return false;
  torch_ = mode;
  return true;
}

SensorExposure CaptureDevice::exposureForNextFrame(const MediaTime& frameTime) {
  std::vector<ExposureCompletion> done;
  SensorExposure exposure;
  {
    std::lock_guard lock(mutex_);
    // Counts every pending request down by one per frame and applies those that reach zero in
    // queue order, so with two due on the same frame the later one's values win.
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
    // Custom and other non-continuous modes get no target, leaving current_ as the custom or last
    // values.
    const auto target = exposureMode_ == ExposureMode::ContinuousAutoExposure && video_
                            ? video_->autoExposureTarget(current_.torch)
                            : std::nullopt;
    if (target) {
      if (!autoInitialised_) {
        current_ = *target;
        autoInitialised_ = true;
      } else {
        // Settle smoothly, as a phone's exposure does, in the log domain.
        auto step = [](double from, double to) {
          // Moves 30% of the way in log space each frame. For example, 1/100 s toward 1/25 s: the
          // log ratio ln 4 ≈ 1.386, times 0.3 is 0.416, and exp of that is 1.516, giving about
          // 0.0152 s.
          return std::exp(std::log(from) + 0.3 * (std::log(to) - std::log(from)));
        };
        // The floors of 1e-6 s and ISO 1 keep log() away from zero.
        current_.duration = step(std::max(1e-6, current_.duration), target->duration);
        current_.iso = float(step(std::max(1.0f, current_.iso), target->iso));
      }
    }
    exposure = current_;
    exposure.focus = focusPoint_;
  }
  // Completions are queued after the lock is released and carry this frame's time.
  for (auto& c : done) eventQueue().async([c = std::move(c), frameTime] { c(frameTime); });
  return exposure;
}

SensorUp CaptureDevice::sensorUp() const {
  // Depends on the device orientation at the moment of the call, so the result can change between
  // frames.
  return sensorUpFor(position_, Device::orientation());
}

// Unlike exposureForNextFrame, this neither advances the automatic exposure nor consumes pending
// requests.
SensorExposure CaptureDevice::currentExposure() const {
  std::lock_guard lock(mutex_);
  SensorExposure e = current_;
  e.torch = torch_ == TorchMode::On;
  e.focus = focusPoint_;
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

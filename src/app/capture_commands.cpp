#include "app/capture_commands.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_delegate.h"
#include "camera/camera_controller.h"
#include "camera/noise_reduction_setting.h"
#include "media/hk_file_utility.h"
#include "media/media_path_order.h"
#include "night/night_mode.h"
#include "pipeline/vizel_view.h"
#include "platform/av/capture/capture_device.h"
#include "platform/av/capture/capture_session.h"
#include "platform/base/device.h"
#include "platform/base/escape.h"
#include "platform/base/log_debug.h"
#include "platform/base/paths.h"
#include "platform/base/run_loop.h"
#include "platform/base/stop_signals.h"
#include "platform/base/user_defaults.h"
#include "platform/photos/photo_library.h"
#include "writer/vizel_movie_writer.h"

namespace umbrix {

namespace {

constexpr double kDefaultVideoSeconds = 5;
// How long a real camera runs before a capture, so that its own automatic exposure has settled.
// The simulated sensor meters its first frame exactly, and a mode's exposure is in force once
// the camera has confirmed it: it needs no more than that.
constexpr double kLiveCameraWarmUpSeconds = 1.0;
// A photo is a frame of its own and needs only the camera working; a recording starts once a few
// frames have gone through, so that its first ones come at the camera's pace rather than
// straight after the simulated room was built.
constexpr int kPhotoWarmUpFrames = 1;
constexpr int kVideoWarmUpFrames = 3;
// The longest wait for a capture to be saved and mirrored.
constexpr double kSaveTimeoutSeconds = 120;

// The application's folders for this run: its home (media library and user defaults) and the
// photo library.
// False (with the reason on stderr) when there is no home to use.
bool chooseFolders(const CommandLine& options) {
  platform::Device::configure(profileToRun(options, std::nullopt));
  if (options.windowSize) platform::Device::setWindowSize(*options.windowSize);
  const platform::Result<std::string> home = platform::Paths::resolveHome(options.home);
  if (!home) {
    std::fprintf(stderr, "umbrix: %s\n", home.error().message.c_str());
    return false;
  }
  platform::Paths::setHome(*home);
  platform::UserDefaults::resetStandard();
  return true;
}

void setUpPhotoLibrary(const CommandLine& options) {
  // None chosen: photos in the Pictures folder, videos in the Videos folder.
  platform::PhotoLibrary::setSharedRoot(options.photoLibrary.value_or(""));
  if (options.photoAccess)
    platform::PhotoLibrary::sharedPhotoLibrary().setAccessPrompt(
        platform::PhotoLibrary::fixedAccessAnswer(*options.photoAccess == "allow"));
}

CameraMode modeNamed(const std::optional<std::string>& mode) {
  if (mode == "HIGH") return CameraMode::High;
  if (mode == "MAX") return CameraMode::Max;
  return CameraMode::Norm;
}

// Serves the main thread (where the capture flows finish) for `seconds` of real time, or until
// SIGINT or SIGTERM asks to stop.
void runFor(double seconds) {
  platform::RunLoop::main().runUntil([] { return platform::stopSignal() != 0; }, seconds);
}

// Files what earlier runs left unfinished (the application's launch does it) and waits until
// it is mirrored; tells on standard error what became of each.
void launchAndRecover() {
  AppDelegate& delegate = AppDelegate::shared();
  delegate.didFinishLaunching();
  platform::RunLoop::main().runUntil([&] { return !delegate.isRecoveringRecordings(); },
                                     kSaveTimeoutSeconds);
  for (const auto& recovered : delegate.recoveredRecordings()) {
    if (!recovered.fileName.empty()) {
      std::fprintf(stderr, "umbrix: filed the interrupted recording %s as %s\n",
                   recovered.movie.c_str(), recovered.fileName.c_str());
    } else if (!recovered.movedTo.empty()) {
      std::fprintf(stderr, "umbrix: the interrupted recording %s cannot be played; moved to %s\n",
                   recovered.movie.c_str(), recovered.movedTo.c_str());
    } else {
      std::fprintf(stderr, "umbrix: the interrupted recording %s was not filed: %s\n",
                   recovered.movie.c_str(), recovered.error.value_or("unknown error").c_str());
    }
  }
}

int report(const std::optional<CameraController::CaptureResult>& result) {
  if (!result) {
    std::fprintf(stderr, "umbrix: the capture did not finish in time\n");
    return 1;
  }
  if (result->fileName.empty()) {
    std::fprintf(stderr, "umbrix: nothing was filed: %s\n",
                 result->error.value_or("unknown error").c_str());
    return 1;
  }
  std::printf("%s\n", result->fileName.c_str());
  std::fflush(stdout);
  if (result->error)
    std::fprintf(stderr, "umbrix: saved, but not copied into the photo library: %s\n",
                 result->error->c_str());
  return 0;
}

// Where a recording's frames went, counted at each stage from the sensor to the writer; the
// difference of two counts tells what happened in between.
struct FrameCounts {
  int made = 0, missed = 0, withoutBuffer = 0, queueDropped = 0, cameraDropped = 0, processed = 0;

  static FrameCounts of(const VizelVideoCamera& camera) {
    FrameCounts c;
    if (const auto& session = camera.captureSession()) {
      c.made = session->deliveredVideoFrameCount();
      c.missed = session->missedVideoFrameCount();
      c.withoutBuffer = session->videoFramesWithoutBuffer();
    }
    if (const auto& output = camera.videoOutput()) c.queueDropped = output->droppedSampleCount();
    c.cameraDropped = camera.droppedFrameCount();
    c.processed = camera.processedFrameCount();
    return c;
  }
  FrameCounts since(const FrameCounts& start) const {
    return {made - start.made,
            missed - start.missed,
            withoutBuffer - start.withoutBuffer,
            queueDropped - start.queueDropped,
            cameraDropped - start.cameraDropped,
            processed - start.processed};
  }
};

void logFrameCounts(const FrameCounts& c, const VizelMovieWriter* writer) {
  platform::debug(
      "Recording frames: the sensor made %d (missed %d running late, %d without a free buffer); "
      "the camera's queue dropped %d; the camera dropped %d while others were in processing and "
      "processed %d; the writer dropped %d",
      c.made, c.missed, c.withoutBuffer, c.queueDropped, c.cameraDropped, c.processed,
      writer ? writer->droppedVideoFrames() : 0);
}

const char* positionName(platform::CaptureDevicePosition position) {
  switch (position) {
    case platform::CaptureDevicePosition::Back:
      return "back";
    case platform::CaptureDevicePosition::Front:
      return "front";
    default:
      return "-";
  }
}

}  // namespace

platform::Result<void> setUpCaptureDevices(const CommandLine& options) {
  platform::SimulatedCameraSettings settings;
  settings.seed = options.seed;
  settings.sceneLight = options.sceneLight.value_or(1.0);
  settings.simulation = options.simulation;
  settings.pacing = platform::FramePacing::RealTime;
  platform::SimulatedCamera::configure(settings);
  const auto selected = platform::CaptureDevice::selectDevices(
      {options.camera.value_or("auto"), options.microphone.value_or("auto")});
  if (!selected) return selected.error();
  return {};
}

int runDevicesCommand(const CommandLine& options) {
  platform::SimulatedCameraSettings settings;
  settings.seed = options.seed;
  platform::SimulatedCamera::configure(settings);
  // One line a device: kind, id, position, name, formats, and for cameras what can be set by
  // hand.
  for (const auto& device : platform::CaptureDevice::allDevices()) {
    const bool camera = device->hasMediaType(platform::MediaType::Video);
    std::printf("%s\t%s\t%s\t%s", camera ? "camera" : "microphone", device->uniqueID().c_str(),
                positionName(device->position()), device->localizedName().c_str());
    if (!camera) {
      std::printf("\n");
      continue;
    }
    const auto& traits = device->videoSource()->traits();
    std::string formats;
    for (const auto& f : traits.formats) formats += (formats.empty() ? "" : ", ") + f;
    const auto& e = traits.exposure;
    char exposure[96] = "exposure auto only", gain[64] = "gain auto only";
    if (e.manualExposure)
      std::snprintf(exposure, sizeof exposure, "exposure %.6g-%.6g s",
                    e.minExposureDuration.seconds(), e.maxExposureDuration.seconds());
    if (e.manualGain) std::snprintf(gain, sizeof gain, "gain/ISO %g-%g", e.minISO, e.maxISO);
    std::printf("\t%s\t%s\t%s\ttorch %s\n", formats.empty() ? "-" : formats.c_str(), exposure, gain,
                traits.torch ? "yes" : "no");
  }
  std::fflush(stdout);
  return 0;
}

int runCaptureCommand(const CommandLine& options) {
  const bool video = options.command.size() == 2 && options.command[1] == "video";
  platform::RunLoop::main().adoptCurrentThread();
  // A recording cut short by a signal is finished and filed like one that ran its time.
  platform::catchStopSignals();
  if (!chooseFolders(options)) return 1;
  setUpPhotoLibrary(options);
  if (const auto devices = setUpCaptureDevices(options); !devices) {
    std::fprintf(stderr, "umbrix: %s\n", devices.error().message.c_str());
    return 1;
  }
  launchAndRecover();
  if (options.noiseReduction) setNoiseReductionForThisRun(options.noiseReduction);

  const platform::Size screen = platform::Device::mainScreenSize();
  auto view = std::make_shared<VizelView>(platform::Rect::make(0, 0, screen.width, screen.height));
  auto controller = CameraController::sharedController();
  controller->initializeCamera(view);
  const auto camera = controller->videoCamera();
  if (!camera) {
    std::fprintf(stderr, "umbrix: no camera\n");
    return 1;
  }
  // Nobody sees the live picture here: the chain's frames go only into the photo or the movie,
  // and the view keeps just the size they are made at.
  if (const auto& chain = controller->umbrixCameraFilterGroup()) chain->removeTarget(view);
  std::optional<std::string> lost;
  std::optional<CameraController::CaptureResult> result;
  controller->setDeviceLostHandler(
      [&](const std::string& why, const std::optional<CameraController::CaptureResult>& recording) {
        lost = why;
        if (recording) result = recording;
      });
  controller->setUmbrixMode(modeNamed(options.mode));
  if (options.night) {
    night::NightSettings settings;
    settings.frames = options.nightFrames;
    camera->photoOutput()->setStillComposer(std::make_shared<night::NightComposer>(settings));
  }
  // Let the camera deliver its first frames with the chosen mode's exposure in force.
  platform::RunLoop::main().runUntil(
      [&] {
        return (camera->processedFrameCount() >=
                    (video ? kVideoWarmUpFrames : kPhotoWarmUpFrames) &&
                !camera->busy()) ||
               lost || platform::stopSignal();
      },
      30);
  const auto device = camera->inputCamera();
  if (device && device->videoSource() && device->videoSource()->isLive())
    runFor(kLiveCameraWarmUpSeconds);
  if (const int signal = platform::stopSignal()) {
    camera->stopCameraCapture();
    std::fprintf(stderr, "umbrix: stopped by signal %d before the capture began\n", signal);
    return 1;
  }
  if (camera->processedFrameCount() == 0) {
    std::fprintf(stderr, "umbrix: no picture came from the camera %s%s%s\n",
                 device ? device->localizedName().c_str() : "", lost ? ": " : "",
                 lost ? lost->c_str() : "");
    camera->stopCameraCapture();
    return 1;
  }

  // A camera that ended during the warm-up has nothing more to give: no capture is begun.
  if (lost) {
    std::fprintf(stderr, "umbrix: nothing was captured: %s before the capture began\n",
                 lost->c_str());
    camera->stopCameraCapture();
    controller->setDeviceLostHandler(nullptr);
    return 1;
  }

  auto done = [&result](const CameraController::CaptureResult& r) { result = r; };
  if (video) {
    const FrameCounts before = FrameCounts::of(*camera);
    // A recording that cannot start says why through the starting call's completion.
    std::optional<std::string> notStarted;
    controller->recordVideo(nullptr, [&](const CameraController::CaptureResult& r) {
      if (r.error) notStarted = r.error;
    });
    // The starting call's completion comes through the main queue.
    platform::RunLoop::main().drain();
    if (notStarted || !controller->isRecording()) {
      camera->stopCameraCapture();
      controller->setDeviceLostHandler(nullptr);
      std::fprintf(stderr, "umbrix: nothing was recorded: %s\n",
                   notStarted.value_or("the recording did not start").c_str());
      return 1;
    }
    // A camera that stops meanwhile ends the recording early and files it; so does a stop
    // signal.
    platform::RunLoop::main().runUntil(
        [&] { return result.has_value() || platform::stopSignal() != 0; },
        options.seconds.value_or(kDefaultVideoSeconds));
    if (lost) std::fprintf(stderr, "umbrix: %s\n", lost->c_str());
    // Only a recording that still runs is stopped: the same call would start a new one.
    if (!result && controller->isRecording()) controller->recordVideo(nullptr, done);
    logFrameCounts(FrameCounts::of(*camera).since(before), controller->movieWriter().get());
  } else {
    controller->captureImage(nullptr, done);
  }
  platform::RunLoop::main().runUntil([&] { return result.has_value(); }, kSaveTimeoutSeconds);
  camera->stopCameraCapture();
  controller->setDeviceLostHandler(nullptr);
  return report(result);
}

int runLibraryCommand(const CommandLine& options) {
  platform::RunLoop::main().adoptCurrentThread();
  if (!chooseFolders(options)) return 1;
  setUpPhotoLibrary(options);
  launchAndRecover();
  const auto listed = HKFileUtility::readLocalLibraryAssets();
  if (!listed) {
    std::fprintf(stderr, "umbrix: %s\n", listed.error().message.c_str());
    return 1;
  }
  AppDelegate& delegate = AppDelegate::shared();
  delegate.setAllAssetPathsCache(sortedNewestFirst(*listed));
  const std::vector<std::string> paths = delegate.allAssetPathsCache();
  if (paths.empty()) {
    std::fprintf(stderr, "umbrix: the media library (%s) is empty\n",
                 HKFileUtility::getLocalLibraryPath().c_str());
    return 0;
  }
  for (const std::string& path : paths) {
    const std::string name = path.substr(path.find_last_of('/') + 1);
    const char* kind = HKFileUtility::getTypeWithPath(path) == MediaType::Video ? "video" : "photo";
    const auto identifier = platform::UserDefaults::standard().stringForKey(name);
    // One line per item whatever the names hold: a newline in a name would make two.
    std::printf("%s\t%s\t%s\n", platform::escapeControlCharacters(name).c_str(), kind,
                identifier ? platform::escapeControlCharacters(*identifier).c_str() : "-");
  }
  return 0;
}

}  // namespace umbrix

// Photo capture and video recording of the camera controller.
//
// Threads: captureImage, recordVideo and duration run on the main thread. A photo's image
// arrives on the still-image queue, where the photo is saved; the preview and the photo-library
// mirror go on from the main thread. A movie is saved on the main thread once the writer reports
// the file complete; photo-library answers come on the library's queue and their visible work
// (alerts) is moved back to the main thread.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <utility>

#include "camera/camera_controller.h"
#include "camera/capture_mirror.h"
#include "camera/recording_recovery.h"
#include "media/hk_file_utility.h"
#include "media/photo_controller.h"
#include "platform/av/capture/capture_session.h"
#include "platform/av/reading/movie_asset.h"
#include "platform/base/clock.h"
#include "platform/base/device.h"
#include "platform/base/dispatch.h"
#include "platform/base/log.h"
#include "platform/base/user_defaults.h"
#include "platform/image/image_codec.h"
#include "platform/photos/photo_library.h"
#include "writer/vizel_movie_writer.h"

namespace umbrix {

namespace {

// Where the movie of a recording whose writer failed is kept: beside the media library, never
// in it, so the gallery does not show it as a capture.
constexpr const char* kRecoveredFolder = "Recovered";
constexpr const char* kErrorTitle = "Error";
constexpr const char* kAccessDeniedTitle = "Photo access denied";
// The second sentence points to the settings row that changes the answer later.
constexpr const char* kAccessDeniedMessage =
    "Cannot save photo/video on your device. You can allow it with \"Save to Pictures\" in the "
    "settings.";
// Older tablets record at a reduced size.
constexpr const char* kReducedSizeMachine = "iPad3";
constexpr double kReducedSizeDivisor = 1.67;

void onMain(platform::Task work) {
  platform::DispatchQueue::main().async(std::move(work));
}

// Shown by the screen that drives the camera; with no screen (the command line) or once it is
// gone, written to the log instead. Main thread.
void presentAlert(const std::weak_ptr<CameraAlertPresenter>& alerts, const std::string& title,
                  const std::string& message) {
  if (auto presenter = alerts.lock()) {
    presenter->presentAlert(title, message);
    return;
  }
  platform::log("Alert \"%@\": %@", title, message);
}

// Moves the movie of a failed recording out of the way of the next recording, cut back to its
// complete fragments, into the recovery folder beside the media library. Where that cannot be (no
// room for a folder on a full disk) it stays as a temporary movie, which the next launch
// recovers. A movie that holds nothing but its header goes. Returns the sentence that tells the
// user what was kept and where; nothing when there is no movie.
std::optional<std::string> setAsideFailedMovie(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  recording::MovieRemains remains = recording::MovieRemains::Unknown;
  if (const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW); fd >= 0) {
    std::uint64_t cutOff = 0;
    remains = recording::cutBackToCompleteFragments(fd, cutOff);
    ::close(fd);
  }
  if (remains == recording::MovieRemains::NothingRecorded) {
    if (fs::remove(path, ec))
      return std::string("None of it was written whole, so nothing was kept");
    platform::log("The empty movie of a failed recording cannot be removed: %@", ec.message());
  }
  const std::string what = remains == recording::MovieRemains::Playable
                               ? "What was recorded is kept in "
                               : "Nothing that was recorded can be played; the file is kept in ";
  const fs::path folder = fs::path(path).parent_path();
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%.6f",
                std::chrono::duration_cast<std::chrono::microseconds>(now).count() / 1e6);
  auto moveInto = [&](const fs::path& where,
                      const std::string& prefix) -> std::optional<std::string> {
    for (int n = 1; n < 100; ++n) {
      // Appended piece by piece: GCC 12 at -O3 warns of an overlapping copy in "-" + text.
      std::string name = prefix;
      name += stamp;
      if (n > 1) {
        name += '-';
        name += std::to_string(n);
      }
      name += ".m4v";
      const fs::path target = where / name;
      if (fs::exists(target, ec)) continue;
      fs::rename(path, target, ec);
      if (!ec) return target.string();
      return std::nullopt;
    }
    return std::nullopt;
  };
  const fs::path recovered = folder / kRecoveredFolder;
  fs::create_directories(recovered, ec);
  if (auto kept = moveInto(recovered, "Movie-failed-")) return what + *kept;
  // Under its temporary name the next launch's recovery finds it (under any other name
  // nothing would ever look at it again).
  platform::log(
      "The movie of a failed recording cannot be moved into %@; it stays at %@ for "
      "the next launch to recover",
      recovered.string(), path);
  return what + path;
}

// How far the device is turned from the way the picture is turned for, the interface
// orientation the camera outputs for (1..4; the device orientation that goes with each has the
// same number): 0..3 quarters, counted as landscape left is one. The picture already stands as
// the interface does, so only the difference is recorded. A device lying flat counts as upright,
// as the camera's sensor takes it.
int quartersFromInterface(platform::DeviceOrientation device, std::int64_t interfaceOrientation) {
  auto quarters = [](std::int64_t orientation) {
    switch (orientation) {
      case 3:  // device landscape left; interface landscape right
        return 1;
      case 2:
        return 2;
      case 4:
        return 3;
      default:
        return 0;
    }
  };
  return (quarters(static_cast<std::int64_t>(device)) - quarters(interfaceOrientation) + 4) % 4;
}

platform::ImageOrientation photoOrientation(platform::DeviceOrientation device,
                                            std::int64_t interfaceOrientation) {
  static const platform::ImageOrientation byQuarters[] = {
      platform::ImageOrientation::Up, platform::ImageOrientation::Left,
      platform::ImageOrientation::Down, platform::ImageOrientation::Right};
  return byQuarters[quartersFromInterface(device, interfaceOrientation)];
}

double movieAngle(platform::DeviceOrientation device, std::int64_t interfaceOrientation) {
  static const double byQuarters[] = {0, -M_PI / 2, M_PI, M_PI / 2};
  return byQuarters[quartersFromInterface(device, interfaceOrientation)];
}

std::string twoDigits(long long value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2lld", value);
  return text;
}

void finishWith(const CameraController::CaptureCompletion& completion,
                CameraController::CaptureResult result) {
  if (completion) onMain([completion, result = std::move(result)] { completion(result); });
}

}  // namespace

// ---- Photo

void CameraController::captureImage(const std::shared_ptr<CapturePreview>& preview,
                                    CaptureCompletion completion) {
  const auto camera = videoCamera_;
  if (!camera || !umbrixCameraFilterGroup_) {
    platform::log("No camera to take a photo with");
    finishWith(completion, {{}, std::string("no camera")});
    return;
  }
  const double now = platform::clock().now();
  if (photoInFlight_ && now - photoStartedAt_ < kPhotoTurnTimeout) {
    queuedPhotos_.push_back({preview, std::move(completion)});
    return;
  }
  photoInFlight_ = true;
  photoStartedAt_ = now;
  std::weak_ptr<CameraController> weakSelf = weak_from_this();
  const platform::ImageOrientation orientation =
      photoOrientation(platform::Device::orientation(), camera->outputImageOrientation());
  auto photoController = std::make_shared<PhotoController>();
  std::weak_ptr<CapturePreview> weakPreview = preview;
  // The delivery holds the camera weakly and lets go of it before anyone hears of the result:
  // a camera replaced meanwhile is then never destroyed on this queue after its owner is gone.
  std::weak_ptr<VizelStillCamera> weakCamera = camera;
  // The chain's pixels are encoded once, by the library at its own quality.
  camera->capturePhotoAsImageProcessedUpToFilter(
      umbrixCameraFilterGroup_, orientation,
      [weakSelf, weakCamera, photoController, weakPreview, completion](
          const platform::ImagePtr& image, const std::optional<platform::CaptureError>& error) {
        // Still-image queue. The camera is free for the next photo once this delivery is over:
        // after it, on the same queue, the next photo is let in.
        platform::CaptureStillImageOutput::deliveryQueue().async([weakSelf] {
          onMain([weakSelf] {
            if (auto self = weakSelf.lock()) self->photoCaptureEnded();
          });
        });
        auto camera = weakCamera.lock();
        if (error || !image) {
          // Nothing to save: the camera goes on and the failure is only logged.
          const std::string reason = error ? error->description() : "no image data";
          platform::log("Photo capture failed: %@", reason);
          if (camera) camera->resumeCameraCapture();
          camera.reset();
          finishWith(completion, {{}, reason});
          return;
        }
        if (camera) camera->pauseCameraCapture();
        photoController->saveLocalRepositoryImage(
            image, [&](const std::string& fileName, const std::optional<std::string>& saveError) {
              if (camera) camera->resumeCameraCapture();
              camera.reset();
              if (saveError) {
                // The name handed with an error is only the one intended: nothing was filed.
                platform::log("Photo not saved: %@", *saveError);
                finishWith(completion, {{}, saveError});
                return;
              }
              onMain([weakPreview, image] {
                if (auto view = weakPreview.lock()) view->setImage(image);
              });
              // The copy is the saved file itself; a refused or failed change leaves no record
              // and shows nothing.
              captures::mirrorPhoto(
                  fileName, [fileName, completion](const std::optional<std::string>& reason) {
                    finishWith(completion, {fileName, reason});
                  });
            });
      });
}

// ---- Video

void CameraController::photoCaptureEnded() {
  photoInFlight_ = false;
  if (queuedPhotos_.empty()) return;
  QueuedPhoto next = std::move(queuedPhotos_.front());
  queuedPhotos_.pop_front();
  captureImage(next.preview.lock(), std::move(next.completion));
}

struct CameraController::StoppedRecording {
  std::shared_ptr<VizelMovieWriter> writer;
  std::string moviePath;
  // Held until the movie is filed: another process then never takes it for a left-over one.
  std::shared_ptr<platform::LockedFile> movie;
  std::weak_ptr<CapturePreview> preview;
  CaptureCompletion completion;
  // Signalled by the writer once the movie file is complete.
  std::shared_ptr<platform::Semaphore> fileComplete = std::make_shared<platform::Semaphore>();
  bool saved = false;  // main thread
  // Stopped because the camera went away; a user's own stop keeps even a recording without a
  // picture (its sound over a black picture).
  bool cameraLost = false;
};

void CameraController::recordVideo(const std::shared_ptr<CapturePreview>& preview,
                                   CaptureCompletion completion) {
  const auto camera = videoCamera_;
  if (!camera || !umbrixCameraFilterGroup_ || !renderView_) {
    platform::log("No camera to record with");
    finishWith(completion, {{}, std::string("no camera")});
    return;
  }

  if (!isRecording_) {
    // A stopped recording still being finished is saved first: one stopped recording at a time
    // waits for its writer.
    if (auto stopped = stoppedRecording_) {
      stopped->fileComplete->wait();
      finishStoppedRecording(stopped);
    }
    auto movie = recording::createTemporaryMovie();
    if (!movie) {
      const std::string& error = movie.error().message;
      platform::log("Cannot record: %@", error);
      presentAlert(alertPresenter_, kErrorTitle, error);
      finishWith(completion, {{}, error});
      return;
    }
    isRecording_ = true;
    moviePath_ = (*movie)->path();
    temporaryMovie_ = std::move(movie).value();

    platform::Size size = renderView_->sizeInPixels();
    if (platform::Device::machineIdentifier().rfind(kReducedSizeMachine, 0) == 0) {
      size.width /= kReducedSizeDivisor;
      size.height /= kReducedSizeDivisor;
    }
    movieWriter_ = std::make_shared<VizelMovieWriter>("file://" + moviePath_, size);
    umbrixCameraFilterGroup_->addTarget(movieWriter_);
    camera->setAudioEncodingTarget(movieWriter_);
    movieWriter_->startRecordingInOrientation(platform::AffineTransform::makeRotation(
        movieAngle(platform::Device::orientation(), camera->outputImageOrientation())));
    finishWith(completion, {});
    return;
  }

  isRecording_ = false;
  auto stopped = std::make_shared<StoppedRecording>();
  stopped->writer = movieWriter_;
  stopped->moviePath = moviePath_;
  stopped->movie = std::move(temporaryMovie_);
  stopped->preview = preview;
  stopped->completion = std::move(completion);
  stopped->cameraLost = stoppingForLostCamera_;
  stoppedRecording_ = stopped;
  // The movie is only copied, shown and mirrored once the writer has completed the file; the
  // camera stays paused until then.
  std::weak_ptr<CameraController> weakSelf = weak_from_this();
  std::weak_ptr<StoppedRecording> weakStopped = stopped;
  auto fileComplete = stopped->fileComplete;
  movieWriter_->finishRecordingWithCompletionHandler([weakSelf, weakStopped, fileComplete] {
    fileComplete->signal();
    onMain([weakSelf, weakStopped] {
      auto self = weakSelf.lock();
      auto stopped = weakStopped.lock();
      if (self && stopped) self->finishStoppedRecording(stopped);
    });
  });
  umbrixCameraFilterGroup_->removeTarget(movieWriter_);
  camera->pauseCameraCapture();
  // The camera keeps the writer as its audio encoding target (the microphone stays attached);
  // a writer that is not recording ignores the sound.
}

void CameraController::finishStoppedRecording(const std::shared_ptr<StoppedRecording>& stopped) {
  // Main thread. Runs once per recording: from the writer's completion, or from a new
  // recording that needs moviePath first.
  if (stopped->saved) return;
  stopped->saved = true;
  if (stoppedRecording_ == stopped) stoppedRecording_.reset();
  const auto camera = videoCamera_;
  const std::string path = stopped->moviePath;

  if (const auto failure = stopped->writer ? stopped->writer->failure() : std::nullopt) {
    // A truncated movie is no capture: it is neither filed nor mirrored. Its complete
    // fragments still play, so it is kept, out of the library.
    std::string reason = "The video could not be recorded: " + failure->message;
    if (const auto kept = setAsideFailedMovie(path)) reason += ". " + *kept;
    platform::log("Recording failed: %@", reason);
    if (camera) camera->resumeCameraCapture();
    presentAlert(alertPresenter_, kErrorTitle, reason);
    finishWith(stopped->completion, {{}, reason});
    return;
  }

  if (stopped->cameraLost && stopped->writer && !stopped->writer->previousFrameTime().isNumeric()) {
    // The camera stopped before one picture reached the movie: sound alone, or nothing, is no
    // video to file.
    const std::string reason = "The video could not be recorded: no picture came from the camera";
    platform::log("Recording failed: %@; nothing was kept", reason);
    if (stopped->movie)
      if (auto removed = stopped->movie->remove(); !removed)
        platform::log("Temporary movie not removed: %@", removed.error().message);
    stopped->movie.reset();
    if (camera) camera->resumeCameraCapture();
    presentAlert(alertPresenter_, kErrorTitle, reason);
    finishWith(stopped->completion, {{}, reason});
    return;
  }

  if (auto movie = platform::MovieAsset::open(path)) {
    const double seconds = (*movie)->duration().seconds();
    const platform::MediaTime at =
        platform::MediaTime::makeWithSeconds(std::isfinite(seconds) ? seconds : 0, 600);
    if (auto image = (*movie)->copyImageAtTime(at)) {
      if (auto view = stopped->preview.lock()) view->setImage(*image);
      if (camera) camera->resumeCameraCapture();
    }
  }

  PhotoController photoController;
  const CaptureCompletion completion = stopped->completion;
  photoController.saveLocalRepositoryVideoAtPath(
      path, [&](const std::string& fileName, const std::optional<std::string>& error) {
        if (camera) camera->resumeCameraCapture();
        if (error) {
          // The movie stays where it is, and the next launch tries to file it again: the user
          // is told so, and where it is.
          stopped->movie.reset();
          const std::string reason =
              *error + ". The recording is kept in " + path + ", and the next launch files it";
          presentAlert(alertPresenter_, kErrorTitle, reason);
          finishWith(completion, {{}, reason});  // nothing filed under the intended name
          return;
        }
        // Filed: the temporary movie has served, whatever the photo library answers.
        if (stopped->movie)
          if (auto removed = stopped->movie->remove(); !removed)
            platform::log("Temporary movie not removed: %@", removed.error().message);
        stopped->movie.reset();
        mirrorVideo(fileName, completion, alertPresenter_);
      });
}

void CameraController::mirrorVideo(const std::string& fileName, const CaptureCompletion& completion,
                                   const std::weak_ptr<CameraAlertPresenter>& alerts) {
  // The asset is made from the media library's copy: the temporary movie is gone by now.
  const std::string source = HKFileUtility::getLocalLibraryPath() + "/" + fileName;
  auto& library = platform::PhotoLibrary::sharedPhotoLibrary();

  auto change = [source, fileName, completion, alerts] {
    auto identifier = std::make_shared<std::string>();
    platform::PhotoLibrary::sharedPhotoLibrary().performChanges(
        [source, fileName, identifier] {
          auto request =
              platform::AssetChangeRequest::creationRequestForAssetFromVideoAtFileURL(source);
          if (!request) return;
          if (const auto taken = captures::captureTimeOf(fileName))
            request->setCreationDate(*taken);
          *identifier = request->placeholderForCreatedAsset()->localIdentifier();
        },
        [fileName, identifier, completion, alerts](platform::Result<void> changed) {
          // The record is only written for an asset that exists.
          const bool copied = changed && !identifier->empty();
          if (copied) platform::UserDefaults::standard().setString(fileName, *identifier);
          captures::settleCopy(fileName, copied);
          onMain([fileName, changed, completion, alerts] {
            std::optional<std::string> reason;
            if (!changed) {
              reason = changed.error().message;
              presentAlert(alerts, kErrorTitle, *reason);
            }
            if (completion) completion({fileName, reason});
          });
        });
  };

  switch (library.authorizationStatus()) {
    case platform::PhotoAuthorizationStatus::NotDetermined:
      library.requestAuthorization(
          [fileName, completion, change, alerts](platform::PhotoAuthorizationStatus status) {
            if (status == platform::PhotoAuthorizationStatus::Authorized) {
              change();
              return;
            }
            captures::settleCopy(fileName, false);
            if (status == platform::PhotoAuthorizationStatus::NotDetermined) {
              // The question was put away unanswered: no copy this time, and no alert.
              finishWith(completion, {fileName, std::string("the photo library was not answered")});
              return;
            }
            onMain([fileName, completion, alerts] {
              presentAlert(alerts, kAccessDeniedTitle, kAccessDeniedMessage);
              if (completion) completion({fileName, std::string(kAccessDeniedMessage)});
            });
          });
      break;
    case platform::PhotoAuthorizationStatus::Authorized:
      change();
      break;
    default: {
      // Restricted or denied: silent. A library that cannot be used now (locked by another
      // program, say) says why.
      captures::settleCopy(fileName, false);
      const auto unavailable = library.unavailableReason();
      finishWith(completion,
                 {fileName, unavailable ? unavailable->message
                                        : std::string("photo library access is denied")});
      break;
    }
  }
}

// ---- Recording time

std::string CameraController::duration() const {
  return formatDuration(movieWriter_ ? movieWriter_->duration().seconds() : 0);
}

std::string CameraController::formatDuration(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  const long long total = static_cast<long long>(seconds) + 1;
  const long long hours = total / 3600;
  const long long minutes = total / 60 - 60 * hours;
  const long long secs = total - 60 * minutes - 3600 * hours;
  char text[96];
  std::snprintf(text, sizeof text, "%s:%s:%s", twoDigits(hours).c_str(), twoDigits(minutes).c_str(),
                twoDigits(secs).c_str());
  return text;
}

}  // namespace umbrix

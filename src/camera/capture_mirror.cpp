/*
 * Copies captures from the media library into the photo library and finishes captures that an
 * interrupted process left marked unfinished. mirrorPhoto copies one photo and stores the new
 * asset's identifier in user defaults under the file name; settleCopy then drops the capture's
 * mark only if the copy was made or access was denied. At launch, finishUnfinishedThumbnails runs
 * first: it rebuilds missing thumbnails and drops marks of media that are gone.
 * finishUnfinishedCopies then starts copies for marked captures that have no stored identifier,
 * and counts the outstanding answers so that its callback runs once.
 */
#include "camera/capture_mirror.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "camera/camera_controller.h"
#include "media/capture_marks.h"
#include "media/hk_file_utility.h"
#include "media/photo_controller.h"
#include "platform/base/dispatch.h"
#include "platform/base/log.h"
#include "platform/base/user_defaults.h"
#include "platform/photos/photo_library.h"

namespace umbrix {

namespace captures {

// Takes the text before the last dot and requires strtod to consume all of it. For example,
// "1700000000.250000.jpeg" gives the stem "1700000000.250000", which is 1700000000.25. A name such
// as "clip.mov", one with a leading dot, or a negative or non-finite value gives nullopt.
std::optional<double> captureTimeOf(const std::string& fileName) {
  const std::size_t dot = fileName.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string stem = fileName.substr(0, dot);
  char* end = nullptr;
  const double seconds = std::strtod(stem.c_str(), &end);
  if (end != stem.c_str() + stem.size() || !std::isfinite(seconds) || seconds < 0)
    return std::nullopt;
  return seconds;
}

// Any other outcome keeps the mark, so a later launch retries the copy.
void settleCopy(const std::string& fileName, bool copied) {
  if (copied || platform::PhotoLibrary::sharedPhotoLibrary().authorizationStatus() ==
                    platform::PhotoAuthorizationStatus::Denied)
    CaptureMarks::clear(fileName);
}

void mirrorPhoto(const std::string& fileName,
                 std::function<void(const std::optional<std::string>& error)> done) {
  // The media library's file: the capture as it was saved, at full quality, with its metadata.
  const std::string source = HKFileUtility::getLocalLibraryPath() + "/" + fileName;
  // Written inside the change block and read by the completion, so both closures share it.
  auto identifier = std::make_shared<std::string>();
  // No access check here: the library asks on first use; a refused or failed change leaves no
  // record.
  platform::PhotoLibrary::sharedPhotoLibrary().performChanges(
      [source, fileName, identifier] {
        auto request =
            platform::AssetChangeRequest::creationRequestForAssetFromImageAtFileURL(source);
        // With no request, the identifier stays empty, and the completion then treats even a
        // successful change as not copied.
        if (!request) return;
        if (const auto taken = captureTimeOf(fileName)) request->setCreationDate(*taken);
        *identifier = request->placeholderForCreatedAsset()->localIdentifier();
      },
      [fileName, identifier, done = std::move(done)](platform::Result<void> changed) {
        const bool copied = changed && !identifier->empty();
        if (copied) platform::UserDefaults::standard().setString(fileName, *identifier);
        settleCopy(fileName, copied);
        std::optional<std::string> reason;
        if (!changed) reason = changed.error().message;
        if (done) done(reason);
      });
}

namespace {

bool isRegularFile(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

void finishUnfinishedThumbnails() {
  const std::string library = HKFileUtility::getLocalLibraryPath();
  for (const std::string& name : CaptureMarks::marked()) {
    const std::string path = library + "/" + name;
    if (HKFileUtility::getTypeWithPath(name) == MediaType::None || !isRegularFile(path)) {
      CaptureMarks::clear(name);
      continue;
    }
    struct stat info;
    const std::string thumbnail = HKFileUtility::getThumbNailForPath(path);
    // Only a thumbnail that is definitely absent (ENOENT) is rebuilt. lstat counts a dangling link
    // as present, and other stat errors leave the thumbnail alone.
    if (::lstat(thumbnail.c_str(), &info) != 0 && errno == ENOENT &&
        PhotoController::makeThumbnailForMedium(path))
      platform::log("Made the thumbnail of %@, which an interrupted save left without one", path);
  }
}

void finishUnfinishedCopies(std::function<void()> done) {
  // Example: two copies started give unanswered = 1 + 2 = 3. The two answers and the walk's own
  // final decrement bring it to 0 and run done.
  struct Waiting {
    int unanswered = 1;  // the walk itself, so that `done` comes after it
    std::function<void()> done;
    void finishOne() {
      if (--unanswered == 0 && done) done();
    }
  };
  auto waiting = std::make_shared<Waiting>();
  waiting->done = std::move(done);
  const std::string library = HKFileUtility::getLocalLibraryPath();
  for (const std::string& name : CaptureMarks::marked()) {
    const std::string path = library + "/" + name;
    const MediaType type = HKFileUtility::getTypeWithPath(name);
    // A stored identifier under the name means the copy already exists.
    if (type == MediaType::None || !isRegularFile(path) ||
        platform::UserDefaults::standard().stringForKey(name)) {
      CaptureMarks::clear(name);
      continue;
    }
    auto& photos = platform::PhotoLibrary::sharedPhotoLibrary();
    const auto status = photos.authorizationStatus();
    if (status == platform::PhotoAuthorizationStatus::Denied) {
      CaptureMarks::clear(name);
      continue;
    }
    // Restricted keeps the mark, so the copy is retried at the next launch.
    if (status == platform::PhotoAuthorizationStatus::Restricted) {
      const auto why = photos.unavailableReason();
      platform::log("The photo-library copy of %@ waits for the next launch: %@", path,
                    why ? why->message : std::string("the photo library cannot be used"));
      continue;
    }
    platform::log("Copying %@ into the photo library: a stopped process left it without a copy",
                  path);
    // Counted before the copy starts, so an early answer cannot reach zero.
    ++waiting->unanswered;
    const auto report = [waiting, path](const std::optional<std::string>& error) {
      // Answers hop to the main queue, so the counter is only touched on one thread.
      platform::DispatchQueue::main().async([waiting, path, error] {
        if (error) platform::log("The photo-library copy of %@ was not made: %@", path, *error);
        waiting->finishOne();
      });
    };
    if (type == MediaType::Photo)
      mirrorPhoto(name, report);
    else
      CameraController::mirrorVideo(
          name, [report](const CameraController::CaptureResult& result) { report(result.error); });
  }
  // Queued behind any answers already posted, and it releases the walk's count of 1.
  platform::DispatchQueue::main().async([waiting] { waiting->finishOne(); });
}

}  // namespace captures

}  // namespace umbrix

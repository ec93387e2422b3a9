#include "media/photo_controller.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "media/capture_marks.h"
#include "media/hk_file_utility.h"
#include "platform/av/reading/movie_asset.h"
#include "platform/base/device.h"
#include "platform/base/dispatch.h"
#include "platform/base/files.h"
#include "platform/base/log.h"
#include "platform/base/log_debug.h"
#include "platform/image/image_codec.h"
#include "platform/image/image_context.h"

namespace umbrix {

using platform::ImagePtr;
using platform::Size;

namespace {

constexpr double kPhotoQuality = 1.0;
constexpr double kThumbnailQuality = 0.2;
constexpr double kThumbnailSide = 150;
constexpr double kSmallScreenHeight = 568;  // the 4-inch phones
// How many names from T on a save tries before it gives up (each one a file already there).
constexpr int kMaxNameAttempts = 10000;

double wallClockNow() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string formatTimeStamp(double seconds) {
  char text[512];  // "%f" of the largest double has 309 integer digits
  std::snprintf(text, sizeof text, "%f", seconds);
  return text;
}

// The time stamp one microsecond (one unit of its last digit) later, worked on the digits
// themselves so that no step is lost to floating-point rounding: 1700000000.250000 gives
// 1700000000.250001, 9.999999 gives 10.000000. False for a text without digits ("nan", "inf").
bool nextTimeStamp(std::string& stamp) {
  for (std::size_t i = stamp.size(); i-- > 0;) {
    char& c = stamp[i];
    if (c == '.') continue;
    if (c < '0' || c > '9') {
      if (i + 1 == stamp.size()) return false;
      // Built anew rather than with insert(), which GCC 12 misreads in optimised builds.
      stamp = stamp.substr(0, i + 1) + "1" + stamp.substr(i + 1);
      return true;
    }
    if (c != '9') {
      ++c;
      return true;
    }
    c = '0';
  }
  if (stamp.empty()) return false;
  stamp = "1" + stamp;
  return true;
}

// errno's text after `what` and `subject`. errno is read first, before anything here allocates
// (and could change it).
std::string errnoText(std::string_view what, const std::string& subject) {
  const int code = errno;
  return platform::errnoMessage(std::string(what) + subject, code);
}

// A medium being written into the library folder under a temporary name that no listing
// picks up. Once complete and flushed it is moved to its final name, which it never takes
// from another file; a file that is not placed is removed again.
class PendingMedium {
 public:
  static std::unique_ptr<PendingMedium> create(const std::string& folder, std::string& error) {
    std::string temp = folder + "/" + HKFileUtility::kSavingPrefix + "XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
      error = errnoText("cannot create a file in ", folder);
      return nullptr;
    }
    // Held while the medium is written: the sweep at launch takes only files nobody holds.
    ::flock(fd, LOCK_EX);
    return std::unique_ptr<PendingMedium>(new PendingMedium(folder, std::move(temp), fd));
  }

  ~PendingMedium() {
    if (fd_ >= 0) ::close(fd_);
    if (!placed_) ::unlink(temp_.c_str());
  }
  PendingMedium(const PendingMedium&) = delete;
  PendingMedium& operator=(const PendingMedium&) = delete;

  bool write(std::string_view bytes, std::string& error) {
    if (platform::writeAll(fd_, bytes)) return true;
    error = errnoText("cannot write into ", folder_);
    return false;
  }

  // Appends the whole content of a regular file.
  bool copyFrom(const std::string& source, std::string& error) {
    // Never waits: a named pipe under the source's name is refused, not read.
    const platform::Result<int> opened = platform::openRegularFile(source);
    if (!opened) {
      error = opened.error().message;
      return false;
    }
    const int in = *opened;
    std::vector<char> buffer(1 << 20);
    bool ok = true;
    while (ok) {
      const ssize_t got = ::read(in, buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        error = errnoText("cannot read ", source);
        ok = false;
      } else if (got == 0) {
        break;
      } else {
        ok = write(std::string_view(buffer.data(), static_cast<std::size_t>(got)), error);
      }
    }
    ::close(in);
    return ok;
  }

  // Flushes the content to the disk and moves the file to the first name from `stamp` on (in
  // steps of a microsecond) that nothing in the folder holds. The file name, or nothing.
  std::optional<std::string> place(std::string stamp, const char* extension, std::string& error) {
    if (::fchmod(fd_, 0644) != 0 || ::fsync(fd_) != 0) {
      error = errnoText("cannot flush into ", folder_);
      return std::nullopt;
    }
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) {
      error = errnoText("cannot close a file in ", folder_);
      return std::nullopt;
    }
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
      const std::string fileName = stamp + extension;
      const auto moved = platform::renameWithoutReplacing(temp_, folder_ + "/" + fileName);
      if (moved) {
        placed_ = true;
        platform::syncFolder(folder_);  // makes the rename itself durable
        return fileName;
      }
      if (moved.error().code != EEXIST) {
        error = platform::errnoMessage("cannot move the file to " + fileName, moved.error().code);
        return std::nullopt;
      }
      if (!nextTimeStamp(stamp)) break;
    }
    error = "no free file name from " + stamp + extension;
    return std::nullopt;
  }

 private:
  PendingMedium(std::string folder, std::string temp, int fd)
      : folder_(std::move(folder)), temp_(std::move(temp)), fd_(fd) {}

  std::string folder_;
  std::string temp_;
  int fd_;
  bool placed_ = false;
};

void registerPath(MediaPathRegistry* registry, const std::string& path) {
  if (registry)
    registry->addPathToAssetPaths(path);
  else
    platform::log("no media-path cache to register %@", path);
}

std::string encodeThumbnail(const ImagePtr& thumbnail) {
  return thumbnail ? platform::encodeJPEG(*thumbnail, kThumbnailQuality) : "";
}

// Writes an encoded thumbnail. Its loss costs only the gallery picture, so it is logged and the
// save goes on.
void writeThumbnailFile(const std::string& jpeg, const std::string& mediaPath) {
  const std::string path = HKFileUtility::getThumbNailForPath(mediaPath);
  if (jpeg.empty()) {
    platform::log("cannot write thumbnail %@: %@", path, "no picture");
  } else if (auto written = platform::writeFileAtomically(path, jpeg); !written) {
    platform::log("cannot write thumbnail %@: %@", path, written.error().message);
  }
}

void writeThumbnail(const ImagePtr& thumbnail, const std::string& mediaPath) {
  writeThumbnailFile(encodeThumbnail(thumbnail), mediaPath);
}

// The thumbnail's size with the single-precision factor's error taken off a side that should
// be whole (568 x 150/568 comes to 150.0000036), so that rounding up to whole pixels does not
// add a column or row of half-covered pixels to it.
Size snappedToWholePoints(Size size) {
  auto snap = [](double v) {
    const double whole = std::round(v);
    return std::abs(v - whole) < 1e-4 ? whole : v;
  };
  return {snap(size.width), snap(size.height)};
}

}  // namespace

PhotoController::PhotoController(MediaPathRegistry* registry,
                                 std::function<double()> secondsSince1970)
    : registry_(registry),
      secondsSince1970_(secondsSince1970 ? std::move(secondsSince1970) : wallClockNow) {}

Size PhotoController::thumbnailSizeForImageSize(Size imageSize) {
  const double longer = imageSize.width < imageSize.height ? imageSize.height : imageSize.width;
  const double factor =
      static_cast<double>(static_cast<float>(kThumbnailSide) / static_cast<float>(longer));
  return {imageSize.width * factor, imageSize.height * factor};
}

bool PhotoController::makeThumbnailForMedium(const std::string& mediaPath) {
  ImagePtr thumbnail;
  if (HKFileUtility::getTypeWithPath(mediaPath) == MediaType::Video) {
    auto frame = platform::copyMovieFrame(mediaPath, platform::MediaTime::make(1, 2));
    if (!frame) {
      platform::log("cannot make the thumbnail of %@: %@", mediaPath, frame.error().message);
      return false;
    }
    thumbnail = *frame;
  } else {
    platform::Result<std::string> bytes = platform::readFile(mediaPath);
    ImagePtr image = bytes ? platform::decodeImage(*bytes) : nullptr;
    if (!image) {
      platform::log("cannot make the thumbnail of %@: %@", mediaPath,
                    bytes ? std::string("the photo could not be decoded") : bytes.error().message);
      return false;
    }
    const Size size = snappedToWholePoints(thumbnailSizeForImageSize(image->size()));
    if (auto drawing = platform::ImageContext::begin(size, false, 1)) {
      drawing->drawImage(image, platform::Rect{{0, 0}, size});
      thumbnail = drawing->takeImage();
    }
  }
  const std::string jpeg = encodeThumbnail(thumbnail);
  const std::string path = HKFileUtility::getThumbNailForPath(mediaPath);
  if (jpeg.empty()) {
    platform::log("cannot make the thumbnail of %@: %@", mediaPath, "no picture");
    return false;
  }
  if (auto written = platform::writeFileAtomically(path, jpeg); !written) {
    platform::log("cannot write thumbnail %@: %@", path, written.error().message);
    return false;
  }
  return true;
}

ImagePtr PhotoController::imageWithImage(const ImagePtr& image, Size size) {
  if (!image) return nullptr;
  const Size current = image->size();
  if (current.width <= 0 || current.height <= 0) return nullptr;
  const double factor =
      current.width > current.height ? size.width / current.width : size.height / current.height;
  return platform::scaleImage(image, {current.width * factor, current.height * factor}, 0);
}

void PhotoController::saveLocalRepositoryImageData(std::string_view jpegData,
                                                   std::int32_t /*orientation*/,
                                                   const CompletionBlock& completion) {
  const std::string stamp = formatTimeStamp(secondsSince1970_());
  const std::string intendedName = stamp + ".jpeg";
  auto fail = [&](const std::string& why) {
    platform::log("cannot save photo %@: %@", intendedName, why);
    if (completion) completion(intendedName, why);
  };

  ImagePtr image = platform::decodeImage(jpegData);
  if (!image) return fail("the photo could not be decoded");
  saveImage(image, stamp, completion);
}

void PhotoController::saveLocalRepositoryImage(const ImagePtr& image,
                                               const CompletionBlock& completion) {
  saveImage(image, formatTimeStamp(secondsSince1970_()), completion);
}

void PhotoController::saveImage(ImagePtr image, const std::string& stamp,
                                const CompletionBlock& completion) {
  const std::string folder = HKFileUtility::getLocalLibraryPath();
  const std::string intendedName = stamp + ".jpeg";
  auto fail = [&](const std::string& why) {
    platform::log("cannot save photo %@: %@", intendedName, why);
    if (completion) completion(intendedName, why);
  };
  if (!image) return fail("no photo");

  const Size screen = platform::Device::mainScreenSize();
  if (screen.height == kSmallScreenHeight) {
    const Size size = image->size();
    const Size target = size.width < size.height ? Size{screen.width, screen.height}
                                                 : Size{screen.height, screen.width};
    image = imageWithImage(image, target);
    if (!image) return fail("the photo could not be scaled");
  }
  const Size size = image->size();
  platform::debug("w = %.1f   h = %.1f", size.width, size.height);

  const std::string jpeg = platform::encodeJPEG(*image, kPhotoQuality);
  if (jpeg.empty()) return fail("the photo could not be encoded");

  std::string error;
  auto pending = PendingMedium::create(folder, error);
  if (!pending) return fail(error);

  // The thumbnail is drawn while the photo goes to the disk, which mostly waits for the flush.
  struct Work {
    PendingMedium& pending;
    const std::string& jpeg;
    const std::string& stamp;
    std::string& error;
    std::optional<std::string> fileName;
    const ImagePtr& image;
    Size thumbSize;
    std::string thumbnailJPEG;
  } work{*pending,
         jpeg,
         stamp,
         error,
         std::nullopt,
         image,
         snappedToWholePoints(thumbnailSizeForImageSize(size)),
         {}};
  platform::ConcurrentQueue::shared().apply(
      2, 2,
      [](void* context, int job) {
        Work& w = *static_cast<Work*>(context);
        if (job == 0) {
          if (w.pending.write(w.jpeg, w.error))
            w.fileName = w.pending.place(w.stamp, ".jpeg", w.error);
          if (w.fileName) CaptureMarks::mark(*w.fileName);
        } else if (auto drawing = platform::ImageContext::begin(w.thumbSize, false, 1)) {
          drawing->drawImage(w.image, platform::Rect{{0, 0}, w.thumbSize});
          w.thumbnailJPEG = encodeThumbnail(drawing->takeImage());
        }
      },
      &work);
  if (!work.fileName) return fail(error);
  const std::string mediaPath = folder + "/" + *work.fileName;
  registerPath(registry_, mediaPath);
  writeThumbnailFile(work.thumbnailJPEG, mediaPath);

  if (completion) completion(*work.fileName, std::nullopt);
}

void PhotoController::saveLocalRepositoryVideoAtPath(const std::string& path,
                                                     const CompletionBlock& completion) {
  const std::string folder = HKFileUtility::getLocalLibraryPath();
  const std::string stamp = formatTimeStamp(secondsSince1970_());
  const std::string intendedName = stamp + ".m4v";

  std::string error;
  std::optional<std::string> fileName;
  auto pending = PendingMedium::create(folder, error);
  if (pending && pending->copyFrom(path, error)) fileName = pending->place(stamp, ".m4v", error);
  if (!fileName) {
    platform::log("cannot save video %@: %@", intendedName, error);
    if (completion) completion(intendedName, error);
    return;
  }
  CaptureMarks::mark(*fileName);
  const std::string mediaPath = folder + "/" + *fileName;
  registerPath(registry_, mediaPath);

  // From the source, not the copy, as the recorder left it: upright, full size.
  if (auto frame = platform::copyMovieFrame(path, platform::MediaTime::make(1, 2)))
    writeThumbnail(*frame, mediaPath);

  if (completion) completion(*fileName, std::nullopt);
}

}  // namespace umbrix

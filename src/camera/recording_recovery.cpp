#include "camera/recording_recovery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "camera/camera_controller.h"
#include "media/hk_file_utility.h"
#include "media/media_path_registry.h"
#include "media/photo_controller.h"
#include "platform/av/reading/box_header.h"
#include "platform/av/reading/movie_asset.h"
#include "platform/base/dispatch.h"
#include "platform/base/files.h"
#include "platform/base/log.h"
#include "platform/base/paths.h"
#include "platform/base/user_defaults.h"

namespace umbrix {

namespace recording {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPrefix = "Movie-";
constexpr const char* kSuffix = ".m4v";
constexpr const char* kEarlierName = "Movie.m4v";

double modificationTime(const struct stat& info) {
  return static_cast<double>(info.st_mtim.tv_sec) + info.st_mtim.tv_nsec / 1e9;
}

// "Documents/Recovered/<name>", or with " 2", " 3"… before the extension when that is taken.
std::string moveAside(platform::LockedFile& movie, std::string& error) {
  const std::string folder = recoveredFolder();
  if (!platform::makeDirectories(folder)) {
    error = "cannot create " + folder;
    return {};
  }
  const fs::path name = fs::path(movie.path()).filename();
  for (int n = 1; n < 1000; ++n) {
    const std::string to =
        folder + "/" +
        (n == 1 ? name.string()
                : name.stem().string() + " " + std::to_string(n) + name.extension().string());
    const platform::Result<void> moved = movie.moveTo(to);
    if (moved) return to;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(to, ec))) {
      error = moved.error().message;
      return {};
    }
  }
  error = "no free name in " + folder;
  return {};
}

bool sameBytes(int fd, const std::string& otherPath, std::uint64_t size) {
  const platform::Result<int> opened = platform::openRegularFile(otherPath);
  if (!opened) return false;
  const int other = *opened;
  std::vector<char> mine(1 << 16), theirs(1 << 16);
  bool same = true;
  for (std::uint64_t offset = 0; same && offset < size;) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(mine.size(), size - offset));
    const ssize_t a = ::pread(fd, mine.data(), want, static_cast<off_t>(offset));
    const ssize_t b = ::pread(other, theirs.data(), want, static_cast<off_t>(offset));
    same = a == static_cast<ssize_t>(want) && b == a &&
           std::equal(mine.begin(), mine.begin() + a, theirs.begin());
    offset += want;
  }
  ::close(other);
  return same;
}

// The media library's movie with exactly these bytes, filed soon after the temporary movie was
// last written, if any: a process stopped between filing its recording and removing the
// temporary movie leaves both behind, and filing it again would show the recording twice.
// Library movies are named from the time they were filed.
std::string filedCopyOf(int fd, std::uint64_t size, double recordedAt) {
  constexpr double kLongestFiling = 600;  // seconds from the movie's last write to its filing
  const std::string library = HKFileUtility::getLocalLibraryPath();
  std::error_code ec;
  for (fs::directory_iterator it(library, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(kSuffix)) continue;
    const std::string stem = it->path().stem().string();
    char* parsedTo = nullptr;
    const double filedAt = std::strtod(stem.c_str(), &parsedTo);
    if (stem.empty() || parsedTo != stem.c_str() + stem.size()) continue;
    if (filedAt < recordedAt - 2 || filedAt > recordedAt + kLongestFiling) continue;
    std::error_code sizeError;
    if (!it->is_regular_file(sizeError) || it->file_size(sizeError) != size || sizeError) continue;
    if (sameBytes(fd, it->path().string(), size)) return name;
  }
  return {};
}

struct Recovery {
  std::vector<RecoveredRecording> outcomes;
  int unanswered = 0;
  RecoveryCompletion done;
  void finishOne() {
    if (--unanswered == 0 && done) done(outcomes);
  }
};

// Files one left-over movie, unless it is in use, gone or empty.
void recoverMovie(const std::string& path, const std::shared_ptr<Recovery>& recovery) {
  auto locked = platform::LockedFile::tryLockExisting(path);
  if (!locked) {
    // A recording still running in another process, or a file gone meanwhile.
    if (locked.error().code != EWOULDBLOCK)
      platform::log("Left-over movie %@ skipped: %@", path, locked.error().message);
    return;
  }
  std::unique_ptr<platform::LockedFile> movie = std::move(locked).value();
  struct stat info;
  if (::fstat(movie->descriptor(), &info) != 0) return;
  if (info.st_size == 0) {
    // A recording that ended before its writer wrote anything: there is nothing to keep.
    if (movie->remove().ok()) platform::log("Removed the empty left-over movie %@", path);
    return;
  }
  RecoveredRecording outcome;
  outcome.movie = path;
  const double recordedAt = modificationTime(info);  // before trimming changes it
  std::uint64_t cutOff = 0;
  const MovieRemains remains = cutBackToCompleteFragments(movie->descriptor(), cutOff);
  if (cutOff > 0)
    // The fragment being written when the recording was cut off is not playable.
    platform::log("Left-over movie %@: cut off its unfinished last fragment (%lld bytes)", path,
                  static_cast<long long>(cutOff));
  std::optional<std::string> unplayable;
  if (remains == MovieRemains::Unplayable) {
    // Cut off inside its first fragment: its media box runs past the end of the file, and
    // whatever a decoder made of it would be damaged.
    unplayable = "it was cut off before its first second was written whole";
  }

  struct stat trimmed;
  const std::uint64_t keptSize = ::fstat(movie->descriptor(), &trimmed) == 0
                                     ? static_cast<std::uint64_t>(trimmed.st_size)
                                     : static_cast<std::uint64_t>(info.st_size);
  if (const std::string filed = filedCopyOf(movie->descriptor(), keptSize, recordedAt);
      !filed.empty()) {
    if (auto removed = movie->remove(); !removed)
      platform::log("Filed left-over movie not removed: %@", removed.error().message);
    movie.reset();
    platform::log("Left-over movie %@ was already filed as %@", path, filed);
    outcome.fileName = filed;
    const std::size_t index = recovery->outcomes.size();
    recovery->outcomes.push_back(std::move(outcome));
    if (platform::UserDefaults::standard().stringForKey(filed)) return;
    // Stopped before its mirror was made: the photo library gets it now.
    ++recovery->unanswered;
    CameraController::mirrorVideo(filed,
                                  [recovery, index](const CameraController::CaptureResult& result) {
                                    if (result.error)
                                      recovery->outcomes[index].error = result.error;
                                    recovery->finishOne();
                                  });
    return;
  }

  if (!unplayable) {
    if (auto frame = platform::copyMovieFrame(path, platform::MediaTime::make(0, 600)); !frame)
      unplayable = frame.error().message;
  }
  if (unplayable) {
    const std::string& why = *unplayable;
    outcome.error = "the movie cannot be played: " + why;
    std::string moveError;
    outcome.movedTo = moveAside(*movie, moveError);
    if (outcome.movedTo.empty()) {
      platform::log("Left-over movie %@ cannot be played (%@) and cannot be moved aside: %@", path,
                    why, moveError);
    } else {
      platform::log("Left-over movie %@ cannot be played (%@); moved to %@", path, why,
                    outcome.movedTo);
    }
    recovery->outcomes.push_back(std::move(outcome));
    return;
  }

  PhotoController saver(MediaPathRegistry::shared(), [recordedAt] { return recordedAt; });
  saver.saveLocalRepositoryVideoAtPath(
      path, [&](const std::string& fileName, const std::optional<std::string>& saveError) {
        if (saveError) {
          outcome.error = saveError;
          return;
        }
        outcome.fileName = fileName;
      });
  if (outcome.fileName.empty()) {
    platform::log("Left-over movie %@ not filed, kept for the next launch: %@", path,
                  outcome.error.value_or("unknown error"));
    recovery->outcomes.push_back(std::move(outcome));
    return;
  }
  if (auto removed = movie->remove(); !removed)
    platform::log("Filed left-over movie not removed: %@", removed.error().message);
  movie.reset();
  platform::log("Recovered the interrupted recording %@ as %@", path, outcome.fileName);

  const std::size_t index = recovery->outcomes.size();
  recovery->outcomes.push_back(std::move(outcome));
  ++recovery->unanswered;
  CameraController::mirrorVideo(recovery->outcomes[index].fileName,
                                [recovery, index](const CameraController::CaptureResult& result) {
                                  if (result.error) recovery->outcomes[index].error = result.error;
                                  recovery->finishOne();
                                });
}

}  // namespace

platform::Result<std::unique_ptr<platform::LockedFile>> createTemporaryMovie() {
  const std::string folder = platform::Paths::documentsDirectory();
  if (!platform::makeDirectories(folder))
    return platform::Error{"file", EIO, "cannot create " + folder};
  return platform::LockedFile::createUnique(folder, kPrefix, kSuffix);
}

bool isTemporaryMovieName(const std::string& fileName) {
  if (fileName == kEarlierName) return true;
  const std::string prefix = kPrefix, suffix = kSuffix;
  return fileName.size() > prefix.size() + suffix.size() && fileName.starts_with(prefix) &&
         fileName.ends_with(suffix);
}

std::string recoveredFolder() {
  return platform::Paths::documentsDirectory() + "/Recovered";
}

namespace {

// The boxes of a movie, walked from the start up to the first one not written whole.
struct BoxWalk {
  bool quickTime = false;  // begins with a file-type box
  bool media = false;      // a whole media box was passed
  bool whole = false;      // every byte of the file belongs to a box written whole
  std::uint64_t complete = 0;
};

BoxWalk walkBoxes(int fd, std::uint64_t size) {
  BoxWalk walk;
  std::uint64_t offset = 0;
  bool first = true;
  while (offset + 8 <= size) {
    const auto header = platform::readBoxHeader(fd, offset, size);
    if (!header || !header->hasPrintableType()) break;
    if (first && !header->is("ftyp")) return walk;
    first = false;
    walk.quickTime = true;
    if (!header->fits) break;
    offset += header->length;
    if (!header->is("moof")) walk.complete = offset;
    if (header->is("mdat")) walk.media = true;
  }
  walk.whole = walk.quickTime && offset == size && walk.complete == size;
  return walk;
}

}  // namespace

std::uint64_t completeFragmentsLength(int fd, std::uint64_t size) {
  const BoxWalk walk = walkBoxes(fd, size);
  // Without one whole fragment nothing playable would be left: then the file stays as it is.
  return walk.quickTime && walk.media ? walk.complete : size;
}

MovieRemains cutBackToCompleteFragments(int fd, std::uint64_t& cutOff) {
  cutOff = 0;
  struct stat info;
  if (::fstat(fd, &info) != 0) return MovieRemains::Unknown;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size == 0) return MovieRemains::NothingRecorded;
  const BoxWalk walk = walkBoxes(fd, size);
  if (!walk.quickTime) return MovieRemains::Unknown;
  if (!walk.media) return walk.whole ? MovieRemains::NothingRecorded : MovieRemains::Unplayable;
  if (walk.complete < size) {
    if (::ftruncate(fd, static_cast<off_t>(walk.complete)) != 0) return MovieRemains::Unplayable;
    cutOff = size - walk.complete;
  }
  return MovieRemains::Playable;
}

void recoverLeftOverRecordings(RecoveryCompletion done) {
  auto recovery = std::make_shared<Recovery>();
  recovery->done = std::move(done);
  // Counts as one answer itself, so that `done` comes only after the walk is over.
  recovery->unanswered = 1;
  std::vector<std::string> movies;
  std::error_code ec;
  for (fs::directory_iterator it(platform::Paths::documentsDirectory(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (isTemporaryMovieName(name)) movies.push_back(it->path().string());
  }
  std::sort(movies.begin(), movies.end());
  for (const std::string& movie : movies) recoverMovie(movie, recovery);
  platform::DispatchQueue::main().async([recovery] { recovery->finishOne(); });
}

}  // namespace recording

}  // namespace umbrix

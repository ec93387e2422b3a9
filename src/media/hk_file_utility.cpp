#include "media/hk_file_utility.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>

#include "media/capture_marks.h"
#include "media/gallery_item.h"
#include "platform/base/files.h"
#include "platform/base/log.h"
#include "platform/base/paths.h"

namespace umbrix {

namespace fs = std::filesystem;

namespace {

// A save still writing leaves its temporaries alone for this long even when no lock guards
// them (the moment between creating and locking the file).
constexpr double kStaleTemporaryAge = 60;

bool endsWith(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

const char* kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

struct Entry {
  std::string relative;
  unsigned char type;  // the folder's word on it (DT_*); DT_UNKNOWN when it does not say
};

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Pre-order walk: an entry, then (for a real folder, never a symlink to one, so a link cycle
// cannot trap us) everything below it. Folders below that cannot be read are left out; the
// error is the top folder's. Plain readdir with the entry types the folder gives: a library of
// thousands is listed without a status call per entry.
void walk(const std::string& folder, const std::string& prefix, std::vector<Entry>& out,
          std::error_code& topError, std::vector<HKFileUtility::FolderStamp>* folders) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) {
    const std::error_code ec(errno, std::system_category());
    if (prefix.empty())
      topError = ec;
    else
      platform::log("cannot read folder %@: %@", folder, ec.message());
    return;
  }
  if (folders) {
    struct stat info;
    if (::fstat(::dirfd(dir.get()), &info) == 0)
      folders->push_back({folder, static_cast<std::int64_t>(info.st_mtim.tv_sec),
                          static_cast<std::int64_t>(info.st_mtim.tv_nsec)});
  }
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string relative = prefix;
    if (!relative.empty()) relative += '/';
    relative += name;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat info;
      const std::string path = folder + "/" + std::string(name);
      if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) type = DT_DIR;
    }
    out.push_back({relative, type});
    if (type == DT_DIR) {
      std::string below = folder;
      below += '/';
      below += name;
      walk(below, relative, out, topError, folders);
    }
  }
}

// The library is listed again and again (at launch, for each screen, for each command): an
// entry that is skipped for the same reason is logged the first time only.
void logSkipped(const std::string& path, const std::string& why) {
  static std::mutex mutex;
  static std::set<std::string> logged;
  constexpr std::size_t kMostRemembered = 4096;
  {
    std::lock_guard lock(mutex);
    if (logged.size() >= kMostRemembered) logged.clear();
    if (!logged.insert(path + '\n' + why).second) return;
  }
  platform::log("skipping %@ in the media library: %@", path, why);
}

}  // namespace

std::string HKFileUtility::getLocalLibraryPath() {
  const std::string path = platform::Paths::documentsDirectory() + "/Library";
  std::error_code ec;
  if (!fs::exists(path, ec)) platform::makeDirectories(path);  // a failure is ignored
  return path;
}

std::vector<std::string> HKFileUtility::getLocalLibraryAssets() {
  return readLocalLibraryAssets().valueOr(std::vector<std::string>{});
}

std::optional<HKFileUtility::FolderStamp> HKFileUtility::stampOf(const std::string& folder) {
  struct stat info;
  if (::stat(folder.c_str(), &info) != 0) return std::nullopt;
  return FolderStamp{folder, static_cast<std::int64_t>(info.st_mtim.tv_sec),
                     static_cast<std::int64_t>(info.st_mtim.tv_nsec)};
}

platform::Result<std::vector<std::string>> HKFileUtility::readLocalLibraryAssets(
    std::vector<FolderStamp>* folders) {
  const std::string folder = getLocalLibraryPath();
  std::vector<Entry> entries;
  std::error_code topError;
  walk(folder, "", entries, topError, folders);
  if (topError)
    return platform::Error{"media library", topError.value(),
                           "cannot read the media library " + folder + ": " + topError.message()};
  std::vector<std::string> media;
  // A folder named like a medium is skipped with everything in it: what lies inside is no
  // capture of ours. The walk yields a folder just before its contents.
  std::string skippedFolder;
  for (const Entry& entry : entries) {
    const std::string& relative = entry.relative;
    if (!skippedFolder.empty() && relative.size() > skippedFolder.size() &&
        relative.starts_with(skippedFolder) && relative[skippedFolder.size()] == '/')
      continue;
    skippedFolder.clear();
    if (relative.starts_with("thumb")) continue;
    if (!endsWith(relative, ".jpeg") && !endsWith(relative, ".m4v")) continue;
    std::string path = folder;
    path += '/';
    path += relative;
    // Only what a loader can read without waiting: a named pipe would hold it in open(). A
    // regular file by the folder's word needs no further look; links and the rest do.
    if (entry.type != DT_REG) {
      struct stat info;
      if (::stat(path.c_str(), &info) != 0) {
        const int code = errno;
        logSkipped(path, std::strerror(code));
        continue;
      }
      if (!S_ISREG(info.st_mode)) {
        if (entry.type == DT_DIR) skippedFolder = relative;
        logSkipped(path, kindOf(info.st_mode));
        continue;
      }
    }
    media.push_back(std::move(path));
  }
  return media;
}

MediaType HKFileUtility::getTypeWithPath(const std::string& path) {
  if (endsWith(path, ".jpeg")) return MediaType::Photo;
  if (endsWith(path, ".m4v")) return MediaType::Video;
  return MediaType::None;
}

void HKFileUtility::deleteAssetWithPath(const std::string& path) {
  // Each failure is logged by removeMediaFile; the thumbnail goes whatever the medium did.
  (void)removeMediaFile(path);
  (void)removeMediaFile(getThumbNailForPath(path));
}

platform::Result<void> HKFileUtility::deleteCaptureFiles(const std::string& path) {
  if (auto removed = removeMediaFile(path); !removed) return removed;
  (void)removeMediaFile(getThumbNailForPath(path));  // logged there
  CaptureMarks::clear(fs::path(path).filename().string());
  return {};
}

platform::Result<void> HKFileUtility::removeMediaFile(const std::string& path) {
  auto fail = [](platform::Error error) {
    platform::log("%@", error.message);
    return error;
  };
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) {
    const int code = errno;
    if (code == ENOENT) return {};
    return fail(platform::fileError("cannot remove " + path, code));
  }
  if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) {
    const int code = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    return fail(platform::Error{
        "file", code, "not removing " + path + ": " + kindOf(info.st_mode) + ", no medium"});
  }
  if (::unlink(path.c_str()) != 0) {
    const int code = errno;
    if (code == ENOENT) return {};
    return fail(platform::fileError("cannot remove " + path, code));
  }
  return {};
}

int HKFileUtility::removeStaleTemporaries() {
  return platform::removeStaleTemporaries(
      getLocalLibraryPath(),
      [](std::string_view name) {
        return name.starts_with(kSavingPrefix) || platform::isAtomicWriteTemporary(name);
      },
      kStaleTemporaryAge);
}

GalleryItem GalleryItem::forMediaPath(const std::string& path) {
  return GalleryItem(path, endsWith(path, ".m4v") ? Video : Photo);
}

}  // namespace umbrix

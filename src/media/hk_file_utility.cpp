#include "media/hk_file_utility.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "media/gallery_item.h"
#include "platform/base/files.h"
#include "platform/base/log.h"
#include "platform/base/paths.h"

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

// Pre-order walk: an entry, then (for a real folder, never a symlink to one, so a link cycle
// cannot trap us) everything below it. Folders below that cannot be read are left out; the
// error is the top folder's.
void walk(const fs::path& folder, const std::string& prefix, std::vector<std::string>& out,
          std::error_code& topError) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    if (prefix.empty())
      topError = ec;
    else
      platform::log("cannot read folder %@: %@", folder.string(), ec.message());
    return;
  }
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::string relative = prefix.empty() ? name : prefix + "/" + name;
    out.push_back(relative);
    std::error_code statError;
    if (it->symlink_status(statError).type() == fs::file_type::directory)
      walk(it->path(), relative, out, topError);
  }
}

}  // namespace

std::string HKFileUtility::getLocalLibraryPath() {
  const std::string path = platform::Paths::documentsDirectory() + "/Library";
  std::error_code ec;
  if (!fs::exists(path, ec)) platform::makeDirectories(path);  // a failure is ignored
  return path;
}

std::vector<std::string> HKFileUtility::getLocalLibraryAssets() {
  return readLocalLibraryAssets(nullptr).value_or(std::vector<std::string>{});
}

std::optional<std::vector<std::string>> HKFileUtility::readLocalLibraryAssets(std::string* error) {
  const std::string folder = getLocalLibraryPath();
  std::vector<std::string> relativePaths;
  std::error_code topError;
  walk(folder, "", relativePaths, topError);
  if (topError) {
    if (error) *error = "cannot read the media library " + folder + ": " + topError.message();
    return std::nullopt;
  }
  std::vector<std::string> media;
  for (const std::string& relative : relativePaths) {
    if (relative.starts_with("thumb")) continue;
    if (!endsWith(relative, ".jpeg") && !endsWith(relative, ".m4v")) continue;
    const std::string path = folder + "/" + relative;
    // Only what a loader can read without waiting: a named pipe would hold it in open().
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
      const int code = errno;
      platform::log("skipping %@ in the media library: %@", path, std::strerror(code));
      continue;
    }
    if (!S_ISREG(info.st_mode)) {
      platform::log("skipping %@ in the media library: %@", path, kindOf(info.st_mode));
      continue;
    }
    media.push_back(path);
  }
  return media;
}

std::optional<std::string> HKFileUtility::getThumbNailForPath(
    const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  return *path + ".thumb";
}

std::int32_t HKFileUtility::getTypeWithPath(const std::string& path) {
  if (endsWith(path, ".jpeg")) return MediaTypePhoto;
  if (endsWith(path, ".m4v")) return MediaTypeVideo;
  return MediaTypeNone;
}

void HKFileUtility::deleteAssetWithPath(const std::string& path) {
  removeMediaFile(path);
  removeMediaFile(getThumbNailForPath(path));
}

bool HKFileUtility::removeMediaFile(const std::string& path, std::string* error) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) {
    const int code = errno;
    if (code == ENOENT) return true;
    const std::string why = platform::errnoMessage("cannot remove " + path, code);
    platform::log("%@", why);
    if (error) *error = why;
    return false;
  }
  if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) {
    const std::string why = "not removing " + path + ": " + kindOf(info.st_mode) + ", no medium";
    platform::log("%@", why);
    if (error) *error = why;
    return false;
  }
  if (::unlink(path.c_str()) != 0) {
    const int code = errno;
    if (code == ENOENT) return true;
    const std::string why = platform::errnoMessage("cannot remove " + path, code);
    platform::log("%@", why);
    if (error) *error = why;
    return false;
  }
  return true;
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

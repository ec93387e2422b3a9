#include "media/hk_file_utility.h"

#include <filesystem>
#include <system_error>

#include "media/gallery_item.h"
#include "platform/base/files.h"
#include "platform/base/log.h"
#include "platform/base/paths.h"

namespace fs = std::filesystem;

namespace {

bool endsWith(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Pre-order walk: an entry, then (for a real folder, never a symlink to one, so a link cycle
// cannot trap us) everything below it. Folders that cannot be read are left out.
void walk(const fs::path& folder, const std::string& prefix, std::vector<std::string>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) {
    if (!prefix.empty()) platform::log("cannot read folder %@", folder.string());
    return;
  }
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::string relative = prefix.empty() ? name : prefix + "/" + name;
    out.push_back(relative);
    std::error_code statError;
    if (it->symlink_status(statError).type() == fs::file_type::directory)
      walk(it->path(), relative, out);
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
  const std::string folder = getLocalLibraryPath();
  std::vector<std::string> relativePaths;
  walk(folder, "", relativePaths);
  std::vector<std::string> media;
  for (const std::string& relative : relativePaths) {
    if (relative.starts_with("thumb")) continue;
    if (endsWith(relative, ".jpeg") || endsWith(relative, ".m4v"))
      media.push_back(folder + "/" + relative);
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
  std::error_code ec;
  fs::remove_all(path, ec);
  fs::remove_all(getThumbNailForPath(path), ec);
}

GalleryItem GalleryItem::forMediaPath(const std::string& path) {
  return GalleryItem(path, endsWith(path, ".m4v") ? Video : Photo);
}

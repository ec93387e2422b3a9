#include "screens/gallery/media_picture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "media/hk_file_utility.h"
#include "platform/av/reading/movie_asset.h"
#include "platform/base/dispatch.h"
#include "platform/base/files.h"
#include "platform/base/log.h"
#include "platform/image/image_cache.h"

namespace umbrix {

namespace gallery {

namespace {

// Past this much decoded or read, the freed buffers are worth handing back at once.
constexpr std::size_t kLargeDecodeBytes = std::size_t(1) << 20;

// Room for a few screens of grid cells (thumbnails of about 150 pixels), and for the pages
// either side of the one shown and a few more (a screen-sized picture each): enough to turn or
// scroll back without a decode, little next to what a library of thousands would take.
constexpr std::size_t kCellCacheBytes = std::size_t(8) << 20;
constexpr std::size_t kPageCacheBytes = std::size_t(40) << 20;

std::mutex observerMutex;
std::function<void(const std::string&)>& observer() {
  static std::function<void(const std::string&)> callback;
  return callback;
}

void noteDecode(const std::string& path) {
  std::function<void(const std::string&)> callback;
  {
    std::lock_guard lock(observerMutex);
    callback = observer();
  }
  if (callback) callback(path);
}

// The file as it is now: a medium replaced under the same name is not served its old picture.
// Empty when the file cannot be looked at (nothing is cached for it then).
std::string cacheKey(const GalleryItem& item, PictureUse use, platform::PixelSize target) {
  struct stat info {};
  if (::stat(item.urlString().c_str(), &info) != 0) return {};
  std::string key = item.urlString();
  key += use == PictureUse::Cell ? "|cell|" : "|page|";
  key += std::to_string(target.width);
  key += 'x';
  key += std::to_string(target.height);
  key += '|';
  key += std::to_string(static_cast<long long>(info.st_size));
  key += '|';
  key += std::to_string(static_cast<long long>(info.st_mtim.tv_sec));
  key += '.';
  key += std::to_string(static_cast<long long>(info.st_mtim.tv_nsec));
  return key;
}

platform::ImagePtr decodeFile(const std::string& path, std::optional<platform::PixelSize> target,
                              platform::ImageFit fit, std::size_t& transientBytes) {
  platform::Result<std::string> read = platform::readFile(path);
  if (!read) {
    platform::log("Could not read %@: %@", path, read.error().message);
    return nullptr;
  }
  const std::string& bytes = *read;
  transientBytes += bytes.size();
  noteDecode(path);
  return platform::decodeImage(bytes, path, target, fit);
}

platform::ImagePtr load(const GalleryItem& item, PictureUse use, platform::PixelSize target,
                        std::size_t& transientBytes) {
  if (use == PictureUse::Cell) {
    const std::string thumbnail = HKFileUtility::getThumbNailForPath(item.urlString());
    // A missing thumbnail is common enough (an older library) to go without a log line.
    if (::access(thumbnail.c_str(), F_OK) == 0)
      if (auto picture = decodeFile(thumbnail, target, platform::ImageFit::Fill, transientBytes))
        return picture;
  }
  const platform::ImageFit fit =
      use == PictureUse::Cell ? platform::ImageFit::Fill : platform::ImageFit::Fit;
  if (item.isVideo()) {
    noteDecode(item.urlString());
    return platform::copyMovieFrame(item.urlString(), platform::MediaTime::make(1, 2))
        .valueOr(nullptr);
  }
  return decodeFile(item.urlString(), target, fit, transientBytes);
}

}  // namespace

platform::ImageCache& pictureCache(PictureUse use) {
  static auto* cells = new platform::ImageCache(kCellCacheBytes);
  static auto* pages = new platform::ImageCache(kPageCacheBytes);
  return use == PictureUse::Cell ? *cells : *pages;
}

platform::ImagePtr loadMediaPicture(const GalleryItem& item,
                                    std::optional<platform::PixelSize> target,
                                    platform::ImageFit fit) {
  if (item.isVideo())
    return platform::copyMovieFrame(item.urlString(), platform::MediaTime::make(1, 2))
        .valueOr(nullptr);
  std::size_t transient = 0;
  return decodeFile(item.urlString(), target, fit, transient);
}

platform::ImagePtr loadCellPicture(const GalleryItem& item, platform::PixelSize target) {
  std::size_t transient = 0;
  return load(item, PictureUse::Cell, target, transient);
}

platform::ImagePtr cachedPicture(const GalleryItem& item, PictureUse use,
                                 platform::PixelSize target) {
  const std::string key = cacheKey(item, use, target);
  return key.empty() ? nullptr : pictureCache(use).get(key);
}

void loadPictureInBackground(const GalleryItem& item, PictureUse use, platform::PixelSize target,
                             std::function<void(platform::ImagePtr)> show) {
  platform::DispatchQueue::concurrent().async([item, use, target, show = std::move(show)] {
    const std::string key = cacheKey(item, use, target);
    platform::ImagePtr picture = key.empty() ? nullptr : pictureCache(use).get(key);
    if (!picture) {
      std::size_t transient = 0;
      picture = load(item, use, target, transient);
      if (picture && !key.empty()) pictureCache(use).put(key, picture);
      if (picture) transient += platform::ImageCache::costOf(*picture);
      if (transient >= kLargeDecodeBytes) platform::releaseFreedMemory();
    }
    platform::DispatchQueue::main().async([picture, show] { show(picture); });
  });
}

void setDecodeObserver(std::function<void(const std::string& path)> callback) {
  std::lock_guard lock(observerMutex);
  observer() = std::move(callback);
}

std::vector<GalleryItem> galleryItemsForPaths(const std::vector<std::string>& paths) {
  std::vector<GalleryItem> items;
  items.reserve(paths.size());
  for (const std::string& path : paths) items.push_back(GalleryItem::forMediaPath(path));
  return items;
}

std::string mediaFileName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace gallery

}  // namespace umbrix

#include "screens/gallery/media_picture.h"

#include "platform/av/reading/movie_asset.h"
#include "platform/base/dispatch.h"
#include "platform/base/files.h"
#include "platform/base/log.h"

namespace gallery {

platform::ImagePtr loadMediaPicture(const GalleryItem& item,
                                    std::optional<platform::PixelSize> target,
                                    platform::ImageFit fit) {
  if (item.isVideo())
    return platform::copyMovieFrame(item.urlString(), platform::MediaTime::make(1, 2));
  std::string bytes;
  std::string error;
  if (!platform::readFile(item.urlString(), bytes, &error)) {
    platform::log("Could not read %@: %@", item.urlString(), error);
    return nullptr;
  }
  // The whole photo file, not its small thumbnail: decoded straight at the size asked for, so a
  // grid of large photos does not decode them in full.
  return platform::decodeImage(bytes, item.urlString(), target, fit);
}

void loadMediaPictureInBackground(const GalleryItem& item,
                                  std::optional<platform::PixelSize> target, platform::ImageFit fit,
                                  std::function<void(platform::ImagePtr)> show) {
  platform::DispatchQueue::concurrent().async([item, target, fit, show = std::move(show)] {
    platform::ImagePtr picture = loadMediaPicture(item, target, fit);
    platform::DispatchQueue::main().async([picture, show] { show(picture); });
  });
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

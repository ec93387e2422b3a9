#pragma once
// The picture of one gallery entry, as the grid and the pager show it: a photo decoded from its
// media file, or a video's frame at half a second, turned upright. Runs on any thread.

#include <functional>
#include <optional>

#include "media/gallery_item.h"
#include "platform/image/image.h"
#include "platform/image/image_codec.h"

namespace gallery {

// Nothing (with a log line naming the file) when the file cannot be read or decoded. `target`,
// in pixels, lets a photo be decoded at a reduced size that still covers what is shown of it
// (all of it with Fit, the part a cell crops to with Fill).
platform::ImagePtr loadMediaPicture(const GalleryItem& item,
                                    std::optional<platform::PixelSize> target = std::nullopt,
                                    platform::ImageFit fit = platform::ImageFit::Fill);

// Loads the picture on the shared concurrent queue and hands it (or nothing) to `show` on the
// main thread. The grid's cells and the pager's pages check there that they still show `item`.
void loadMediaPictureInBackground(const GalleryItem& item,
                                  std::optional<platform::PixelSize> target, platform::ImageFit fit,
                                  std::function<void(platform::ImagePtr)> show);

// The gallery entries of a list of media paths, in the same order.
std::vector<GalleryItem> galleryItemsForPaths(const std::vector<std::string>& paths);

// The last path component: the key of the photo-library record.
std::string mediaFileName(const std::string& path);

}  // namespace gallery

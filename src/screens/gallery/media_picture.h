#pragma once
// The picture of one gallery entry, as the grid and the pager show it: a photo decoded from its
// media file, or a video's frame at half a second, turned upright; for a grid cell, the small
// thumbnail filed beside the medium. Runs on any thread.
//
// Pictures pass through a cache for each use, keyed by the file (its path, size and change
// time), the use and the size asked for, so a page or a cell shown again costs no decode while
// the memory held stays within the cache's budget.

#include <functional>
#include <optional>
#include <string>

#include "media/gallery_item.h"
#include "platform/image/image.h"
#include "platform/image/image_cache.h"
#include "platform/image/image_codec.h"

namespace umbrix {

namespace gallery {

// Nothing (with a log line naming the file) when the file cannot be read or decoded. `target`,
// in pixels, lets a photo be decoded at a reduced size that still covers what is shown of it
// (all of it with Fit, the part a cell crops to with Fill).
platform::ImagePtr loadMediaPicture(const GalleryItem& item,
                                    std::optional<platform::PixelSize> target = std::nullopt,
                                    platform::ImageFit fit = platform::ImageFit::Fill);

// A grid cell's picture: the medium's thumbnail (`<path>.thumb`) decoded to cover `target`, or,
// when the thumbnail is missing or unreadable, the medium itself decoded at that size.
platform::ImagePtr loadCellPicture(const GalleryItem& item, platform::PixelSize target);

enum class PictureUse { Cell, Page };

// The cache of the cells' or the pages' pictures.
platform::ImageCache& pictureCache(PictureUse use);

// The cached picture for this use and size, if the cache holds it for the file as it is now.
platform::ImagePtr cachedPicture(const GalleryItem& item, PictureUse use,
                                 platform::PixelSize target);

// Loads the picture on the shared concurrent queue (through the cache) and hands it (or nothing)
// to `show` on the main thread. The grid's cells and the pager's pages check there that they
// still show `item`. Large decodes give their freed memory back to the system afterwards.
void loadPictureInBackground(const GalleryItem& item, PictureUse use, platform::PixelSize target,
                             std::function<void(platform::ImagePtr)> show);

// Called on the loading thread with each file decoded for a cell or a page (a thumbnail's path
// for a thumbnail), so tests can see what was decoded; nullptr stops it.
void setDecodeObserver(std::function<void(const std::string& path)> observer);

// The gallery entries of a list of media paths, in the same order.
std::vector<GalleryItem> galleryItemsForPaths(const std::vector<std::string>& paths);

// The last path component: the key of the photo-library record.
std::string mediaFileName(const std::string& path);

}  // namespace gallery

}  // namespace umbrix

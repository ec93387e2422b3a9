/*
 * Fills a grid cell with an item's thumbnail. setGalleryItem first tries the picture cache at the
 * cell's pixel size; otherwise it starts a background load and runs the busy indicator. Each
 * configuration or release bumps generation_. The load's callback holds the cell only weakly and
 * applies its picture only while that count is unchanged. showPicture stops the indicator and
 * reveals the play badge for videos.
 */
#include "screens/gallery/gallery_cell.h"

#include <algorithm>
#include <cmath>

#include "platform/base/device.h"
#include "platform/ui/layout.h"
#include "screens/gallery/media_picture.h"

namespace umbrix {

GalleryCell::GalleryCell() = default;

void GalleryCell::registerLayoutClass() {
  platform::Bindings<GalleryCell>::shared()
      .outlet("imageView", &GalleryCell::imageView)
      .outlet("playButton", &GalleryCell::playButton)
      .outlet("selectedImage", &GalleryCell::selectedImage)
      .outlet("loadingView", &GalleryCell::loadingView);
  platform::Layout::registerViewClass<GalleryCell>("GalleryCell");
}

void GalleryCell::setSelected(bool selected) {
  isSelected_ = selected;
  if (selectedImage) selectedImage->setHidden(!selected);
}

void GalleryCell::prepareForReuse() {
  releasePicture();
  if (loadingView) loadingView->startAnimating();
}

void GalleryCell::releasePicture() {
  // Also bumped in prepareForReuse through this call, so a reused cell drops the previous item's
  // load.
  ++generation_;  // whatever is still loading was for the previous item
  if (imageView) imageView->setImage(nullptr);
}

void GalleryCell::setGalleryItem(const GalleryItem& item) {
  item_ = item;
  // Captured by the load below; any later reuse, release or configuration makes it stale.
  const std::uint64_t generation = ++generation_;
  if (imageView) imageView->setContentMode(platform::ContentMode::ScaleAspectFill);
  if (playButton) playButton->setHidden(true);

  // The side set by setPictureSide, else the larger bound, in pixels: 77 points at scale 3 gives
  // ceil(231.0) = 231. The floor of 1 still asks for a picture when the cell has no size yet.
  const double side =
      pictureSide_ > 0 ? pictureSide_ : std::max(bounds().width(), bounds().height());
  const int pixels =
      std::max(1, static_cast<int>(std::ceil(side * platform::Device::mainScreenScale())));
  const platform::PixelSize target{pixels, pixels};
  // Seen a moment ago: no flash of the busy indicator when scrolling back.
  if (auto cached = gallery::cachedPicture(item, gallery::PictureUse::Cell, target)) {
    showPicture(std::move(cached));
    return;
  }
  if (loadingView) loadingView->startAnimating();
  std::weak_ptr<platform::View> weak = sharedFromThis();
  gallery::loadPictureInBackground(item, gallery::PictureUse::Cell, target,
                                   [weak, generation](platform::ImagePtr picture) {
                                     // The cell may be gone or already showing another item;
                                     // either way the picture is dropped.
                                     auto cell = std::static_pointer_cast<GalleryCell>(weak.lock());
                                     if (!cell || cell->generation_ != generation) return;
                                     cell->showPicture(std::move(picture));
                                   });
}

void GalleryCell::showPicture(platform::ImagePtr picture) {
  if (imageView) imageView->setImage(std::move(picture));
  if (loadingView) loadingView->stopAnimating();
  // A video keeps its badge even when its frame could not be read.
  if (playButton && item_.isVideo()) playButton->setHidden(false);
}

}  // namespace umbrix

/*
 * Builds the page's elements from the "PreviewView" layout once, then shows one gallery item's
 * picture. setGalleryItem puts the page back into its busy state, loadPicture takes the picture
 * from the page cache or starts a background load, and showPicture puts the result in place and
 * tells the delegate. A generation counter, bumped whenever the item changes or the picture is
 * released, lets a background result that arrives too late be dropped. The picture state moves
 * from Pending to Loading to Done, and loadPicture only starts from Pending.
 */
#include "screens/gallery/preview_view.h"

#include <algorithm>
#include <cmath>

#include "platform/base/device.h"
#include "platform/base/log.h"
#include "platform/ui/layout.h"
#include "screens/gallery/media_picture.h"

namespace umbrix {

PreviewView::PreviewView(platform::Rect frame) : platform::View(frame) {
  commonInit();
}

void PreviewView::registerLayoutClass() {
  platform::Bindings<PreviewView>::shared()
      .outlet("imageView", &PreviewView::imageView)
      .outlet("playButton", &PreviewView::playButton)
      .outlet("loadingView", &PreviewView::loadingView)
      .outlet("playBackView", &PreviewView::playBackView)
      .action("playAction:", &PreviewView::playAction);
}

void PreviewView::commonInit() {
  // Both the constructor and setGalleryItem call this, and the flag is set before the build, so
  // the layout is built at most once per page.
  if (initialized_) return;
  initialized_ = true;
  auto made = platform::Layout::instantiateViewWithOwner<PreviewView>("PreviewView", {}, this);
  // When the build fails, the element pointers stay null, and every later use checks them, so the
  // page shows nothing instead of failing.
  if (!made) {
    platform::log("Could not build a preview page: %@", made.error().message);
    return;
  }
  // content_ owns the built view and keeps it alive; contentView is only a plain pointer to it.
  content_ = *made;
  contentView = content_.get();
  contentView->setFrame(bounds());
  contentView->setAutoresizingMask(platform::AutoresizingFlexibleWidth |
                                   platform::AutoresizingFlexibleHeight);
  addSubview(content_);
}

void PreviewView::layoutSubviews() {
  if (contentView) contentView->setFrame(bounds());
  // Half the width as the corner radius makes the play backdrop round (60 wide gives 30). It is
  // recomputed on each layout because the bounds change with rotation.
  if (playBackView) playBackView->layer().setCornerRadius(playBackView->bounds().width() / 2);
}

void PreviewView::setGalleryItem(const GalleryItem& item, bool load) {
  commonInit();
  item_ = item;
  // Any load still running for the previous item carries the old generation, so its result is
  // ignored when it arrives.
  ++generation_;
  if (playButton) playButton->setHidden(true);
  if (playBackView) playBackView->setHidden(true);
  if (loadingView) loadingView->startAnimating();
  if (imageView) imageView->setImage(nullptr);
  // Pending lets loadPicture start. Without `load`, the controller calls loadPicture later, once
  // the shown page has finished.
  state_ = PictureState::Pending;
  if (load) loadPicture();
}

void PreviewView::loadPicture() {
  // Loading or Done means the picture is on its way or already shown, so the controller's repeated
  // calls do nothing.
  if (state_ != PictureState::Pending) return;
  state_ = PictureState::Loading;
  const std::uint64_t generation = generation_;
  const platform::PixelSize target = pictureTarget();
  // A cache hit is shown at once, inside this call, so the delegate hears of it before loadPicture
  // returns.
  if (auto cached = gallery::cachedPicture(item_, gallery::PictureUse::Page, target)) {
    showPicture(std::move(cached));
    return;
  }
  // A weak pointer keeps a pending load from holding a page alive that has since been dropped.
  std::weak_ptr<platform::View> weak = sharedFromThis();
  gallery::loadPictureInBackground(item_, gallery::PictureUse::Page, target,
                                   [weak, generation](platform::ImagePtr picture) {
                                     auto page = std::static_pointer_cast<PreviewView>(weak.lock());
                                     // The result is dropped when the page is gone, or when
                                     // setGalleryItem or releasePicture has run since the load
                                     // began.
                                     if (!page || page->generation_ != generation) return;
                                     page->showPicture(std::move(picture));
                                   });
}

void PreviewView::releasePicture() {
  // Bumping the generation discards the result of any load still under way. Pending lets the page
  // load again when it comes back within reach.
  ++generation_;
  state_ = PictureState::Pending;
  if (imageView) imageView->setImage(nullptr);
  if (loadingView) loadingView->startAnimating();
}

// A page is made before it is laid out and turns with the device: the picture is decoded to fit
// a square of the screen's longer side, which covers the page either way round.
platform::PixelSize PreviewView::pictureTarget() {
  // The longer side times the scale, rounded up. Example: a 390×844-point screen at scale 3 gives
  // ceil(844×3) = 2532, so the target is 2532×2532.
  const platform::Size screen = platform::Device::mainScreenSize();
  const int side = static_cast<int>(
      std::ceil(std::max(screen.width, screen.height) * platform::Device::mainScreenScale()));
  return {side, side};
}

void PreviewView::showPicture(platform::ImagePtr picture) {
  // Done is set even when `picture` is null, so a failed load also counts as finished and the
  // controller goes on to the neighbouring pages.
  state_ = PictureState::Done;
  if (imageView) imageView->setImage(std::move(picture));
  if (loadingView) loadingView->stopAnimating();
  // The play controls, hidden by setGalleryItem, come back only for a video and only once its
  // frame is there.
  if (item_.isVideo()) {
    if (playButton) playButton->setHidden(false);
    if (playBackView) playBackView->setHidden(false);
  }
  if (delegate_) delegate_->pageDidFinishLoading(this);
}

void PreviewView::playAction(platform::View*) {
  if (!item_.isVideo()) return;  // the play area of a photo page does nothing
  if (delegate_) delegate_->didSelectPlay();
}

}  // namespace umbrix

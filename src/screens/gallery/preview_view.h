#pragma once
// One page of the preview: the photo or the video's frame over the whole page, a busy indicator
// while it loads, and for a video a play symbol on a round backdrop whose button tells the
// delegate. The page's elements come from the "PreviewView" layout, owned by the page.
//
// Main thread only; the picture loads on the shared concurrent queue.

#include <cstdint>
#include <memory>

#include "media/gallery_item.h"
#include "platform/image/image_codec.h"
#include "platform/ui/controls.h"
#include "platform/ui/view.h"

namespace umbrix {

class PreviewDelegate {
 public:
  virtual ~PreviewDelegate() = default;
  virtual void didSelectPlay() = 0;
  // The page's picture arrived, or could not be had.
  virtual void pageDidFinishLoading(class PreviewView*) {}
};

class PreviewView : public platform::View {
 public:
  explicit PreviewView(platform::Rect frame = {});
  std::string typeName() const override { return "PreviewView"; }
  // The page's elements and its play action, for the "PreviewView" layout.
  static void registerLayoutClass();

  void commonInit();
  void layoutSubviews() override;
  // Shows the busy indicator until the item's picture, decoded at the screen's size, arrives;
  // without `load` the picture waits for loadPicture().
  void setGalleryItem(const GalleryItem& item, bool load = true);
  // Starts loading the picture, unless it is there or on its way.
  void loadPicture();
  // Whether the picture (or the failure to get it) has arrived.
  bool hasFinishedLoading() const { return state_ == PictureState::Done; }
  // Drops the picture (and any still loading): the page went far from the one shown.
  void releasePicture();
  const GalleryItem& galleryItem() const { return item_; }
  PreviewDelegate* delegate() const { return delegate_; }
  void setDelegate(PreviewDelegate* delegate) { delegate_ = delegate; }
  void playAction(platform::View* sender);
  // The size, in pixels, a page's picture is decoded to fit.
  static platform::PixelSize pictureTarget();

  // Elements of the "PreviewView" layout.
  platform::View* contentView = nullptr;
  platform::ImageView* imageView = nullptr;
  platform::ImageView* playButton = nullptr;
  platform::BusyIndicator* loadingView = nullptr;
  platform::View* playBackView = nullptr;

 private:
  void showPicture(platform::ImagePtr picture);
  PreviewDelegate* delegate_ = nullptr;
  platform::ViewPtr content_;
  GalleryItem item_;
  std::uint64_t generation_ = 0;
  enum class PictureState { Pending, Loading, Done };
  PictureState state_ = PictureState::Pending;
  bool initialized_ = false;
};

}  // namespace umbrix

#pragma once
// The gallery screen: every photo and video of the media library as a grid of squares, newest
// first. A tap opens the preview at the item; a long press starts selection mode, in which
// dragging selects every item the finger passes, taps toggle items and the trash button deletes
// the selected items, after a confirmation, from the photo library and then from the media
// library folder.
//
// Main thread only, except the photo library's completion (on the library's queue), which
// removes the files there and sends the reload back to the main thread.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "media/gallery_item.h"
#include "platform/ui/controller.h"
#include "platform/ui/controls.h"
#include "platform/ui/gestures.h"
#include "platform/ui/scroll.h"
#include "screens/gallery/media_services.h"

namespace platform {
class PhotoLibrary;
class UserDefaults;
}  // namespace platform

namespace umbrix {

class GalleryViewController : public platform::ViewController,
                              public MediaServices,
                              public platform::CollectionViewDataSource,
                              public platform::CollectionViewDelegate {
 public:
  GalleryViewController();
  ~GalleryViewController() override;
  std::string typeName() const override { return "GalleryViewController"; }
  // Makes the screen the layouts' "GalleryViewController" and its cell their "GalleryCell".
  static void registerLayoutClass();

  // ---- life cycle
  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;
  void viewWillTransitionToSize(platform::Size size,
                                platform::TransitionCoordinator& coordinator) override;

  // ---- actions
  void backAction(platform::View* sender);
  // Escape leaves selection mode, else goes back; Delete asks to delete the selected items.
  bool handleKeyCommand(platform::KeyCommand command) override;
  void doneAction(platform::View* sender);
  void handleLongPress(platform::GestureRecognizer* recognizer);
  void handleTap(platform::GestureRecognizer* recognizer);
  void trashAction(platform::View* sender);

  // ---- operations
  void removeSelectedItems();
  void loadPhotos();
  // The confirmation's message for `count` selected items.
  static std::string deleteMessage(unsigned long count);

  // ---- grid
  int numberOfItemsInSection(platform::CollectionView* collectionView, int section) override;
  platform::CollectionViewCellPtr cellForItemAtIndexPath(platform::CollectionView* collectionView,
                                                         platform::IndexPath indexPath) override;
  std::optional<platform::Size> sizeForItemAtIndexPath(platform::CollectionView* collectionView,
                                                       platform::FlowLayout* layout,
                                                       platform::IndexPath indexPath) override;
  std::optional<double> minimumInteritemSpacingForSectionAtIndex(
      platform::CollectionView* collectionView, platform::FlowLayout* layout, int section) override;
  std::optional<double> minimumLineSpacingForSectionAtIndex(
      platform::CollectionView* collectionView, platform::FlowLayout* layout, int section) override;
  // The width left over beside the four columns is shared by both edges: the grid is centred.
  std::optional<platform::EdgeInsets> insetForSectionAtIndex(
      platform::CollectionView* collectionView, platform::FlowLayout* layout, int section) override;
  void didDeselectItemAtIndexPath(platform::CollectionView*, platform::IndexPath) override {}
  // A cell scrolled away gives up its picture: the grid holds only what is on screen.
  void didEndDisplayingCell(platform::CollectionView*, platform::CollectionViewCell* cell,
                            platform::IndexPath) override;

  const std::vector<GalleryItem>& galleryItems() const { return galleryItems_; }
  const std::set<platform::IndexPath>& selectedIndexes() const { return selectedIndexes_; }
  bool isSelecting() const { return galleryCV && galleryCV->allowsMultipleSelection(); }
  platform::LongPressGestureRecognizer* longPressRecognizer() const { return longPress_.get(); }
  platform::TapGestureRecognizer* tapRecognizer() const { return tap_.get(); }

  // Elements of the scene.
  platform::CollectionView* galleryCV = nullptr;
  platform::Button* trashButton = nullptr;

  static constexpr const char* kCellIdentifier = "GalleryCell";

 private:
  std::optional<platform::IndexPath> itemUnder(platform::GestureRecognizer* recognizer) const;
  void setSelecting(bool selecting);

  std::vector<GalleryItem> galleryItems_;
  std::set<platform::IndexPath> selectedIndexes_;
  std::shared_ptr<platform::LongPressGestureRecognizer> longPress_;
  std::shared_ptr<platform::TapGestureRecognizer> tap_;
};

}  // namespace umbrix

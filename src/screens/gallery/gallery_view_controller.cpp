/*
 * Runs the gallery grid. loadPhotos asks the app to list the captures again, turns them into
 * gallery items and reloads the grid, and the data-source and flow-layout callbacks size four
 * square columns from the grid's width. Gestures added in viewDidLoad drive selection: a long
 * press enters selection mode, kept as the grid's multiple-selection flag, and taps either toggle
 * cells or push a preview. selectedIndexes_ records the selected positions alongside each cell's
 * own mark. Deletion asks for confirmation, removes the photo-library assets, then the capture
 * files and their records, and reloads on the main thread. Callbacks hold the controller weakly,
 * so a closed screen ignores late events.
 */
#include "screens/gallery/gallery_view_controller.h"

#include <cstdio>

#include "media/hk_file_utility.h"
#include "platform/base/device.h"
#include "platform/base/dispatch.h"
#include "platform/base/log.h"
#include "platform/base/user_defaults.h"
#include "platform/photos/photo_library.h"
#include "platform/ui/alert.h"
#include "platform/ui/layout.h"
#include "screens/gallery/gallery_cell.h"
#include "screens/gallery/media_picture.h"
#include "screens/gallery/preview_view_controller.h"

namespace umbrix {

using platform::IndexPath;

namespace {
// A cell is a quarter of the grid's frame width less 3 points: a 375-point grid gives 375·0.25 − 3
// = 90.75-point squares.
constexpr double kItemFraction = 0.25;
constexpr int kColumns = 4;
constexpr double kItemInset = 3;
constexpr double kInteritemSpacing = 0.5;
constexpr double kLineSpacing = 3;
}  // namespace

GalleryViewController::GalleryViewController() = default;
// Clears the grid's data source and delegate so the grid keeps no pointer to this controller once
// it is destroyed.
GalleryViewController::~GalleryViewController() {
  if (galleryCV) {
    galleryCV->setDataSource(nullptr);
    galleryCV->setCollectionDelegate(nullptr);
  }
}

void GalleryViewController::registerLayoutClass() {
  GalleryCell::registerLayoutClass();
  platform::Bindings<GalleryViewController>::shared()
      .outlet("galleryCV", &GalleryViewController::galleryCV)
      .outlet("trashButton", &GalleryViewController::trashButton)
      .action("backAction:", &GalleryViewController::backAction)
      .action("doneAction:", &GalleryViewController::doneAction)
      .action("trashAction:", &GalleryViewController::trashAction);
  platform::Layout::registerControllerClass<GalleryViewController>("GalleryViewController");
}

// ---- life cycle ---------------------------------------------------------------------------------

void GalleryViewController::viewDidLoad() {
  // Without the grid the screen sets up nothing: no cell layout, gestures or data source.
  if (!galleryCV) {
    platform::log("The gallery screen has no grid");
    return;
  }
  galleryCV->registerCellLayout("GalleryCell", kCellIdentifier);
  galleryCV->setDataSource(this);
  galleryCV->setCollectionDelegate(this);
  // The cells keep the selection themselves; the grid's own touch selection stays out of it.
  galleryCV->setAllowsSelection(false);
  galleryCV->setAllowsMultipleSelection(false);

  // The recognizers hold the controller weakly; a strong capture would form a cycle with
  // longPress_ and tap_, which the controller owns.
  std::weak_ptr<platform::ViewController> weak = weak_from_this();
  longPress_ = std::make_shared<platform::LongPressGestureRecognizer>(
      [weak](platform::GestureRecognizer& g) {
        if (auto self = std::static_pointer_cast<GalleryViewController>(weak.lock()))
          self->handleLongPress(&g);
      });
  // Holds touches back from the grid until the long press is recognized or fails.
  longPress_->setDelaysTouchesBegan(true);
  galleryCV->addGestureRecognizer(longPress_);
  tap_ = std::make_shared<platform::TapGestureRecognizer>([weak](platform::GestureRecognizer& g) {
    if (auto self = std::static_pointer_cast<GalleryViewController>(weak.lock()))
      self->handleTap(&g);
  });
  galleryCV->addGestureRecognizer(tap_);

  // Starts outside selection mode with nothing selected.
  selectedIndexes_.clear();
  if (trashButton) trashButton->setHidden(true);
}

void GalleryViewController::viewWillAppear(bool) {
  loadPhotos();
  // Every orientation while the gallery shows; on leaving, iPads keep all of them and phones
  // return to portrait.
  app().setAllowedOrientations(platform::kOrientationMaskAll);
}

void GalleryViewController::viewWillDisappear(bool) {
  app().setAllowedOrientations(platform::Device::isPad() ? platform::kOrientationMaskAll
                                                         : platform::kOrientationMaskPortrait);
}

void GalleryViewController::viewWillTransitionToSize(platform::Size size,
                                                     platform::TransitionCoordinator& coordinator) {
  platform::ViewController::viewWillTransitionToSize(size, coordinator);
  std::weak_ptr<platform::ViewController> weak = weak_from_this();
  // Item sizes follow the grid's width, so the grid reloads during the rotation to resize its
  // squares.
  coordinator.animateAlongsideTransition([weak] {
    auto self = std::static_pointer_cast<GalleryViewController>(weak.lock());
    if (self && self->galleryCV) self->galleryCV->reloadData();
  });
}

// ---- actions ------------------------------------------------------------------------------------

void GalleryViewController::backAction(platform::View*) {
  if (auto* navigation = navigationController()) navigation->popViewController(true);
}

bool GalleryViewController::handleKeyCommand(platform::KeyCommand command) {
  switch (command) {
    case platform::KeyCommand::Back:
      // Back first ends selection mode; otherwise a presented gallery is dismissed and a pushed
      // one is popped.
      if (isSelecting()) {
        setSelecting(false);
      } else if (presentingViewController()) {
        doneAction(nullptr);
      } else {
        backAction(nullptr);
      }
      return true;
    case platform::KeyCommand::Delete:
      // Returns false, reporting the key unhandled, outside selection mode or when nothing is
      // selected.
      if (!isSelecting() || selectedIndexes_.empty()) return false;
      trashAction(nullptr);
      return true;
    default:
      return false;
  }
}

void GalleryViewController::doneAction(platform::View*) {
  if (presentingViewController()) dismissViewController(true);
}

std::optional<IndexPath> GalleryViewController::itemUnder(
    platform::GestureRecognizer* recognizer) const {
  // No position when there is no grid or recognizer, or when the touch is off every item.
  if (!galleryCV || !recognizer) return std::nullopt;
  return galleryCV->indexPathForItemAtPoint(recognizer->locationInView(galleryCV));
}

void GalleryViewController::setSelecting(bool selecting) {
  // The grid's multiple-selection flag is the selection mode itself (see isSelecting); the trash
  // button shows only in that mode.
  if (galleryCV) galleryCV->setAllowsMultipleSelection(selecting);
  if (trashButton) trashButton->setHidden(!selecting);
}

void GalleryViewController::handleLongPress(platform::GestureRecognizer* recognizer) {
  const auto position = itemUnder(recognizer);
  if (!position) return;
  // Only a visible cell gets its mark now; a cell built later takes it from selectedIndexes_ in
  // cellForItemAtIndexPath.
  if (auto* cell = galleryCV->cellForItemAtIndexPath(*position)) cell->setSelected(true);
  selectedIndexes_.insert(*position);
  setSelecting(true);
}

void GalleryViewController::handleTap(platform::GestureRecognizer* recognizer) {
  const auto position = itemUnder(recognizer);
  if (!position) return;
  if (isSelecting()) {
    // Toggles from the set when the cell is off screen, but from the cell's own mark when it is
    // visible, so the set follows what the user sees.
    bool selected = !selectedIndexes_.count(*position);
    if (auto* cell = galleryCV->cellForItemAtIndexPath(*position)) {
      selected = !cell->isSelected();
      cell->setSelected(selected);
    }
    if (selected) {
      selectedIndexes_.insert(*position);
    } else {
      selectedIndexes_.erase(*position);
    }
    // Deselecting the last item leaves selection mode and hides the trash button.
    if (selectedIndexes_.empty()) setSelecting(false);
    return;
  }
  // Outside selection mode a tap opens the preview at the tapped item. The preview gets the whole
  // list and this screen's media services, and is pushed only when there is a navigation
  // controller.
  auto made = platform::Layout::instantiate<PreviewViewController>(layoutResource(),
                                                                   "PreviewViewController");
  if (!made) {
    platform::log("Could not build the %@ screen: %@", "PreviewViewController",
                  made.error().message);
    return;
  }
  (*made)->setCurrentIndex(position->item);
  (*made)->setGalleryItems(galleryItems_);
  (*made)->setIsFromGallery(true);
  shareMediaServicesWith(**made);
  if (auto* navigation = navigationController()) navigation->pushViewController(*made, true);
}

std::string GalleryViewController::deleteMessage(unsigned long count) {
  // For example, 1 gives "Do you want to delete 1 item?" and 3 gives "Do you want to delete 3
  // items?".
  return "Do you want to delete " + std::to_string(count) + " " + (count == 1 ? "item" : "items") +
         "?";
}

void GalleryViewController::trashAction(platform::View*) {
  auto alert = platform::AlertController::alertControllerWithTitle(
      "Delete Items", deleteMessage(selectedIndexes_.size()),
      platform::AlertControllerStyle::Alert);
  std::weak_ptr<platform::ViewController> weak = weak_from_this();
  alert->addAction(platform::AlertAction::actionWithTitle(
      "Delete", platform::AlertActionStyle::Destructive, [weak](platform::AlertAction&) {
        // The action holds the controller weakly; if the controller is gone by the time the user
        // confirms, nothing is deleted.
        if (auto self = std::static_pointer_cast<GalleryViewController>(weak.lock()))
          self->removeSelectedItems();
      }));
  alert->addAction(
      platform::AlertAction::actionWithTitle("Cancel", platform::AlertActionStyle::Cancel));
  presentViewController(alert, true);
}

// ---- deletion and loading -----------------------------------------------------------------------

void GalleryViewController::removeSelectedItems() {
  // Collects each selected capture's path and, where the defaults hold one under the file's name,
  // its photo-library asset identifier. Positions beyond the current list are skipped.
  std::vector<std::string> identifiers;
  std::vector<std::string> paths;
  for (const IndexPath& position : selectedIndexes_) {
    if (position.item < 0 || position.item >= static_cast<int>(galleryItems_.size())) continue;
    const std::string& path = galleryItems_[position.item].urlString();
    if (auto identifier = defaults().stringForKey(gallery::mediaFileName(path)))
      identifiers.push_back(*identifier);
    paths.push_back(path);
  }
  // Selection ends at once, before the library answers.
  selectedIndexes_.clear();
  setSelecting(false);

  // The completion reaches the library and defaults through these pointers; the controller itself
  // it holds only weakly.
  platform::PhotoLibrary* library = &this->library();
  platform::UserDefaults* records = &defaults();
  std::weak_ptr<platform::ViewController> weak = weak_from_this();
  library->performChanges(
      [identifiers] {
        platform::AssetChangeRequest::deleteAssetsWithLocalIdentifiers(identifiers);
      },
      [library, records, paths, weak](platform::Result<void> deleted) {
        // Declined (or failed) while the application may use the photo library: the two
        // libraries stay as they are. Without access the mirrored copies are out of reach and
        // the captures go anyway.
        if (!deleted &&
            library->authorizationStatus() == platform::PhotoAuthorizationStatus::Authorized)
          return;
        // Each capture goes wholly: medium, thumbnail and photo-library record. Only files go:
        // a folder under a medium's name is left whole (and logged), and so is its record.
        bool failed = false;
        // A capture whose files cannot be deleted keeps its record; the other captures still go.
        for (const std::string& path : paths) {
          if (!HKFileUtility::deleteCaptureFiles(path)) {
            failed = true;
            continue;
          }
          records->removeObjectForKey(gallery::mediaFileName(path));
        }
        // After any failure the grid keeps its old list until it is next loaded, for example when
        // the screen appears again.
        if (failed) return;
        // The reload goes back to the main thread, where the grid lives.
        platform::DispatchQueue::main().async([weak] {
          if (auto self = std::static_pointer_cast<GalleryViewController>(weak.lock()))
            self->loadPhotos();
        });
      });
}

void GalleryViewController::loadPhotos() {
  galleryItems_.clear();
  // Listed again first, because captures() returns the last listing and the media library may have
  // changed since.
  app().reloadCaptures();
  galleryItems_ = gallery::galleryItemsForPaths(app().captures());
  if (!galleryCV) return;
  galleryCV->reloadData();
  galleryCV->performBatchUpdates([] {});
}

// ---- grid ---------------------------------------------------------------------------------------

int GalleryViewController::numberOfItemsInSection(platform::CollectionView*, int) {
  return static_cast<int>(galleryItems_.size());
}

platform::CollectionViewCellPtr GalleryViewController::cellForItemAtIndexPath(
    platform::CollectionView* collectionView, IndexPath indexPath) {
  auto cell = collectionView->dequeueReusableCell(kCellIdentifier, indexPath);
  // Both ways: a reused cell must not keep the mark of the item it showed before.
  cell->setSelected(selectedIndexes_.count(indexPath) > 0);
  if (auto* galleryCell = dynamic_cast<GalleryCell*>(cell.get())) {
    if (indexPath.item >= 0 && indexPath.item < static_cast<int>(galleryItems_.size())) {
      // Matches sizeForItemAtIndexPath, so pictures are decoded at the square's size; with no
      // grid, zero makes the cell use its own bounds.
      galleryCell->setPictureSide(
          galleryCV ? galleryCV->frame().width() * kItemFraction - kItemInset : 0);
      galleryCell->setGalleryItem(galleryItems_[indexPath.item]);
    }
  }
  return cell;
}

void GalleryViewController::didEndDisplayingCell(platform::CollectionView*,
                                                 platform::CollectionViewCell* cell, IndexPath) {
  // This also bumps the cell's generation, so a picture still loading for it is dropped.
  if (auto* galleryCell = dynamic_cast<GalleryCell*>(cell)) galleryCell->releasePicture();
}

std::optional<platform::Size> GalleryViewController::sizeForItemAtIndexPath(
    platform::CollectionView* collectionView, platform::FlowLayout*, IndexPath) {
  const double side = collectionView->frame().width() * kItemFraction - kItemInset;
  return platform::Size{side, side};
}

std::optional<double> GalleryViewController::minimumInteritemSpacingForSectionAtIndex(
    platform::CollectionView*, platform::FlowLayout*, int) {
  return kInteritemSpacing;
}

std::optional<platform::EdgeInsets> GalleryViewController::insetForSectionAtIndex(
    platform::CollectionView* collectionView, platform::FlowLayout* layout, int) {
  // Keeps the layout's top and bottom insets and centres the four columns. Width 375 and side
  // 90.75 give a row of 4·90.75 + 3·0.5 = 364.5, leaving 5.25 points on each side; the inset never
  // goes below zero.
  platform::EdgeInsets inset = layout ? layout->sectionInset() : platform::EdgeInsets{};
  const double width = collectionView->bounds().width();
  const double side = collectionView->frame().width() * kItemFraction - kItemInset;
  const double row = kColumns * side + (kColumns - 1) * kInteritemSpacing;
  inset.left = inset.right = std::max(0.0, (width - row) / 2);
  return inset;
}

std::optional<double> GalleryViewController::minimumLineSpacingForSectionAtIndex(
    platform::CollectionView*, platform::FlowLayout*, int) {
  return kLineSpacing;
}

}  // namespace umbrix

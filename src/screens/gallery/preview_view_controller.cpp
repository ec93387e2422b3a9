/*
 * Shows the gallery items in a scroll view whose content spans every item, but keeps only a window
 * of at most 2×kPageReach+1 PreviewView pages, each placed at its item's position. The scroll
 * callbacks re-centre the window through syncPages: it reuses pages by path, sets leaving pages
 * aside in a spare pool, and starts loading only the shown page; each pageDidFinishLoading then
 * loads the neighbours, nearest first. Share, delete and play act on currentIndex_. Deletion goes
 * through the photo library's completion and posts back to the main thread to drop the item and
 * lay out again. The playback factory is process-wide state guarded by a mutex.
 */
#include "screens/gallery/preview_view_controller.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "media/hk_file_utility.h"
#include "platform/av/playback/movie_playback.h"
#include "platform/base/dispatch.h"
#include "platform/base/log.h"
#include "platform/base/notification_center.h"
#include "platform/base/paths.h"
#include "platform/base/user_defaults.h"
#include "platform/image/image_codec.h"
#include "platform/photos/photo_library.h"
#include "platform/ui/alert.h"
#include "platform/ui/application.h"
#include "platform/ui/desktop.h"
#include "platform/ui/layout.h"
#include "platform/ui/pasteboard.h"
#include "platform/ui/share_sheet.h"
#include "screens/gallery/gallery_view_controller.h"
#include "screens/gallery/media_picture.h"

namespace umbrix {

namespace {
// setPlaybackFactory and didSelectPlay touch the shared factory only while holding this mutex.
std::mutex factoryMutex;
PreviewViewController::PlaybackFactory& playbackFactory() {
  // The factory is a function-local static made on first use. While it is empty, didSelectPlay
  // falls back to MoviePlayback::open.
  static PreviewViewController::PlaybackFactory factory;
  return factory;
}
}  // namespace

PreviewViewController::PreviewViewController() = default;

PreviewViewController::~PreviewViewController() {
  // Removes the end-of-play observer so the notification centre no longer holds this screen's
  // callback.
  stopObservingPlayer();
  // The scroll view and the pages are shared objects that can outlive this screen, so their
  // delegate pointers back to it are cleared here.
  if (scrollView) scrollView->setDelegate(nullptr);
  for (auto& page : previewItems_) page->setDelegate(nullptr);
  for (auto& page : sparePages_) page->setDelegate(nullptr);
}

void PreviewViewController::registerLayoutClass() {
  // The page's bindings are registered first, so the page layout can be built when the screen
  // makes its pages.
  PreviewView::registerLayoutClass();
  platform::Bindings<PreviewViewController>::shared()
      .outlet("scrollView", &PreviewViewController::scrollView)
      .outlet("navTitle", &PreviewViewController::navTitle)
      .outlet("scrollSuperView", &PreviewViewController::scrollSuperView)
      .action("backAction:", &PreviewViewController::backAction)
      .action("shareAction:", &PreviewViewController::shareAction)
      .action("deleteAction:", &PreviewViewController::deleteAction);
  platform::Layout::registerControllerClass<PreviewViewController>("PreviewViewController");
}

void PreviewViewController::setPlaybackFactory(PlaybackFactory factory) {
  std::lock_guard lock(factoryMutex);
  playbackFactory() = std::move(factory);
}

// ---- life cycle ---------------------------------------------------------------------------------

void PreviewViewController::viewDidLoad() {
  // The delegate is set before any page exists, so the scroll callbacks can reach syncPages.
  if (scrollView) scrollView->setDelegate(this);
  if (!isFromGallery_) {
    if (auto* navigation = navigationController()) {
      auto made = platform::Layout::instantiate<GalleryViewController>(layoutResource(),
                                                                       "GalleryViewController");
      if (made) {
        // The new gallery screen gets the same app, photo library and defaults as this screen.
        shareMediaServicesWith(**made);
        auto stack = navigation->viewControllers();
        // Inserting before the last entry, which is this screen, puts the gallery directly beneath
        // it: [Camera, Preview] becomes [Camera, Gallery, Preview]. On an empty stack the gallery
        // is appended.
        stack.insert(stack.empty() ? stack.end() : stack.end() - 1, *made);
        navigation->setViewControllers(std::move(stack), false);
      } else {
        platform::log("Could not build the %@ screen: %@", "GalleryViewController",
                      made.error().message);
      }
    }
    // Only when opened from the camera are the items read from the app's captures; the gallery
    // opener sets them itself.
    loadPhotos();
  }
  createPreviewItems();
  updateTitle();
}

void PreviewViewController::viewWillAppear(bool) {
  // Lets this screen turn to any orientation while it is shown.
  app().setAllowedOrientations(platform::kOrientationMaskAll);
}

void PreviewViewController::viewDidLayoutSubviews() {
  layoutViews();
}

platform::InterfaceOrientationMask PreviewViewController::supportedInterfaceOrientations() const {
  return platform::kOrientationMaskAll;
}

// ---- pages --------------------------------------------------------------------------------------

void PreviewViewController::loadPhotos() {
  // The captures are reloaded first, so a capture taken just before opening is included.
  app().reloadCaptures();
  galleryItems_ = gallery::galleryItemsForPaths(app().captures());
}

void PreviewViewController::createPreviewItems() {
  // shownPage_ starts at the same position, so the first scroll callback at that position does not
  // sync again.
  shownPage_ = currentIndex_;
  syncPages(currentIndex_);
}

// Only the pages within reach of the one shown exist; the pager's content is as wide as every
// item, so paging and the title work on positions while the pages follow. Pages that stay keep
// their pictures, pages that leave give theirs up and are kept aside to show other items, and
// the new ones load nearest first.
void PreviewViewController::syncPages(std::int32_t center) {
  // Example: 10 items and center 12 clamp to 9, giving first 7, last 9, and three pages. With no
  // items, first 0 and last −1 give an empty page list.
  const auto count = static_cast<std::int32_t>(galleryItems_.size());
  std::int32_t first = 0;
  std::int32_t last = -1;
  if (count > 0) {
    center = std::clamp(center, 0, count - 1);
    first = std::max(0, center - kPageReach);
    last = std::min(count - 1, center + kPageReach);
  }
  // Pages are keyed by path, so a page keeps its picture even when its position shifts, for
  // example after a deletion.
  std::unordered_map<std::string, std::shared_ptr<PreviewView>> kept;
  for (auto& page : previewItems_) kept.emplace(page->galleryItem().urlString(), page);

  std::vector<std::shared_ptr<PreviewView>> pages(static_cast<std::size_t>(last - first + 1));
  std::vector<std::int32_t> missing;
  for (std::int32_t i = first; i <= last; ++i) {
    auto it = kept.find(galleryItems_[i].urlString());
    if (it != kept.end()) {
      pages[i - first] = it->second;
      // Each page is taken at most once; what is left in `kept` are the pages leaving the window.
      kept.erase(it);
    } else {
      missing.push_back(i);
    }
  }
  // Leaving pages drop their picture and their place in the scroll view. The pool holds at most
  // 2×2+1 = 5; any beyond that are let go with their delegate cleared.
  for (auto& [path, page] : kept) {
    page->releasePicture();
    page->removeFromSuperview();
    if (sparePages_.size() < static_cast<std::size_t>(2 * kPageReach + 1))
      sparePages_.push_back(page);
    else
      page->setDelegate(nullptr);
  }
  // The stable sort puts the nearest pages first and keeps ties in ascending order: with center 5,
  // the missing positions 3, 4, 6, 7 become 4, 6, 3, 7.
  std::stable_sort(missing.begin(), missing.end(), [center](std::int32_t a, std::int32_t b) {
    return std::abs(a - center) < std::abs(b - center);
  });
  for (std::int32_t i : missing) {
    std::shared_ptr<PreviewView> page;
    // Pages from the pool already have this screen as delegate from when they were made; only new
    // pages need it set.
    if (!sparePages_.empty()) {
      page = sparePages_.back();
      sparePages_.pop_back();
    } else {
      page = std::make_shared<PreviewView>(platform::Rect{});
      page->setDelegate(this);
    }
    // The shown page first; the others wait for it, so it has the loaders to itself.
    page->setGalleryItem(galleryItems_[i], i == center);
    pages[i - first] = page;
  }
  // The window and its centre are recorded before placing and loading, because both steps read
  // them.
  previewItems_ = std::move(pages);
  firstPageIndex_ = first;
  centerPage_ = center;
  placePages();
  loadNearPagesOnceShownIsDone();
}

void PreviewViewController::loadNearPagesOnceShownIsDone() {
  // `at` is the centre's slot inside the window; it is out of range only when the window is empty.
  const std::int32_t at = centerPage_ - firstPageIndex_;
  if (at < 0 || at >= static_cast<std::int32_t>(previewItems_.size())) return;
  // Turned to a page that was still waiting for the one shown before.
  previewItems_[static_cast<std::size_t>(at)]->loadPicture();
  // Neighbours wait until the shown page is done. Its pageDidFinishLoading calls this again, and
  // then the loop runs.
  if (!previewItems_[static_cast<std::size_t>(at)]->hasFinishedLoading()) return;
  // Loads in the order at+1, at−1, at+2, at−2; pages already loading or done ignore the call.
  for (std::int32_t reach = 1; reach <= kPageReach; ++reach)
    for (std::int32_t side : {at + reach, at - reach})
      if (side >= 0 && side < static_cast<std::int32_t>(previewItems_.size()))
        previewItems_[static_cast<std::size_t>(side)]->loadPicture();
}

// Any page finishing triggers this, but only the centre page's state decides whether the
// neighbours start.
void PreviewViewController::pageDidFinishLoading(PreviewView*) {
  loadNearPagesOnceShownIsDone();
}

void PreviewViewController::placePages() {
  if (!scrollView) return;
  const double width = scrollView->frame().width();
  const double height = scrollView->frame().height();
  for (std::size_t i = 0; i < previewItems_.size(); ++i) {
    const auto& page = previewItems_[i];
    // Slot i sits at absolute position firstPageIndex_+i: with width 400 and first index 7, slot 0
    // starts at x = 2800.
    const auto position = static_cast<double>(firstPageIndex_) + static_cast<double>(i);
    page->setFrame(platform::Rect::make(width * position, 0, width, height));
    // Kept pages are already in the scroll view, so only new or reused pages are added.
    if (page->superview() != scrollView) scrollView->addSubview(page);
  }
}

void PreviewViewController::layoutViews() {
  if (!scrollView) return;
  // Iterates over a copy, because removing subviews changes the list. Every page comes off here,
  // and syncPages and placePages put the window back at the current width.
  for (auto subview : std::vector<platform::ViewPtr>(scrollView->subviews()))
    subview->removeFromSuperview();
  const double width = scrollView->frame().width();
  const double height = scrollView->frame().height();
  // The content covers every item even though only the window's pages exist, so paging moves
  // across the full list.
  scrollView->setContentSize({width * static_cast<double>(galleryItems_.size()), height});
  shownPage_ = currentIndex_;
  syncPages(currentIndex_);
  // shownPage_ already matches currentIndex_, so any scroll callback caused by this offset change
  // finds nothing to sync.
  scrollView->setContentOffset({width * currentIndex_, 0}, false);
}

void PreviewViewController::scrollViewDidScroll(platform::ScrollView* pager) {
  // While a finger drags the pager the pages follow the one mostly in view.
  const double width = pager->frame().width();
  if (width <= 0) return;
  // Rounding picks the page mostly in view: an offset of 1.6 widths gives page 2.
  const auto nearest = static_cast<std::int32_t>(std::round(pager->contentOffset().x / width));
  if (nearest == shownPage_) return;
  shownPage_ = nearest;
  syncPages(nearest);
}

void PreviewViewController::scrollViewDidEndDecelerating(platform::ScrollView* pager) {
  const double width = pager->frame().width();
  // With zero width the previous index is kept.
  if (width > 0)
    currentIndex_ = static_cast<std::int32_t>(std::round(pager->contentOffset().x / width));
  // A drag usually syncs already, so syncing again is needed only when deceleration settles on
  // another page.
  if (currentIndex_ != shownPage_) {
    shownPage_ = currentIndex_;
    syncPages(currentIndex_);
  }
  updateTitle();
}

void PreviewViewController::updateTitle() {
  if (!navTitle) return;
  // Positions are 1-based: index 2 of 10 items reads "3 of 10". The 64-byte buffer holds any two
  // numbers of these types.
  char text[64];
  std::snprintf(text, sizeof text, "%d of %lu", currentIndex_ + 1,
                static_cast<unsigned long>(galleryItems_.size()));
  navTitle->setText(text);
}

// ---- actions ------------------------------------------------------------------------------------

void PreviewViewController::backAction(platform::View*) {
  if (auto* navigation = navigationController()) navigation->popViewController(true);
}

bool PreviewViewController::handleKeyCommand(platform::KeyCommand command) {
  switch (command) {
    case platform::KeyCommand::Back:
      backAction(nullptr);
      return true;
    case platform::KeyCommand::PreviousPage:
    case platform::KeyCommand::NextPage:
      // Turning a page scrolls the pager, and the scroll callbacks resync the pages and the title.
      if (scrollView) scrollView->turnPage(command == platform::KeyCommand::NextPage ? 1 : -1);
      return true;
    case platform::KeyCommand::Delete:
      deleteAction(nullptr);
      return true;
    default:
      return false;
  }
}

void PreviewViewController::shareAction(platform::View*) {
  // Does nothing when the list is empty or the index is out of range.
  if (currentIndex_ < 0 || currentIndex_ >= static_cast<std::int32_t>(galleryItems_.size())) return;
  const GalleryItem& item = galleryItems_[currentIndex_];
  platform::ShareItem shared;
  // A video goes out as its file URL; a photo is decoded from its file and goes out as a picture.
  if (item.isVideo()) {
    shared = platform::ShareItem::fileURL(platform::Paths::fileURL(item.urlString()));
  } else {
    platform::ImagePtr picture = platform::imageFromFile(item.urlString());
    if (!picture) return;  // logged by the decoder; nothing to share
    shared = platform::ShareItem::picture(picture);
  }
  auto sheet =
      std::make_shared<platform::ShareSheetController>(std::vector<platform::ShareItem>{shared});
  addFileActivities(*sheet, item.urlString(), !item.isVideo());
  // A desktop that cannot do what was chosen is said on screen, naming what is missing.
  std::weak_ptr<platform::ViewController> weak = weak_from_this();
  const std::string path = item.urlString();
  sheet->setCompletionHandler([weak, path](const std::string& activity, bool completed) {
    auto self = weak.lock();
    // An alert follows only when a named activity did not complete.
    if (!self || activity.empty() || completed) return;
    const std::string name = std::filesystem::path(path).filename().string();
    std::string title = "Cannot ";
    title += activity;
    std::string message;
    if (activity == platform::ShareSheetController::kOpenActivity) {
      message = "No program on this desktop opens ";
      message += name;
      message += ".";
    } else if (activity == kShowInFolderActivity) {
      message = "Neither a file manager nor a program for folders could show ";
      message += std::filesystem::path(path).parent_path().string();
      message += ".";
    } else {
      // This branch covers Copy Path and any other activity not matched above.
      message = "The clipboard did not take the path of ";
      message += name;
      message += ".";
    }
    auto alert = platform::AlertController::alertControllerWithTitle(title, message);
    alert->addAction(
        platform::AlertAction::actionWithTitle("OK", platform::AlertActionStyle::Cancel));
    self->presentViewController(alert, true);
  });
  presentViewController(sheet, true);
}

// What a desktop offers for a file: a photo goes out as its picture, so opening its file is
// added here (a video's file URL gets the sheet's own "Open"); both can be shown in their
// folder and have their path copied.
void PreviewViewController::addFileActivities(platform::ShareSheetController& sheet,
                                              const std::string& path, bool addOpen) {
  // Only photos get this Open; see the comment above this method.
  if (addOpen)
    sheet.addActivity(
        platform::ShareSheetController::kOpenActivity,
        [path](const std::vector<platform::ShareItem>&) {
          return platform::Application::shared().openURL(platform::Paths::fileURL(path));
        });
  sheet.addActivity(kShowInFolderActivity, [path](const std::vector<platform::ShareItem>&) {
    return platform::showInFolder(path);
  });
  sheet.addActivity(kCopyPathActivity, [path](const std::vector<platform::ShareItem>&) {
    return platform::Pasteboard::setString(path);
  });
}

void PreviewViewController::deleteAction(platform::View*) {
  if (currentIndex_ < 0 || currentIndex_ >= static_cast<std::int32_t>(galleryItems_.size())) return;
  // The path is copied now, because the index may change before the library's completion runs.
  const std::string path = galleryItems_[currentIndex_].urlString();
  std::vector<std::string> identifiers;
  // The defaults map the file name to the library's local identifier. Without a record, an empty
  // list is passed for deletion.
  if (auto identifier = defaults().stringForKey(gallery::mediaFileName(path)))
    identifiers.push_back(*identifier);
  // These pointers are captured for the completion, which runs on the library's queue.
  platform::PhotoLibrary* library = &this->library();
  platform::UserDefaults* records = &defaults();
  std::weak_ptr<platform::ViewController> weak = weak_from_this();
  library->performChanges(
      [identifiers] {
        platform::AssetChangeRequest::deleteAssetsWithLocalIdentifiers(identifiers);
      },
      [library, records, path, weak](platform::Result<void> deleted) {
        // Goes on when the deletion succeeded, or when the library is not authorized, so a capture
        // with no reachable record can still be removed locally.
        if (!deleted &&
            library->authorizationStatus() == platform::PhotoAuthorizationStatus::Authorized)
          return;
        // The capture goes wholly: medium, thumbnail and photo-library record. Only a file goes:
        // a folder under a medium's name is left whole (and logged), and so is its record.
        if (!HKFileUtility::deleteCaptureFiles(path)) return;
        // The record is removed only after the capture's files are gone.
        records->removeObjectForKey(gallery::mediaFileName(path));
        // List and view changes belong to the main thread; the item is passed by path, not by
        // index.
        platform::DispatchQueue::main().async([weak, path] {
          if (auto self = std::static_pointer_cast<PreviewViewController>(weak.lock()))
            self->removeCurrentItem(path);
        });
      });
}

// The item is looked up by its path again: the page shown may have changed while the photo
// library asked, and the page turned to must not be the one dropped.
void PreviewViewController::removeCurrentItem(const std::string& path) {
  std::size_t index = 0;
  while (index < galleryItems_.size() && galleryItems_[index].urlString() != path) ++index;
  if (index >= galleryItems_.size()) return;
  galleryItems_.erase(galleryItems_.begin() + static_cast<std::ptrdiff_t>(index));
  // An item removed at or before the current one shifts it back by one: with current 3, removing 1
  // gives 2, removing 3 gives 2 (the previous item), and removing 4 leaves 3.
  if (static_cast<std::int32_t>(index) <= currentIndex_) currentIndex_ -= 1;
  // Removing item 0 while at 0 gives −1, which is raised back to 0.
  if (currentIndex_ < 0) currentIndex_ = 0;
  if (!galleryItems_.empty()) {
    layoutViews();
    updateTitle();
  } else {
    // With no items left, syncPages(0) releases every page before the screen pops.
    syncPages(0);
    if (auto* navigation = navigationController()) navigation->popViewController(true);
  }
}

void PreviewViewController::didSelectPlay() {
  if (currentIndex_ < 0 || currentIndex_ >= static_cast<std::int32_t>(galleryItems_.size())) return;
  const std::string path = galleryItems_[currentIndex_].urlString();
  // The factory is copied under the lock and called outside it, so it runs without holding the
  // mutex.
  PlaybackFactory factory;
  {
    std::lock_guard lock(factoryMutex);
    factory = playbackFactory();
  }
  std::shared_ptr<platform::PlaybackSource> source =
      factory ? factory(path) : platform::MoviePlayback::open(path).valueOr(nullptr);
  if (!source) {
    platform::log("No player for %@", path);
    return;
  }
  // Only one end-of-play observer exists at a time; a previous one is removed first.
  stopObservingPlayer();
  playerViewController_ = std::make_shared<platform::PlayerScreenController>(source);
  source->play();
  std::weak_ptr<platform::ViewController> weak = weak_from_this();
  // The raw pointer is only compared with the notification's object, never dereferenced.
  platform::PlaybackSource* raw = source.get();
  playerObserver_ = platform::NotificationCenter::defaultCenter().addObserver(
      platform::kPlayerItemDidPlayToEndTimeNotification,
      [weak, raw](const platform::Notification& note) {
        // any_cast on a pointer gives null when the object holds another type, so that
        // notification is ignored, as is one from another player.
        auto* object = std::any_cast<platform::PlaybackSource*>(&note.object);
        if (!object || *object != raw) return;
        if (auto self = std::static_pointer_cast<PreviewViewController>(weak.lock()))
          self->playerDidFinishPlaying();
      });
  presentViewController(playerViewController_, true);
}

void PreviewViewController::playerDidFinishPlaying() {
  stopObservingPlayer();
  // Closed by the user already: nothing to dismiss.
  if (playerViewController_ && playerViewController_->presentingViewController())
    playerViewController_->dismissViewController(true);
  // Rebuilds the pages and the offset for the scroll view's current size.
  layoutViews();
}

void PreviewViewController::stopObservingPlayer() {
  if (playerObserver_)
    platform::NotificationCenter::defaultCenter().removeObserver(playerObserver_);
  // Zero marks that no observer is registered.
  playerObserver_ = 0;
}

}  // namespace umbrix

#include "screens/gallery/preview_view_controller.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "app/app_delegate.h"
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

namespace {
std::mutex factoryMutex;
PreviewViewController::PlaybackFactory& playbackFactory() {
  static PreviewViewController::PlaybackFactory factory;
  return factory;
}
}  // namespace

PreviewViewController::PreviewViewController() = default;

PreviewViewController::~PreviewViewController() {
  stopObservingPlayer();
  if (scrollView) scrollView->setDelegate(nullptr);
  for (auto& page : previewItems_) page->setDelegate(nullptr);
}

void PreviewViewController::registerLayoutClass() {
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
  if (scrollView) scrollView->setDelegate(this);
  if (!isFromGallery_) {
    if (auto* navigation = navigationController()) {
      auto made = platform::Layout::instantiate<GalleryViewController>(layoutResource(),
                                                                       "GalleryViewController");
      if (made) {
        shareMediaServicesWith(*made.value);
        auto stack = navigation->viewControllers();
        stack.insert(stack.empty() ? stack.end() : stack.end() - 1, made.value);
        navigation->setViewControllers(std::move(stack), false);
      } else {
        platform::log("Could not build the %@ screen: %@", "GalleryViewController",
                      made.error->description());
      }
    }
    loadPhotos();
  }
  createPreviewItems();
  updateTitle();
}

void PreviewViewController::viewWillAppear(bool) {
  app().setOrientation(OrientationMaskAll);
}

void PreviewViewController::viewDidLayoutSubviews() {
  layoutViews();
}

platform::InterfaceOrientationMask PreviewViewController::supportedInterfaceOrientations() const {
  return platform::kOrientationMaskAll;
}

// ---- pages --------------------------------------------------------------------------------------

void PreviewViewController::loadPhotos() {
  app().reloadAssetsCache();
  galleryItems_ = gallery::galleryItemsForPaths(app().allAssetPathsCache());
}

void PreviewViewController::createPreviewItems() {
  for (auto& page : previewItems_) page->setDelegate(nullptr);
  previewItems_.clear();
  for (const GalleryItem& item : galleryItems_) {
    auto page = std::make_shared<PreviewView>(platform::Rect{});
    page->setDelegate(this);
    page->setGalleryItem(item);
    previewItems_.push_back(page);
  }
}

void PreviewViewController::layoutViews() {
  if (!scrollView) return;
  for (auto subview : std::vector<platform::ViewPtr>(scrollView->subviews()))
    subview->removeFromSuperview();
  const double width = scrollView->frame().width();
  const double height = scrollView->frame().height();
  scrollView->setContentSize({width * static_cast<double>(previewItems_.size()), height});
  for (std::size_t i = 0; i < previewItems_.size(); ++i) {
    previewItems_[i]->setFrame(
        platform::Rect::make(width * static_cast<double>(i), 0, width, height));
    scrollView->addSubview(previewItems_[i]);
  }
  scrollView->setContentOffset({width * currentIndex_, 0}, false);
}

void PreviewViewController::scrollViewDidEndDecelerating(platform::ScrollView* pager) {
  const double width = pager->frame().width();
  if (width > 0)
    currentIndex_ = static_cast<std::int32_t>(std::round(pager->contentOffset().x / width));
  updateTitle();
}

void PreviewViewController::updateTitle() {
  if (!navTitle) return;
  char text[64];
  std::snprintf(text, sizeof text, "%d of %lu", currentIndex_ + 1,
                static_cast<unsigned long>(galleryItems_.size()));
  navTitle->setText(text);
}

// ---- actions ------------------------------------------------------------------------------------

void PreviewViewController::backAction(platform::View*) {
  if (auto* navigation = navigationController()) navigation->popViewController(true);
}

void PreviewViewController::shareAction(platform::View*) {
  if (currentIndex_ < 0 || currentIndex_ >= static_cast<std::int32_t>(galleryItems_.size())) return;
  const GalleryItem& item = galleryItems_[currentIndex_];
  platform::ShareItem shared;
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
  const std::string path = galleryItems_[currentIndex_].urlString();
  std::vector<std::string> identifiers;
  if (auto identifier = defaults().stringForKey(gallery::mediaFileName(path)))
    identifiers.push_back(*identifier);
  platform::PhotoLibrary* library = &this->library();
  std::weak_ptr<platform::ViewController> weak = weak_from_this();
  library->performChanges(
      [identifiers] {
        platform::AssetChangeRequest::deleteAssetsWithLocalIdentifiers(identifiers);
      },
      [library, path, weak](bool success, std::optional<platform::PhotoLibraryError>) {
        if (!success &&
            library->authorizationStatus() == platform::PhotoAuthorizationStatus::Authorized)
          return;
        // Only a file goes: a folder under a medium's name is left whole (and logged).
        if (!HKFileUtility::removeMediaFile(path)) return;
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
  if (index < previewItems_.size()) {
    previewItems_[index]->removeFromSuperview();
    previewItems_[index]->setDelegate(nullptr);
    previewItems_.erase(previewItems_.begin() + static_cast<std::ptrdiff_t>(index));
  }
  if (static_cast<std::int32_t>(index) <= currentIndex_) currentIndex_ -= 1;
  if (currentIndex_ < 0) currentIndex_ = 0;
  if (!previewItems_.empty()) {
    layoutViews();
    updateTitle();
  } else if (auto* navigation = navigationController()) {
    navigation->popViewController(true);
  }
}

void PreviewViewController::didSelectPlay() {
  if (currentIndex_ < 0 || currentIndex_ >= static_cast<std::int32_t>(galleryItems_.size())) return;
  const std::string path = galleryItems_[currentIndex_].urlString();
  PlaybackFactory factory;
  {
    std::lock_guard lock(factoryMutex);
    factory = playbackFactory();
  }
  std::shared_ptr<platform::PlaybackSource> source =
      factory ? factory(path) : platform::MoviePlayback::open(path);
  if (!source) {
    platform::log("No player for %@", path);
    return;
  }
  stopObservingPlayer();
  playerViewController_ = std::make_shared<platform::PlayerScreenController>(source);
  source->play();
  std::weak_ptr<platform::ViewController> weak = weak_from_this();
  platform::PlaybackSource* raw = source.get();
  playerObserver_ = platform::NotificationCenter::defaultCenter().addObserver(
      platform::kPlayerItemDidPlayToEndTimeNotification,
      [weak, raw](const platform::Notification& note) {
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
  layoutViews();
}

void PreviewViewController::stopObservingPlayer() {
  if (playerObserver_)
    platform::NotificationCenter::defaultCenter().removeObserver(playerObserver_);
  playerObserver_ = 0;
}

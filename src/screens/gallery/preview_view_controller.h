#pragma once
// The preview screen: the media items one at a time, full screen, in a horizontal pager under
// the title "<position> of <count>", with share, delete and, for a video, play. Opened from the
// gallery at a tapped item, or from the camera screen at the newest item; in the latter case it
// puts a gallery screen beneath itself, so that back always lands on the gallery.
//
// Main thread only, except the photo library's completion (on the library's queue), which
// removes the file there and sends every change of the lists and views to the main thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "media/gallery_item.h"
#include "platform/ui/controller.h"
#include "platform/ui/controls.h"
#include "platform/ui/player_screen.h"
#include "platform/ui/scroll.h"
#include "screens/gallery/media_services.h"
#include "screens/gallery/preview_view.h"

namespace platform {
class PhotoLibrary;
class ShareSheetController;
class UserDefaults;
}  // namespace platform

namespace umbrix {

class PreviewViewController : public platform::ViewController,
                              public MediaServices,
                              public platform::ScrollViewDelegate,
                              public PreviewDelegate {
 public:
  PreviewViewController();
  ~PreviewViewController() override;
  std::string typeName() const override { return "PreviewViewController"; }
  // Makes the screen the layouts' "PreviewViewController" and registers its page.
  static void registerLayoutClass();

  // Makes the playback source of a movie for the player screen.
  using PlaybackFactory =
      std::function<std::shared_ptr<platform::PlaybackSource>(const std::string& path)>;
  static void setPlaybackFactory(PlaybackFactory factory);

  // ---- inputs, set by the opener before the screen loads
  std::int32_t currentIndex() const { return currentIndex_; }
  void setCurrentIndex(std::int32_t index) { currentIndex_ = index; }
  const std::vector<GalleryItem>& galleryItems() const { return galleryItems_; }
  void setGalleryItems(std::vector<GalleryItem> items) { galleryItems_ = std::move(items); }
  bool isFromGallery() const { return isFromGallery_; }
  void setIsFromGallery(bool fromGallery) { isFromGallery_ = fromGallery; }

  // ---- life cycle
  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void viewDidLayoutSubviews() override;
  bool shouldAutorotate() const override { return true; }
  platform::InterfaceOrientationMask supportedInterfaceOrientations() const override;

  // ---- operations
  void createPreviewItems();
  void layoutViews();
  void updateTitle();
  void loadPhotos();
  void scrollViewDidEndDecelerating(platform::ScrollView* scrollView) override;
  void scrollViewDidScroll(platform::ScrollView* scrollView) override;

  // ---- actions
  void backAction(platform::View* sender);
  // Escape goes back, Left and Right turn the pages, Delete deletes the item shown.
  bool handleKeyCommand(platform::KeyCommand command) override;
  void shareAction(platform::View* sender);
  void deleteAction(platform::View* sender);
  void didSelectPlay() override;
  void pageDidFinishLoading(PreviewView* page) override;
  void playerDidFinishPlaying();

  // The share sheet's activities for the shared file, besides opening a file URL.
  static constexpr const char* kShowInFolderActivity = "Show in Folder";
  static constexpr const char* kCopyPathActivity = "Copy Path";

  // The pages that exist: the one shown and those within kPageReach of it, in order; the first
  // is the item at firstPageIndex(). Pages further away are released.
  const std::vector<std::shared_ptr<PreviewView>>& previewItems() const { return previewItems_; }
  std::int32_t firstPageIndex() const { return firstPageIndex_; }
  static constexpr std::int32_t kPageReach = 2;
  platform::PlayerScreenController* playerViewController() const {
    return playerViewController_.get();
  }

  // Elements of the scene.
  platform::ScrollView* scrollView = nullptr;
  platform::Label* navTitle = nullptr;
  platform::View* scrollSuperView = nullptr;

 private:
  void removeCurrentItem(const std::string& path);
  void syncPages(std::int32_t center);
  void placePages();
  void loadNearPagesOnceShownIsDone();
  static void addFileActivities(platform::ShareSheetController& sheet, const std::string& path,
                                bool addOpen);
  void stopObservingPlayer();

  std::vector<GalleryItem> galleryItems_;
  std::vector<std::shared_ptr<PreviewView>> previewItems_;
  std::vector<std::shared_ptr<PreviewView>> sparePages_;
  std::int32_t firstPageIndex_ = 0;
  // The position the pages are gathered around (follows a drag before it settles).
  std::int32_t shownPage_ = 0;
  // The position the last syncPages gathered the pages around.
  std::int32_t centerPage_ = 0;
  std::int32_t currentIndex_ = 0;
  bool isFromGallery_ = false;
  std::shared_ptr<platform::PlayerScreenController> playerViewController_;
  std::uint64_t playerObserver_ = 0;
};

}  // namespace umbrix

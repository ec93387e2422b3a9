#pragma once
// The application delegate: prepares the application at launch, holds the allowed-orientation
// mask, the media-path cache and the pending launch request from a URL.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "camera/recording_recovery.h"
#include "media/hk_file_utility.h"
#include "media/media_path_registry.h"
#include "screens/camera/camera_screen_app.h"
#include "screens/gallery/gallery_app.h"

namespace umbrix {

// Allowed interface orientations, as bits.
enum : std::uint64_t {
  OrientationMaskPortrait = 2,
  OrientationMaskPortraitUpsideDown = 4,
  OrientationMaskLandscapeRight = 8,
  OrientationMaskLandscapeLeft = 16,
  OrientationMaskAll = 30,
};

// It is also what the camera and gallery screens ask of the application (CameraScreenApp,
// GalleryApp).
//
// Every member may be called from any thread: the photo save appends to the cache from the
// photo-delivery thread while the main thread reads and rebuilds it. One mutex serialises the
// state; lists are handed out as copies, so a list handed out earlier never changes under its
// holder.
class AppDelegate : public MediaPathRegistry, public CameraScreenApp, public GalleryApp {
 public:
  AppDelegate() = default;
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // The process's delegate, made on first use; it also becomes the saver's MediaPathRegistry
  // and the screens' CameraScreenApp and GalleryApp.
  static AppDelegate& shared();

  // application:didFinishLaunchingWithOptions: removes what interrupted saves left in the media
  // library, files the recordings that earlier runs left unfinished
  // (recording::recoverLeftOverRecordings; main thread), lists the media library into the
  // cache, hides the status bar and sets the orientation mask (30 on a tablet, 2 otherwise).
  // Always true.
  bool didFinishLaunching();
  // Whether the recordings filed at launch are still being mirrored into the photo library.
  bool isRecoveringRecordings() const;
  // What became of them, once that is over.
  std::vector<recording::RecoveredRecording> recoveredRecordings() const;
  // application:supportedInterfaceOrientationsForWindow:
  std::uint64_t supportedInterfaceOrientations() const { return orientation(); }
  // application:openURL:options: and application:handleOpenURL: — take the launch request from
  // a "umbrix-korvane://" URL. Always true (handled), whatever the URL.
  bool openURL(const std::string& url);
  bool handleOpenURL(const std::string& url) { return openURL(url); }

  // The application events: the delegate ignores them.
  void applicationWillResignActive() {}
  void applicationDidEnterBackground() {}
  void applicationWillEnterForeground() {}
  void applicationDidBecomeActive() {}
  void applicationWillTerminate() {}

  // The media-path cache (a copy).
  std::vector<std::string> allAssetPathsCache() const;
  void setAllAssetPathsCache(std::vector<std::string> paths);
  // Appends a newly saved medium. A path the cache holds already is not added twice (a save
  // racing a rebuild may have been listed by it already).
  void addPathToAssetPaths(const std::string& path) override;
  // The last entry, or none when the cache is empty.
  std::optional<std::string> lastAssetPath() const;
  // The newest capture in the gallery's order, whatever order the cache is in; none when empty.
  std::optional<std::string> newestAssetPath() const;
  // Lists the folder again and orders the cache newest first. While none of the library's
  // folders changed since the last listing, that listing is used again without a walk.
  void reloadAssetsCache();

  // The launch request ("photo", "video", "selfie"); empty when nothing is pending.
  std::string widgetType() const;
  void setWidgetType(std::string widgetType);
  std::uint64_t orientation() const;
  void setOrientation(std::uint64_t orientation);
  // Whether launch asked for the status bar to be hidden (with the fade animation).
  bool statusBarHidden() const;

  // CameraScreenApp and GalleryApp, in the terms above.
  std::optional<std::string> newestCapture() const override { return newestAssetPath(); }
  bool hasCaptures() const override { return !allAssetPathsCache().empty(); }
  std::string launchRequest() const override { return widgetType(); }
  void clearLaunchRequest() override { setWidgetType(""); }
  void setAllowedOrientations(platform::InterfaceOrientationMask mask) override {
    setOrientation(mask);
  }
  void reloadCaptures() override { reloadAssetsCache(); }
  std::vector<std::string> captures() const override { return allAssetPathsCache(); }

 private:
  mutable std::mutex mutex_;
  // Held across a whole rebuild (walk and sort) so that an append arriving meanwhile lands in
  // the rebuilt list rather than in one about to be replaced.
  std::mutex reloadMutex_;
  std::vector<std::string> allAssetPathsCache_;
  // The last reload's folders and ordered listing (under reloadMutex_); empty when it must not
  // be used again.
  std::vector<HKFileUtility::FolderStamp> listedFolders_;
  std::vector<std::string> listedSorted_;
  std::string widgetType_;
  std::uint64_t orientation_ = OrientationMaskPortrait;
  bool statusBarHidden_ = false;
  // Shared with the recovery's completion, which may come after a delegate (in tests) is gone.
  struct Recovery {
    std::mutex mutex;
    bool running = false;
    std::vector<recording::RecoveredRecording> outcomes;
  };
  std::shared_ptr<Recovery> recovery_ = std::make_shared<Recovery>();
};

}  // namespace umbrix

#include "app/app_delegate.h"

#include <algorithm>
#include <ctime>
#include <utility>

#include "app/launch_url.h"
#include "camera/capture_mirror.h"
#include "media/hk_file_utility.h"
#include "media/media_path_order.h"
#include "platform/base/device.h"
#include "platform/base/log.h"
#include "platform/base/log_debug.h"

namespace umbrix {

AppDelegate& AppDelegate::shared() {
  static AppDelegate* delegate = [] {
    auto* made = new AppDelegate();  // lives for the whole process
    MediaPathRegistry::setShared(made);
    CameraScreenApp::setShared(made);
    GalleryApp::setShared(made);
    return made;
  }();
  return *delegate;
}

bool AppDelegate::didFinishLaunching() {
  // Half-written files of saves that a crash or kill cut off are of no use to anyone.
  HKFileUtility::removeStaleTemporaries();
  // First, so that the listing below shows what it files.
  {
    std::lock_guard lock(recovery_->mutex);
    recovery_->running = true;
  }
  // Captures whose save a kill cut short get their thumbnails now (before recordings are
  // filed, which may settle their marks) and their photo-library copies once recordings are.
  captures::finishUnfinishedThumbnails();
  recording::recoverLeftOverRecordings(
      [recovery = recovery_](const std::vector<recording::RecoveredRecording>& outcomes) {
        {
          std::lock_guard lock(recovery->mutex);
          recovery->outcomes = outcomes;
        }
        captures::finishUnfinishedCopies([recovery] {
          std::lock_guard lock(recovery->mutex);
          recovery->running = false;
        });
      });
  std::lock_guard reloading(reloadMutex_);
  std::vector<std::string> listed = HKFileUtility::getLocalLibraryAssets();
  std::lock_guard lock(mutex_);
  allAssetPathsCache_ = std::move(listed);
  statusBarHidden_ = true;
  // A desktop window stands as it was opened: its user resizes it rather than turning it.
  orientation_ = platform::Device::isPad() && !platform::Device::isDesktop()
                     ? OrientationMaskAll
                     : OrientationMaskPortrait;
  return true;
}

bool AppDelegate::openURL(const std::string& url) {
  platform::debug("url recieved: %@", url);
  // The scheme in any case; a URL without it changes nothing.
  if (std::optional<std::string> request = launchRequestOf(url)) setWidgetType(std::move(*request));
  return true;
}

bool AppDelegate::isRecoveringRecordings() const {
  std::lock_guard lock(recovery_->mutex);
  return recovery_->running;
}

std::vector<recording::RecoveredRecording> AppDelegate::recoveredRecordings() const {
  std::lock_guard lock(recovery_->mutex);
  return recovery_->outcomes;
}

std::vector<std::string> AppDelegate::allAssetPathsCache() const {
  std::lock_guard lock(mutex_);
  return allAssetPathsCache_;
}

void AppDelegate::setAllAssetPathsCache(std::vector<std::string> paths) {
  std::lock_guard lock(mutex_);
  allAssetPathsCache_ = std::move(paths);
}

void AppDelegate::addPathToAssetPaths(const std::string& path) {
  std::lock_guard reloading(reloadMutex_);
  std::lock_guard lock(mutex_);
  if (std::find(allAssetPathsCache_.begin(), allAssetPathsCache_.end(), path) !=
      allAssetPathsCache_.end())
    return;
  allAssetPathsCache_.push_back(path);
}

std::optional<std::string> AppDelegate::lastAssetPath() const {
  std::lock_guard lock(mutex_);
  if (allAssetPathsCache_.empty()) return std::nullopt;
  return allAssetPathsCache_.back();
}

std::optional<std::string> AppDelegate::newestAssetPath() const {
  std::vector<std::string> paths = allAssetPathsCache();
  if (paths.empty()) return std::nullopt;
  return umbrix::sortedNewestFirst(std::move(paths)).front();
}

namespace {
// A folder changed this shortly before it was walked may change again within the same time
// stamp, unseen: such a listing is not taken for current later.
constexpr double kSettledFolderAge = 0.5;

double realNow() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}
}  // namespace

void AppDelegate::reloadAssetsCache() {
  // Readers only wait for the final swap; appenders wait for the whole rebuild, since the walk
  // may or may not have seen the file they register.
  std::lock_guard reloading(reloadMutex_);
  // Opening a screen over an unchanged library costs a look at its folders, not a listing.
  bool current = !listedFolders_.empty();
  for (const auto& folder : listedFolders_) {
    if (HKFileUtility::stampOf(folder.path) != folder) {
      current = false;
      break;
    }
  }
  if (current && HKFileUtility::getLocalLibraryPath() == listedFolders_.front().path) {
    std::lock_guard lock(mutex_);
    allAssetPathsCache_ = listedSorted_;
    return;
  }
  const double started = realNow();
  std::vector<HKFileUtility::FolderStamp> folders;
  platform::Result<std::vector<std::string>> listed =
      HKFileUtility::readLocalLibraryAssets(&folders);
  std::vector<std::string> sorted =
      umbrix::sortedNewestFirst(listed.valueOr(std::vector<std::string>{}));
  const bool settled =
      listed && std::all_of(folders.begin(), folders.end(), [&](const auto& folder) {
        return double(folder.seconds) + double(folder.nanoseconds) * 1e-9 <
               started - kSettledFolderAge;
      });
  listedFolders_ = settled ? std::move(folders) : std::vector<HKFileUtility::FolderStamp>{};
  listedSorted_ = settled ? sorted : std::vector<std::string>{};
  std::lock_guard lock(mutex_);
  allAssetPathsCache_ = std::move(sorted);
}

std::string AppDelegate::widgetType() const {
  std::lock_guard lock(mutex_);
  return widgetType_;
}

void AppDelegate::setWidgetType(std::string widgetType) {
  std::lock_guard lock(mutex_);
  widgetType_ = std::move(widgetType);
}

std::uint64_t AppDelegate::orientation() const {
  std::lock_guard lock(mutex_);
  return orientation_;
}

void AppDelegate::setOrientation(std::uint64_t orientation) {
  std::lock_guard lock(mutex_);
  orientation_ = orientation;
}

bool AppDelegate::statusBarHidden() const {
  std::lock_guard lock(mutex_);
  return statusBarHidden_;
}

}  // namespace umbrix

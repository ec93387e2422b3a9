#include "app/app_delegate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "media/hk_file_utility.h"
#include "media/photo_controller.h"
#include "platform/base/device.h"
#include "platform/base/log.h"
#include "platform/base/paths.h"
#include "platform/image/image_codec.h"
#include "test_support.h"

using namespace umbrix;

namespace fs = std::filesystem;

namespace {

class AppDelegateTest : public testsupport::MainLoopTest {
 protected:
  AppDelegateTest() { platform::Device::configure("iphone-8"); }
  ~AppDelegateTest() override {
    platform::Device::configure(platform::Device::defaultProfileName());
  }

  std::string library() const { return home_.path() + "/Documents/Library"; }
  std::string put(const std::string& name) {
    fs::create_directories(library());
    testsupport::writeBytes(library() + "/" + name, "x");
    return library() + "/" + name;
  }
  AppDelegate delegate_;
};

TEST_F(AppDelegateTest, LaunchWithAMissingFolderGivesAnEmptyCache) {
  EXPECT_TRUE(delegate_.didFinishLaunching());
  EXPECT_TRUE(delegate_.allAssetPathsCache().empty());
  EXPECT_EQ(delegate_.lastAssetPath(), std::nullopt);
  EXPECT_TRUE(delegate_.statusBarHidden());
  EXPECT_TRUE(fs::is_directory(library()));
}

TEST_F(AppDelegateTest, LaunchKeepsTheWalkOrderUnsorted) {
  for (const char* name : {"1700000000.250000.jpeg", "1700000100.000000.jpeg",
                           "1700000050.500000.m4v", "1700000050.500000.m4v.thumb"})
    put(name);
  delegate_.didFinishLaunching();
  EXPECT_EQ(delegate_.allAssetPathsCache(), HKFileUtility::getLocalLibraryAssets());
  EXPECT_EQ(delegate_.allAssetPathsCache().size(), 3u);
}

// What saves killed half-way left in the library (a medium or a thumbnail under its temporary
// name) goes at launch; the media and their thumbnails stay.
TEST_F(AppDelegateTest, LaunchSweepsUpAfterSavesThatWereKilled) {
  const std::string photo = put("1700000000.250000.jpeg");
  put("1700000000.250000.jpeg.thumb");
  const std::vector<std::string> stale = {put(".saving-k9Lm2P"),
                                          put("1700000000.250000.jpeg.thumb.tmp-Zq81Xa")};
  const auto longAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& path : stale) fs::last_write_time(path, longAgo);
  platform::LogCapture log;
  delegate_.didFinishLaunching();
  for (const auto& path : stale) {
    EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_TRUE(log.contains("removed " + path)) << path;
  }
  EXPECT_TRUE(fs::exists(photo + ".thumb"));
  EXPECT_EQ(delegate_.allAssetPathsCache(), std::vector<std::string>{photo});
}

TEST_F(AppDelegateTest, OrientationMaskFollowsTheDeviceClass) {
  struct Case {
    const char* profile;
    std::uint64_t mask;
  } cases[] = {{"iphone-se", 2}, {"iphone-8", 2}, {"iphone-x", 2}, {"ipad", 30}};
  for (const Case& c : cases) {
    ASSERT_TRUE(platform::Device::configure(c.profile));
    AppDelegate delegate;
    EXPECT_TRUE(delegate.didFinishLaunching());
    EXPECT_EQ(delegate.orientation(), c.mask) << c.profile;
    EXPECT_EQ(delegate.supportedInterfaceOrientations(), c.mask) << c.profile;
  }
  AppDelegate delegate;
  delegate.didFinishLaunching();
  delegate.setOrientation(OrientationMaskAll);  // what the gallery asks for
  EXPECT_EQ(delegate.supportedInterfaceOrientations(), 30u);
}

TEST_F(AppDelegateTest, ReloadSortsNewestFirstAndCapturesAppendAfterIt) {
  const std::string oldest = put("1700000000.250000.jpeg");
  const std::string newest = put("1700000100.000000.jpeg");
  const std::string middle = put("1700000050.500000.jpeg");
  const std::string tiePhoto = put("1700000075.000000.jpeg");
  const std::string tieVideo = put("1700000075.000000.m4v");
  put("1700000075.000000.m4v.thumb");
  delegate_.didFinishLaunching();

  delegate_.reloadAssetsCache();
  EXPECT_EQ(delegate_.allAssetPathsCache(),
            (std::vector<std::string>{newest, tieVideo, tiePhoto, middle, oldest}));
  EXPECT_EQ(delegate_.lastAssetPath(), oldest);

  const std::string capture = put("1700000200.000000.jpeg");
  delegate_.addPathToAssetPaths(capture);
  EXPECT_EQ(delegate_.allAssetPathsCache().back(), capture);
  EXPECT_EQ(delegate_.lastAssetPath(), capture);
}

// Opening a screen reloads the cache; over a library whose folders did not change since the
// last listing the walk is skipped, and any change to a folder (an entry added, removed, renamed,
// in the library or a folder below it) or a change of library is listed again. A folder changed
// just before a listing may change again within its time stamp: that listing is not reused.
TEST_F(AppDelegateTest, AReloadOverAnUnchangedLibraryReusesItsListingAndSeesEveryChange) {
  const std::string a = put("1700000001.000000.jpeg");
  const std::string b = put("1700000002.000000.jpeg");
  fs::create_directories(library() + "/sub");
  const std::string c = put("sub/1700000003.000000.jpeg");
  // Every folder last changed a while ago, or back to the time it showed before.
  const auto old = fs::file_time_type::clock::now() - std::chrono::seconds(10);
  auto age = [&] {
    fs::last_write_time(library(), old);
    fs::last_write_time(library() + "/sub", old);
  };
  // A file that appears while its folder keeps its time stamp: only a walk would find it.
  auto plantUnseen = [&](const std::string& name) {
    const auto stamp = fs::last_write_time(fs::path(library() + "/" + name).parent_path());
    put(name);
    fs::last_write_time(fs::path(library() + "/" + name).parent_path(), stamp);
    return library() + "/" + name;
  };
  auto listed = [&] {
    delegate_.reloadAssetsCache();
    return delegate_.allAssetPathsCache();
  };
  age();
  EXPECT_EQ(listed(), (std::vector<std::string>{c, b, a}));
  const std::string unseen = plantUnseen("1700000009.000000.jpeg");
  EXPECT_EQ(listed(), (std::vector<std::string>{c, b, a})) << "the listing was used again";
  delegate_.setAllAssetPathsCache({});
  EXPECT_EQ(listed(), (std::vector<std::string>{c, b, a})) << "whatever the cache held";

  struct Change {
    const char* what;
    std::function<void()> change;
    std::function<bool(const std::vector<std::string>&)> seen;
  };
  auto has = [](const std::vector<std::string>& paths, const std::string& path) {
    return std::find(paths.begin(), paths.end(), path) != paths.end();
  };
  const std::string d = library() + "/1700000004.000000.jpeg";
  const std::string e = library() + "/sub/1700000005.000000.jpeg";
  const std::string renamed = library() + "/1700000006.000000.jpeg";
  const Change changes[] = {
      {"a capture added", [&] { put("1700000004.000000.jpeg"); },
       [&](const auto& paths) { return has(paths, d) && has(paths, unseen); }},
      {"one removed", [&] { fs::remove(a); }, [&](const auto& paths) { return !has(paths, a); }},
      {"one renamed", [&] { fs::rename(b, renamed); },
       [&](const auto& paths) { return has(paths, renamed) && !has(paths, b); }},
      {"one added in a folder below", [&] { put("sub/1700000005.000000.jpeg"); },
       [&](const auto& paths) { return has(paths, e); }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    age();
    listed();
    change.change();
    EXPECT_TRUE(change.seen(listed()));
  }

  // Another library: its own listing.
  age();
  listed();
  testsupport::TempDir other;
  platform::Paths::setHome(other.path());
  fs::create_directories(other.path() + "/Documents/Library");
  testsupport::writeBytes(other.path() + "/Documents/Library/1.000000.jpeg", "x");
  EXPECT_EQ(listed(), std::vector<std::string>{other.path() + "/Documents/Library/1.000000.jpeg"});
  platform::Paths::setHome(home_.path());

  // Listed right after a change: the next reload walks again.
  put("1700000007.000000.jpeg");
  listed();
  const std::string fresh = plantUnseen("1700000008.000000.jpeg");
  EXPECT_TRUE(has(listed(), fresh));
}

TEST_F(AppDelegateTest, AListHandedOutEarlierNeverChanges) {
  put("1700000000.250000.jpeg");
  delegate_.didFinishLaunching();
  const std::vector<std::string> before = delegate_.allAssetPathsCache();
  delegate_.addPathToAssetPaths(library() + "/1700000001.000000.jpeg");
  put("1700000002.000000.m4v");
  delegate_.reloadAssetsCache();
  EXPECT_EQ(before, std::vector<std::string>{library() + "/1700000000.250000.jpeg"});
  EXPECT_EQ(delegate_.allAssetPathsCache().size(), 2u);

  delegate_.setAllAssetPathsCache({"/x/1.jpeg"});
  EXPECT_EQ(delegate_.allAssetPathsCache(), std::vector<std::string>{"/x/1.jpeg"});
}

TEST_F(AppDelegateTest, APathAlreadyCachedIsNotAddedTwice) {
  const std::string photo = put("1700000000.250000.jpeg");
  delegate_.didFinishLaunching();
  delegate_.addPathToAssetPaths(photo);  // listed by the walk already
  EXPECT_EQ(delegate_.allAssetPathsCache(), std::vector<std::string>{photo});
}

TEST_F(AppDelegateTest, LaunchUrlsSetTheLaunchRequest) {
  struct Case {
    const char* url;
    const char* widgetType;
  } cases[] = {
      {"umbrix-korvane://selfie", "selfie"},
      {"umbrix-korvane://video", "video"},
      {"umbrix-korvane://umbrix-korvane://video", "video"},
      {"umbrix-korvane://photo?x=1", "photo?x=1"},
      {"umbrix-korvane://", ""},
      {"other-app://photo", "before"},  // other schemes change nothing
      // The scheme in any case; a known request in any case is that request.
      {"UMBRIX-KORVANE://photo", "photo"},
      {"UMBRIX-KORVANE://VIDEO", "video"},
      {"Umbrix-Korvane://umbrix-KORVANE://Selfie", "selfie"},
      {"UMBRIX-KORVANE://../../etc/passwd", "../../etc/passwd"},
      {"umbrix-korvane:/photo", "before"},
  };
  for (const Case& c : cases) {
    platform::LogCapture log;
    delegate_.setWidgetType("before");
    EXPECT_TRUE(delegate_.openURL(c.url)) << c.url;
    EXPECT_EQ(delegate_.widgetType(), c.widgetType) << c.url;
    EXPECT_TRUE(log.contains(std::string("url recieved: ") + c.url)) << c.url;

    delegate_.setWidgetType("before");
    EXPECT_TRUE(delegate_.handleOpenURL(c.url)) << c.url;
    EXPECT_EQ(delegate_.widgetType(), c.widgetType) << c.url;
  }
}

TEST(AppDelegateSharedTest, TheSharedDelegateIsTheSaversRegistry) {
  AppDelegate& shared = AppDelegate::shared();
  EXPECT_EQ(&shared, &AppDelegate::shared());
  EXPECT_EQ(MediaPathRegistry::shared(), static_cast<MediaPathRegistry*>(&shared));
}

// A save made with the default registry lands in the shared delegate's cache under the path
// that a rebuild finds again.
TEST_F(AppDelegateTest, ASavedPhotoReachesTheSharedDelegatesCache) {
  AppDelegate& shared = AppDelegate::shared();
  shared.didFinishLaunching();
  ASSERT_TRUE(shared.allAssetPathsCache().empty());

  auto image = platform::Image::make(32, 24, std::vector<std::uint8_t>(32 * 24 * 4, 200));
  std::string fileName;
  PhotoController().saveLocalRepositoryImageData(
      platform::encodeJPEG(*image, 0.9), 0,
      [&](const std::string& name, const std::optional<std::string>& error) {
        EXPECT_EQ(error, std::nullopt);
        fileName = name;
      });
  const std::string path = library() + "/" + fileName;
  EXPECT_EQ(shared.lastAssetPath(), path);
  shared.reloadAssetsCache();
  EXPECT_EQ(shared.allAssetPathsCache(), std::vector<std::string>{path});
}

// The photo save registers its path from the photo-delivery thread while the main thread
// reads and rebuilds the cache: no registered capture may be lost or doubled.
TEST_F(AppDelegateTest, CapturesRegisteredDuringRebuildsAreNeitherLostNorDoubled) {
  delegate_.didFinishLaunching();
  constexpr int kCaptures = 60;
  std::atomic<bool> finished{false};
  std::thread photoThread([&] {
    for (int i = 0; i < kCaptures; ++i) {
      // As the saver does: the file first, then its registration.
      const std::string path = put(std::to_string(1700000000 + i) + ".000000.jpeg");
      delegate_.addPathToAssetPaths(path);
    }
    finished = true;
  });
  while (!finished) {
    delegate_.reloadAssetsCache();
    const auto copy = delegate_.allAssetPathsCache();
    EXPECT_TRUE(std::all_of(copy.begin(), copy.end(), [](const std::string& p) {
      return HKFileUtility::getTypeWithPath(p) == MediaType::Photo;
    }));
    (void)delegate_.lastAssetPath();
  }
  photoThread.join();

  auto cache = delegate_.allAssetPathsCache();
  ASSERT_EQ(cache.size(), static_cast<std::size_t>(kCaptures));
  std::sort(cache.begin(), cache.end());
  EXPECT_EQ(std::adjacent_find(cache.begin(), cache.end()), cache.end());
}

}  // namespace

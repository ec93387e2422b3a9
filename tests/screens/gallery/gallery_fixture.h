#pragma once
// The gallery and preview screens in a window on the test clock, over a media library, photo
// library and user defaults of the test's own home, with real JPEGs and a real movie.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/app_delegate.h"
#include "media/hk_file_utility.h"
#include "platform/base/device.h"
#include "platform/base/dispatch.h"
#include "platform/base/run_loop.h"
#include "platform/base/user_defaults.h"
#include "platform/image/image_codec.h"
#include "platform/photos/photo_library.h"
#include "platform/ui/layout.h"
#include "platform/ui/window.h"
#include "screens/gallery/gallery_cell.h"
#include "screens/gallery/gallery_view_controller.h"
#include "screens/gallery/preview_view_controller.h"
#include "test_support.h"

namespace gallerytest {

using namespace umbrix;

namespace fs = std::filesystem;

// A JPEG of one colour.
inline std::string jpeg(int width, int height, std::uint8_t red = 200) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4);
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = red;
    rgba[i + 1] = 40;
    rgba[i + 2] = 90;
    rgba[i + 3] = 255;
  }
  return platform::encodeJPEG(*platform::Image::make(width, height, std::move(rgba)), 0.9);
}

// A PNG of one colour (named like a photo, the library shows it as one).
inline std::string png(int width, int height) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4, 180);
  return platform::encodePNG(*platform::Image::make(width, height, std::move(rgba)));
}

// A one-second 64x48 movie, made once per process with the ffmpeg tool.
inline const std::string& sampleMovie() {
  static testsupport::TempDir* dir = new testsupport::TempDir();
  static const std::string path = [] {
    const std::string out = dir->file("sample.m4v");
    const std::string command =
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i color=c=green:s=64x48:r=10:d=1 "
        "-c:v libx264 -pix_fmt yuv420p -f mov " +
        out + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0 ? out : std::string();
  }();
  return path;
}

class GalleryFixture : public testsupport::MainLoopTest {
 protected:
  GalleryFixture() {
    platform::Device::configure("iphone-8");
    platform::Layout::setDirectory({});
    platform::Layout::clearCache();
    GalleryViewController::registerLayoutClass();
    PreviewViewController::registerLayoutClass();
    defaults_ = std::make_unique<platform::UserDefaults>(home_.file("defaults.json"));
    library_ = std::make_unique<platform::PhotoLibrary>(home_.file("Pictures/Umbrix Camera"));
    library_->setAccessPrompt(
        [this](platform::PhotoLibrary::Answer answer) { answer(allowAccess_); });
    library_->setDeletePrompt(
        [this](const std::vector<platform::PhotoAsset>&, platform::PhotoLibrary::Answer answer) {
          ++deleteAsked_;
          answer(confirmDelete_);
        });
    libraryFolder_ = HKFileUtility::getLocalLibraryPath();
  }
  ~GalleryFixture() override {
    if (window_) window_->setRootViewController(nullptr);
    navigation_.reset();
    window_.reset();
    // Let the library's queue finish before it goes.
    library_.reset();
    platform::Device::configure(platform::Device::defaultProfileName());
  }

  // A medium in the library folder with its thumbnail; larger stamps are newer.
  std::string addPhoto(int stamp, const std::string& bytes = jpeg(40, 30)) {
    const std::string path = libraryFolder_ + "/" + std::to_string(stamp) + ".000000.jpeg";
    testsupport::writeBytes(path, bytes);
    testsupport::writeBytes(path + ".thumb", jpeg(8, 6));
    return path;
  }
  std::string addVideo(int stamp) {
    const std::string path = libraryFolder_ + "/" + std::to_string(stamp) + ".000000.m4v";
    fs::copy_file(sampleMovie(), path);
    testsupport::writeBytes(path + ".thumb", jpeg(8, 6));
    return path;
  }
  // Mirrors the medium into the photo library and records the asset as capture does.
  std::string mirror(const std::string& path) {
    std::string identifier;
    platform::Semaphore done;
    library_->performChanges(
        [&] {
          identifier =
              platform::AssetChangeRequest::creationRequestForAssetFromImageData(jpeg(8, 8))
                  ->placeholderForCreatedAsset()
                  ->localIdentifier();
        },
        [&](platform::Result<void>) { done.signal(); });
    EXPECT_TRUE(done.waitFor(30));
    defaults_->setString(fs::path(path).filename().string(), identifier);
    return identifier;
  }
  bool assetExists(const std::string& identifier) {
    return !library_->fetchAssetsWithLocalIdentifiers({identifier}).empty();
  }

  template <typename Screen>
  std::shared_ptr<Screen> make(const char* scene) {
    auto made = platform::Layout::instantiate<Screen>("Main", scene);
    EXPECT_TRUE(made) << made.error().message;
    if (made) {
      (*made)->setApp(&app_);
      (*made)->setPhotoLibrary(library_.get());
      (*made)->setUserDefaults(defaults_.get());
    }
    return *made;
  }

  // A window whose navigation stack holds a plain root screen.
  void showRoot() {
    root_ = std::make_shared<platform::ViewController>();
    navigation_ = std::make_shared<platform::NavigationController>(root_);
    window_ = std::make_shared<platform::Window>(
        platform::Rect{{0, 0}, platform::Device::mainScreenSize()});
    window_->setRootViewController(navigation_);
    window_->makeKeyAndVisible();
    window_->layoutIfNeeded();
  }
  void push(const std::shared_ptr<platform::ViewController>& screen) {
    navigation_->pushViewController(screen, false);
    settle();
  }
  std::shared_ptr<GalleryViewController> showGallery() {
    showRoot();
    auto gallery = make<GalleryViewController>("GalleryViewController");
    push(gallery);
    waitForPictures(gallery.get());
    return gallery;
  }
  // Runs animations and main-thread work to rest.
  void settle() {
    advance(1.0);
    window_->layoutIfNeeded();
    advance(0.0);
  }
  // Until every visible cell has its picture (or gave up on it).
  void waitForPictures(GalleryViewController* gallery) {
    const bool done = platform::RunLoop::main().runUntil([&] {
      for (auto* cell : gallery->galleryCV->visibleCells()) {
        auto* c = dynamic_cast<GalleryCell*>(cell);
        if (c && c->loadingView->isAnimating()) return false;
      }
      return true;
    });
    EXPECT_TRUE(done);
    window_->layoutIfNeeded();
  }
  GalleryCell* cell(GalleryViewController* gallery, int item) {
    return dynamic_cast<GalleryCell*>(
        gallery->galleryCV->cellForItemAtIndexPath(platform::IndexPath::forItem(item)));
  }
  // The middle of an item, in window coordinates.
  platform::Point centerOf(GalleryViewController* gallery, int item) {
    auto frame =
        gallery->galleryCV->collectionViewLayout().frameForItem(platform::IndexPath::forItem(item));
    EXPECT_TRUE(frame);
    const platform::Rect r = frame.value_or(platform::Rect{});
    return gallery->galleryCV->convertPointToView(
        {r.minX() + r.width() / 2, r.minY() + r.height() / 2}, nullptr);
  }
  // Holds a finger on the first point past the long-press time, then drags it through the rest.
  void longPressDrag(const std::vector<platform::Point>& points) {
    window_->sendTouch(7, platform::TouchPhase::Began, points.front());
    advance(0.7);
    for (std::size_t i = 1; i < points.size(); ++i)
      window_->sendTouch(7, platform::TouchPhase::Moved, points[i]);
    window_->sendTouch(7, platform::TouchPhase::Ended, points.back());
    advance(0.1);
  }
  void tapAt(platform::Point p) {
    window_->tapAt(p);
    advance(0.5);
  }
  // Waits for the photo library's queue to finish what it has, then runs what that sent to
  // the main thread.
  // Answers hop back onto the queue, so a few rounds.
  void drainLibrary() {
    for (int round = 0; round < 8; ++round) {
      library_->queue().sync([] {});
      advance(0.0);
    }
  }
  // Runs main-thread work until `done` holds (background loads and photo-library answers).
  bool waitUntil(const std::function<bool()>& done) {
    return platform::RunLoop::main().runUntil(done);
  }

  AppDelegate app_;
  std::unique_ptr<platform::UserDefaults> defaults_;
  std::unique_ptr<platform::PhotoLibrary> library_;
  std::atomic<bool> allowAccess_{true};
  std::atomic<bool> confirmDelete_{true};
  std::atomic<int> deleteAsked_{0};
  std::string libraryFolder_;
  std::shared_ptr<platform::ViewController> root_;
  std::shared_ptr<platform::NavigationController> navigation_;
  std::shared_ptr<platform::Window> window_;
};

}  // namespace gallerytest

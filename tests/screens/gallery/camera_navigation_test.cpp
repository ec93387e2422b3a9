// The camera screen's round thumbnail opens the preview of the newest capture with the gallery
// beneath it, or the gallery itself when the library is empty.

#include <gtest/gtest.h>

#include "../camera/camera_screen_fixture.h"
#include "app/app_delegate.h"
#include "gallery_fixture.h"
#include "platform/av/capture/capture_device.h"
#include "screens/camera/view_controller.h"

using namespace umbrix;

namespace gallerytest {
namespace {

class CameraNavigationTest : public GalleryFixture {
 protected:
  // Configures the simulated camera with a fixed seed and on-demand frame pacing, then registers
  // the camera screen over `camera_`. It also points the shared photo library at this test's home
  // and resets the standard user defaults, so no test sees another's captures.
  CameraNavigationTest() {
    platform::SimulatedCameraSettings settings;
    settings.seed = 3;
    settings.pacing = platform::FramePacing::OnDemand;
    platform::SimulatedCamera::configure(settings);
    camera_ = std::make_shared<CameraController>();
    registerCameraScreenOver(camera_);
    platform::PhotoLibrary::resetSharedLibrary(home_.file("Pictures/shared"));
    platform::UserDefaults::resetStandard();
  }
  // Detaches the root screen before dropping the navigation stack and the window. It clears the
  // app's cached asset paths so the next test starts from an empty cache.
  ~CameraNavigationTest() override {
    if (window_) window_->setRootViewController(nullptr);
    navigation_.reset();
    window_.reset();
    AppDelegate::shared().setAllAssetPathsCache({});
  }
  // Lets the initial stack run for half a second on the test clock, then returns its top screen as
  // the camera, or null when there is no stack.
  ViewController* showCamera() {
    ShownStack shown = showInitialStack();
    navigation_ = shown.navigation;
    window_ = shown.window;
    advance(0.5);
    return navigation_ ? dynamic_cast<ViewController*>(navigation_->topViewController()) : nullptr;
  }
  std::shared_ptr<CameraController> camera_;
};

TEST_F(CameraNavigationTest, TheThumbnailOpensTheNewestCaptureAndBackLeadsThroughTheGallery) {
  std::vector<std::string> paths;
  // Each newer photo goes to the front, so `paths[0]` is stamp 106, the newest, matching the
  // gallery's newest-first order.
  for (int i = 0; i < 7; ++i) paths.insert(paths.begin(), addPhoto(100 + i));
  // The camera reads the app's asset cache, so it is reloaded after the files exist.
  AppDelegate::shared().reloadAssetsCache();
  ViewController* camera = showCamera();
  ASSERT_TRUE(camera);

  // The thumbnail is expected to push two screens above the camera: the gallery, then the preview
  // of item 0.
  camera->photoBrowser(nullptr);
  settle();
  auto stack = navigation_->viewControllers();
  ASSERT_EQ(stack.size(), 3u);
  ASSERT_TRUE(std::dynamic_pointer_cast<GalleryViewController>(stack[1]));
  auto preview = std::dynamic_pointer_cast<PreviewViewController>(stack[2]);
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->navTitle->text(), "1 of 7");
  ASSERT_FALSE(preview->galleryItems().empty());
  EXPECT_EQ(preview->galleryItems()[0].urlString(), paths[0]);

  preview->backAction(nullptr);
  settle();
  auto* gallery = dynamic_cast<GalleryViewController*>(navigation_->topViewController());
  ASSERT_TRUE(gallery);
  EXPECT_EQ(gallery->galleryItems().size(), 7u);
  gallery->backAction(nullptr);
  settle();
  EXPECT_EQ(navigation_->topViewController(), camera);
}

// Without reloading before showing, the cache could still hold paths; here it is reloaded over an
// empty folder.
TEST_F(CameraNavigationTest, WithAnEmptyLibraryTheThumbnailOpensTheGallery) {
  AppDelegate::shared().reloadAssetsCache();
  ViewController* camera = showCamera();
  ASSERT_TRUE(camera);
  camera->photoBrowser(nullptr);
  settle();
  ASSERT_EQ(navigation_->viewControllers().size(), 2u);
  auto* gallery = dynamic_cast<GalleryViewController*>(navigation_->topViewController());
  ASSERT_TRUE(gallery);
  EXPECT_TRUE(gallery->galleryItems().empty());
}

}  // namespace
}  // namespace gallerytest

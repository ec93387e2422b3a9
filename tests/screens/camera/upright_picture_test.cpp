// The live picture and the photo stand upright in every interface orientation the camera screen
// allows, on every device profile: the launched application turned by the script's steps, the
// simulated room (whose lamp hangs high and whose floor runs along the bottom) as the picture.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <sstream>
#include <string>

#include "../../camera/camera_test_support.h"
#include "app/scripting/script_runner.h"
#include "camera_screen_fixture.h"
#include "media/hk_file_utility.h"
#include "pipeline/vizel_view.h"
#include "platform/base/run_loop.h"
#include "platform/image/image_codec.h"
#include "platform/photos/photo_library.h"

using namespace umbrix;

namespace {

namespace fs = std::filesystem;

// Fixture run once per device profile. The constructor points the shared photo library at a
// temporary folder and grants access to it, then launches the application. The destructor undoes
// that work so the next test starts in portrait orientation with a fresh application.
class UprightPictureTest : public CameraScreenTest,
                           public ::testing::WithParamInterface<std::string> {
 protected:
  // pictures_ is a member, so it already exists in the constructor body. The library is reset to
  // its folder before authorization is requested, so the request reaches the fresh library.
  // runUntil keeps the main run loop turning until the callback sets answered, or until 30 passes.
  UprightPictureTest() : CameraScreenTest(GetParam().c_str(), true) {
    platform::PhotoLibrary::resetSharedLibrary(pictures_.path());
    auto& photos = platform::PhotoLibrary::sharedPhotoLibrary();
    photos.setAccessPrompt(platform::PhotoLibrary::fixedAccessAnswer(true));
    std::atomic<bool> answered{false};
    photos.requestAuthorization([&](platform::PhotoAuthorizationStatus) { answered = true; });
    EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return answered.load(); }, 30));
    auto& application = platform::Application::shared();
    // Resetting before launch keeps state from an earlier test out of this one.
    application.reset();
    EXPECT_TRUE(application.launch({}, "Main", "Demo"));
    advance(0.5);
  }
  // Capture is stopped only if a video camera exists. The device orientation is put back to
  // portrait because the script's rotate steps change it for the whole process.
  ~UprightPictureTest() override {
    if (camera_->videoCamera()) camera_->videoCamera()->stopCameraCapture();
    platform::Application::shared().reset();
    platform::PhotoLibrary::resetSharedLibrary("");
    Device::setOrientation(platform::DeviceOrientation::Portrait);
  }

  // Returns the first controller of the key window's navigation stack as the camera screen, or
  // null when the root is not a navigation controller. Each dynamic_cast yields null on a type
  // mismatch.
  ViewController* screen() const {
    auto* navigation = dynamic_cast<platform::NavigationController*>(
        platform::Application::shared().keyWindow()->rootViewController());
    return navigation ? dynamic_cast<ViewController*>(navigation->viewControllers().front().get())
                      : nullptr;
  }
  // Parses the script and expects no parse error, then runs its steps. The runner writes into a
  // stream that is thrown away; the caller sees only the run's error.
  std::optional<ScriptRunner::Error> run(const std::string& text) {
    const ScriptRunner::Script script = ScriptRunner::parse(text);
    EXPECT_FALSE(script.error);
    std::ostringstream out;
    ScriptRunner runner(out);
    return runner.run(script.steps);
  }
  // The newest photo in the media library.
  std::string newestPhoto() const {
    // "Newest" means the greatest path by string comparison among .jpeg files. Because the
    // error_code overload is used, an unreadable or missing folder gives an empty result instead
    // of throwing.
    std::string newest;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(HKFileUtility::getLocalLibraryPath(), ec))
      if (e.path().extension() == ".jpeg" && e.path().string() > newest) newest = e.path().string();
    return newest;
  }

  // Backing folder for the photo library, alive as long as the fixture.
  testsupport::TempDir pictures_;
};

TEST_P(UprightPictureTest, ThePreviewAndThePhotoStandUprightInEveryAllowedOrientation) {
  // Each step maps to the interface orientation it must produce. The landscape ones are crossed:
  // "landscape-left" expects LandscapeRight, and "landscape-right" expects LandscapeLeft.
  const struct {
    const char* step;
    platform::InterfaceOrientation interface;
  } turns[] = {{"portrait", platform::InterfaceOrientation::Portrait},
               {"landscape-left", platform::InterfaceOrientation::LandscapeRight},
               {"landscape-right", platform::InterfaceOrientation::LandscapeLeft},
               {"upside-down", platform::InterfaceOrientation::PortraitUpsideDown}};
  ASSERT_TRUE(screen());
  const platform::InterfaceOrientationMask allowed = screen()->supportedInterfaceOrientations();
  int tried = 0;
  for (const auto& turn : turns) {
    // Orientations the screen does not list in its mask are skipped, not failed.
    if (!(allowed & platform::maskFor(turn.interface))) continue;
    SCOPED_TRACE(turn.step);
    ++tried;
    // The one-second wait lets the rotation finish before the capture.
    const auto error = run(std::string("rotate ") + turn.step + "\nwait 1\ncapture\n");
    ASSERT_FALSE(error) << error->description();
    ASSERT_EQ(platform::Application::shared().interfaceOrientation(), turn.interface);

    auto view = std::dynamic_pointer_cast<VizelView>(screen()->cameraView->sharedFromThis());
    ASSERT_TRUE(view);
    const auto shown = view->presentedFrame();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->width > shown->height, platform::isLandscape(turn.interface));
    // The accessor returns pixel (x, y) at row start plus 4 bytes per pixel, using bytesPerRow so
    // padded rows work. For example, with 1600 bytes per row, pixel (10, 2) is at offset 2 × 1600
    // + 40 = 3240.
    const auto preview = cameratest::roomPose(shown->width, shown->height, [&](int x, int y) {
      return shown->rgba.data() + std::size_t(y) * shown->bytesPerRow() + 4 * x;
    });
    EXPECT_TRUE(preview.upright()) << "preview: " << preview;

    // The capture just made is taken to be the file that sorts last.
    const std::string path = newestPhoto();
    ASSERT_FALSE(path.empty());
    const auto photo = platform::imageFromFile(path);
    ASSERT_TRUE(photo);
    // The pose and shape are checked on the copy with the stored orientation applied, as the photo
    // is displayed.
    const auto upright = photo->uprightCopy();
    ASSERT_TRUE(upright);
    EXPECT_EQ(upright->pixelWidth() > upright->pixelHeight(), platform::isLandscape(turn.interface))
        << "the photo has the screen's shape";
    const auto pose = cameratest::roomPose(upright->pixelWidth(), upright->pixelHeight(),
                                           [&](int x, int y) { return upright->row(y) + 4 * x; });
    EXPECT_TRUE(pose.upright()) << "photo: " << pose;
  }
  // Fails a profile whose screen allows none of the four orientations, instead of letting it pass
  // with no checks.
  EXPECT_GE(tried, 1);
}

std::vector<std::string> profileNames() {
  std::vector<std::string> names;
  for (const auto& p : platform::Device::profiles()) names.push_back(p.name);
  return names;
}

// Test names may not contain '-', so each one becomes '_'; for example, "iphone-8" becomes
// "iphone_8".
INSTANTIATE_TEST_SUITE_P(Profiles, UprightPictureTest, ::testing::ValuesIn(profileNames()),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace

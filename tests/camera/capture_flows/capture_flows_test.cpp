// Concurrency: photos arrive on the still-image queue, movies are finished on the writer's
// queues and photo-library answers on the library's queue; the tests serve the main thread
// until the capture's completion has run there.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "../camera_test_support.h"
#include "camera/camera_controller.h"
#include "camera/capture_mirror.h"
#include "camera/recording_recovery.h"
#include "media/capture_marks.h"
#include "media/hk_file_utility.h"
#include "media/media_path_registry.h"
#include "media/photo_controller.h"
#include "movie_probe.h"
#include "platform/av/capture/capture_device.h"
#include "platform/base/device.h"
#include "platform/base/file_lock.h"
#include "platform/base/files.h"
#include "platform/base/log.h"
#include "platform/base/paths.h"
#include "platform/base/run_loop.h"
#include "platform/base/user_defaults.h"
#include "platform/image/image_codec.h"
#include "platform/photos/photo_library.h"
#include "recording_support.h"
#include "test_support.h"
#include "writer/vizel_movie_writer.h"

using namespace umbrix;

namespace {

namespace fs = std::filesystem;
using platform::DeviceOrientation;
using platform::PhotoAuthorizationStatus;
using Result = CameraController::CaptureResult;

std::string bytesOf(const std::string& path) {
  return platform::readFile(path).valueOr(std::string());
}

platform::ImagePtr smallPicture() {
  std::vector<std::uint8_t> rgba(64 * 48 * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = std::uint8_t(i * 13);
  return platform::Image::make(64, 48, std::move(rgba));
}

struct Registry : MediaPathRegistry {
  void addPathToAssetPaths(const std::string& path) override {
    std::lock_guard lock(mutex);
    paths.push_back(path);
    if (onAdd) onAdd(path);
  }
  std::function<void(const std::string&)> onAdd;
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return paths;
  }
  std::mutex mutex;
  std::vector<std::string> paths;
};

struct Preview : CameraController::CapturePreview {
  void setImage(platform::ImagePtr i) override {
    EXPECT_TRUE(platform::RunLoop::main().isMainThread());
    image = std::move(i);
    ++shown;
  }
  platform::ImagePtr image;
  int shown = 0;
};

// Stands in for the screen: keeps the alerts the capture flows present, in order.
struct Alerts : CameraAlertPresenter {
  void presentAlert(const std::string& title, const std::string& message) override {
    EXPECT_TRUE(platform::RunLoop::main().isMainThread());
    shown.emplace_back(title, message);
  }
  std::vector<std::pair<std::string, std::string>> shown;
};

// A controller on the simulated camera (on demand, small frames), a temporary home, media
// library and photo library, and a stand-in screen that keeps the alerts.
class CaptureFlowTest : public testsupport::MainLoopTest {
 protected:
  CaptureFlowTest() {
    platform::Device::configure("iphone-8");
    platform::Device::setOrientation(DeviceOrientation::Portrait);
    platform::SimulatedCameraSettings camera;
    camera.seed = 5;
    camera.pacing = platform::FramePacing::OnDemand;
    platform::SimulatedCamera::configure(camera);
    platform::UserDefaults::resetStandard();
    platform::PhotoLibrary::resetSharedLibrary(pictures_.path());
    MediaPathRegistry::setShared(&registry_);

    controller_->setAlertPresenter(alerts_);
    controller_->initializeCamera(view_);
    controller_->videoCamera()->changeSessionPreset(platform::kCaptureSessionPreset640x480);
  }
  ~CaptureFlowTest() override {
    if (controller_->videoCamera()) controller_->videoCamera()->stopCameraCapture();
    platform::PhotoLibrary::resetSharedLibrary("");
    MediaPathRegistry::setShared(nullptr);
    platform::Device::setOrientation(DeviceOrientation::Portrait);
    platform::Device::configure(platform::Device::defaultProfileName());
  }

  platform::PhotoLibrary& photoLibrary() { return platform::PhotoLibrary::sharedPhotoLibrary(); }
  void answerAccess(bool allow) {
    photoLibrary().setAccessPrompt(platform::PhotoLibrary::fixedAccessAnswer(allow));
  }
  std::string library() const { return HKFileUtility::getLocalLibraryPath() + "/"; }
  std::string movie() const { return controller_->moviePath(); }
  // Whether another process would find the movie in use.
  static bool isLocked(const std::string& path) {
    auto taken = platform::LockedFile::tryLockExisting(path);
    return !taken && taken.error().code == EWOULDBLOCK;
  }

  void deliverFrames(int count) { cameratest::deliverRecordedFrames(*controller_, count, 1); }

  Result waitFor(std::optional<Result>& result) {
    EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return result.has_value(); }, 60));
    platform::RunLoop::main().drain();
    return result.value_or(Result{});
  }
  Result takePhoto() {
    std::optional<Result> result;
    controller_->captureImage(preview_, [&](const Result& r) { result = r; });
    return waitFor(result);
  }
  Result recordFrames(int frames) {
    controller_->recordVideo(preview_);
    EXPECT_TRUE(controller_->isRecording());
    deliverFrames(frames);
    std::optional<Result> result;
    controller_->recordVideo(preview_, [&](const Result& r) { result = r; });
    EXPECT_FALSE(controller_->isRecording()) << "the button's state changes at once";
    return waitFor(result);
  }

  // The one alert presented since the last dismissal, if any: title and message.
  std::optional<std::pair<std::string, std::string>> presentedAlert() {
    EXPECT_LE(alerts_->shown.size(), 1u) << "one alert per failure";
    if (alerts_->shown.empty()) return std::nullopt;
    return alerts_->shown.back();
  }
  void dismissAlert() { alerts_->shown.clear(); }

  testsupport::TempDir pictures_;
  Registry registry_;
  std::shared_ptr<Alerts> alerts_ = std::make_shared<Alerts>();
  std::shared_ptr<VizelView> view_ = std::make_shared<VizelView>(platform::Rect{0, 0, 160, 120});
  std::shared_ptr<CameraController> controller_ = std::make_shared<CameraController>();
  std::shared_ptr<Preview> preview_ = std::make_shared<Preview>();
};

TEST_F(CaptureFlowTest, APhotoIsFiledShownAndMirroredUnderOneName) {
  answerAccess(true);
  const Result result = takePhoto();
  ASSERT_FALSE(result.error) << *result.error;
  const std::string name = result.fileName;
  ASSERT_EQ(fs::path(name).extension(), ".jpeg");

  // Medium, thumbnail, cache entry, record and photo-library asset share the name.
  const auto photo = platform::imageFromFile(library() + name);
  ASSERT_NE(photo, nullptr);
  EXPECT_NE(platform::imageFromFile(library() + name + ".thumb"), nullptr);
  EXPECT_EQ(registry_.all(), std::vector<std::string>{library() + name});
  const auto identifier = platform::UserDefaults::standard().stringForKey(name);
  ASSERT_TRUE(identifier);
  const auto assets = photoLibrary().fetchAssetsWithLocalIdentifiers({*identifier});
  ASSERT_EQ(assets.size(), 1u);
  EXPECT_EQ(assets[0].mediaType, platform::PhotoAssetMediaType::Image);
  // The copy is the capture itself, byte for byte (never encoded again), dated by the capture.
  EXPECT_EQ(bytesOf(assets[0].path), bytesOf(library() + name));
  EXPECT_DOUBLE_EQ(assets[0].creationDate, *captures::captureTimeOf(name));
  // Settled: nothing is left for the next launch to finish.
  EXPECT_TRUE(CaptureMarks::marked().empty());

  // The preview shows the photo; the camera runs again; no alert on this path.
  ASSERT_EQ(preview_->shown, 1);
  EXPECT_EQ(preview_->image->pixelWidth(), photo->pixelWidth());
  EXPECT_FALSE(controller_->videoCamera()->capturePaused());
  EXPECT_FALSE(presentedAlert());
}

TEST_F(CaptureFlowTest, APhotoTakenInLandscapeRightIsTurnedRight) {
  answerAccess(true);
  platform::Device::setOrientation(DeviceOrientation::LandscapeRight);
  ASSERT_FALSE(takePhoto().fileName.empty());
  ASSERT_NE(preview_->image, nullptr);
  EXPECT_EQ(preview_->image->orientation(), platform::ImageOrientation::Right);
}

// The filed photo shows the room upright, held in portrait or turned on its side, once the
// picture is turned as its orientation says.
TEST_F(CaptureFlowTest, APhotoShowsTheRoomUpright) {
  answerAccess(true);
  for (auto orientation : {DeviceOrientation::Portrait, DeviceOrientation::LandscapeRight}) {
    SCOPED_TRACE(testing::Message() << "device orientation " << int(orientation));
    platform::Device::setOrientation(orientation);
    const Result result = takePhoto();
    ASSERT_FALSE(result.fileName.empty());
    const auto photo = platform::imageFromFile(library() + result.fileName);
    ASSERT_NE(photo, nullptr);
    const auto shown = photo->uprightCopy();
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->pixelHeight() > shown->pixelWidth(),
              orientation == DeviceOrientation::Portrait)
        << "tall when held upright, wide when held on its side";
    const auto pose = cameratest::roomPose(shown->pixelWidth(), shown->pixelHeight(),
                                           [&](int x, int y) { return shown->row(y) + 4 * x; });
    EXPECT_TRUE(pose.upright()) << pose;
  }
}

// A refused photo-library copy of a photo leaves the medium but no record, and shows nothing.
TEST_F(CaptureFlowTest, APhotoTheLibraryRefusesHasNoRecord) {
  answerAccess(false);
  const Result result = takePhoto();
  ASSERT_FALSE(result.fileName.empty());
  EXPECT_TRUE(result.error);
  EXPECT_TRUE(fs::exists(library() + result.fileName));
  EXPECT_FALSE(platform::UserDefaults::standard().stringForKey(result.fileName));
  EXPECT_FALSE(presentedAlert());
}

// The camera fails to deliver a photo: nothing is saved, the camera goes on, the error is
// logged (never a save without image data).
// The shutter pressed twice in quick succession: the second photo waits for the first instead
// of being refused by the busy camera, and both are filed.
TEST_F(CaptureFlowTest, APhotoAskedForWhileOneIsTakenIsTakenNext) {
  answerAccess(true);
  std::optional<Result> first, second;
  controller_->captureImage(preview_, [&](const Result& r) { first = r; });
  controller_->captureImage(preview_, [&](const Result& r) { second = r; });
  const Result a = waitFor(first);
  const Result b = waitFor(second);
  ASSERT_FALSE(a.error) << *a.error;
  ASSERT_FALSE(b.error) << *b.error;
  EXPECT_NE(a.fileName, b.fileName);
  EXPECT_EQ(registry_.all().size(), 2u);
  EXPECT_EQ(preview_->shown, 2);
  EXPECT_FALSE(controller_->videoCamera()->capturePaused());
}

TEST_F(CaptureFlowTest, AFailedStillCaptureSavesNothing) {
  platform::LogCapture log;
  controller_->videoCamera()->stopCameraCapture();
  const Result result = takePhoto();
  EXPECT_TRUE(result.fileName.empty());
  ASSERT_TRUE(result.error);
  EXPECT_TRUE(registry_.all().empty());
  EXPECT_TRUE(fs::is_empty(library()));
  EXPECT_FALSE(controller_->videoCamera()->capturePaused());
  EXPECT_TRUE(log.contains("Photo capture failed: "));
  EXPECT_EQ(preview_->shown, 0);
}

TEST_F(CaptureFlowTest, AVideoIsFiledOnceCompleteAndMirroredUnderItsLibraryName) {
  answerAccess(true);
  // The movie is filed only once the writer has completed the file; until then the temporary
  // movie, a file of this recording's own in Documents, is locked against other processes.
  std::vector<platform::AssetWriterStatus> statusWhenFiled;
  std::vector<bool> lockedWhenFiled;
  registry_.onAdd = [&](const std::string&) {
    statusWhenFiled.push_back(controller_->movieWriter()->assetWriter()->status());
    lockedWhenFiled.push_back(isLocked(movie()));
  };
  const Result result = recordFrames(45);
  EXPECT_EQ(lockedWhenFiled, std::vector<bool>{true});
  EXPECT_EQ(statusWhenFiled,
            std::vector<platform::AssetWriterStatus>{platform::AssetWriterStatus::Completed});
  ASSERT_FALSE(result.error) << *result.error;
  const std::string name = result.fileName;
  ASSERT_EQ(fs::path(name).extension(), ".m4v");
  EXPECT_EQ(fs::path(movie()).parent_path(), platform::Paths::documentsDirectory());
  EXPECT_TRUE(fs::path(movie()).filename().string().starts_with("Movie-")) << movie();

  // The library's copy holds the whole movie, last fragment included: it was made only after
  // the writer completed the file.
  const auto probe = testsupport::probeMovie(library() + name);
  ASSERT_TRUE(probe.is_object());
  const auto video = testsupport::streamOfType(probe, "video");
  EXPECT_EQ(video["codec_name"], "h264");
  EXPECT_EQ(testsupport::streamOfType(probe, "audio")["codec_name"], "aac");
  EXPECT_NEAR(testsupport::numberField(video, "duration"),
              controller_->movieWriter()->duration().seconds(), 0.1);
  EXPECT_GT(controller_->movieWriter()->duration().seconds(), 1.2);

  // Thumbnail, cache entry, record (under the library's name, never "Movie.m4v"), asset.
  EXPECT_NE(platform::imageFromFile(library() + name + ".thumb"), nullptr);
  EXPECT_EQ(registry_.all(), std::vector<std::string>{library() + name});
  EXPECT_FALSE(platform::UserDefaults::standard().stringForKey("Movie.m4v"));
  const auto identifier = platform::UserDefaults::standard().stringForKey(name);
  ASSERT_TRUE(identifier);
  const auto assets = photoLibrary().fetchAssetsWithLocalIdentifiers({*identifier});
  ASSERT_EQ(assets.size(), 1u);
  EXPECT_EQ(assets[0].mediaType, platform::PhotoAssetMediaType::Video);
  EXPECT_EQ(bytesOf(assets[0].path), bytesOf(library() + name));

  // The temporary movie is gone, the preview shows the last frame, the camera runs again.
  EXPECT_FALSE(fs::exists(movie()));
  EXPECT_EQ(preview_->shown, 1);
  EXPECT_FALSE(controller_->videoCamera()->capturePaused());
  EXPECT_FALSE(presentedAlert());
}

TEST_F(CaptureFlowTest, TheMovieCarriesTheDeviceOrientationAsItsRotation) {
  answerAccess(true);
  // Device orientation -> the rotation ffprobe reads back (clockwise turn to upright).
  const struct {
    DeviceOrientation orientation;
    int rotation;
  } cases[] = {{DeviceOrientation::PortraitUpsideDown, 180},
               {DeviceOrientation::LandscapeLeft, 90},
               {DeviceOrientation::LandscapeRight, -90},
               {DeviceOrientation::FaceUp, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.orientation));
    platform::Device::setOrientation(c.orientation);
    const Result result = recordFrames(4);
    ASSERT_FALSE(result.fileName.empty());
    const auto video =
        testsupport::streamOfType(testsupport::probeMovie(library() + result.fileName), "video");
    ASSERT_TRUE(video.is_object());
    EXPECT_EQ((testsupport::rotationOf(video) + 360) % 360, (c.rotation + 360) % 360);
  }
}

// Mirroring a video by the photo library's access: asked now and refused -> "Photo access
// denied" is shown; refused before -> silent; asked now and allowed -> mirrored. The temporary
// movie is gone in every case: once filed, a launch must not find it and file it again.
TEST_F(CaptureFlowTest, MirroringAVideoFollowsThePhotoLibraryAccess) {
  const struct {
    const char* label;
    std::optional<bool> decidedBefore;
    bool answer;
    bool recorded;
    bool deniedAlert;
  } cases[] = {
      {"not determined, refused", std::nullopt, false, false, true},
      {"denied before", false, true, false, false},
      {"not determined, allowed", std::nullopt, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testsupport::TempDir pictures;
    platform::PhotoLibrary::resetSharedLibrary(pictures.path());
    if (c.decidedBefore) {
      answerAccess(*c.decidedBefore);
      platform::Semaphore asked;
      photoLibrary().requestAuthorization([&](PhotoAuthorizationStatus) { asked.signal(); });
      ASSERT_TRUE(asked.waitFor(10));
      ASSERT_EQ(photoLibrary().authorizationStatus(), PhotoAuthorizationStatus::Denied);
    }
    answerAccess(c.answer);

    const Result result = recordFrames(4);
    ASSERT_FALSE(result.fileName.empty());
    EXPECT_TRUE(fs::exists(library() + result.fileName)) << "the library copy stays in any case";
    EXPECT_EQ(platform::UserDefaults::standard().stringForKey(result.fileName).has_value(),
              c.recorded);
    EXPECT_FALSE(fs::exists(movie()));
    const auto alert = presentedAlert();
    if (c.deniedAlert) {
      ASSERT_TRUE(alert);
      EXPECT_EQ(alert->first, "Photo access denied");
      EXPECT_EQ(alert->second,
                "Cannot save photo/video on your device. You can allow it with \"Save to "
                "Pictures\" in the settings.");
      dismissAlert();
    } else {
      EXPECT_FALSE(alert);
    }
    platform::PhotoLibrary::resetSharedLibrary(pictures_.path());
  }
}

// A failed copy into the media library shows "Error" and skips the mirror.
TEST_F(CaptureFlowTest, AFailedLibraryCopyShowsErrorAndSkipsTheMirror) {
  answerAccess(true);
  // Where the library folder should be there is a file: nothing can be copied into it.
  const std::string folder = library();
  fs::remove_all(folder);
  testsupport::writeBytes(folder.substr(0, folder.size() - 1), "not a folder");
  const Result result = recordFrames(4);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.fileName, "") << "the name it meant to use was never filed";
  const auto alert = presentedAlert();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->first, "Error");
  EXPECT_EQ(alert->second, *result.error);
  EXPECT_TRUE(platform::UserDefaults::standard().keys().empty());
  EXPECT_FALSE(controller_->videoCamera()->capturePaused());
  // The movie stays, no longer locked, for the next launch to file; the error says where, and
  // that the next launch files it.
  EXPECT_TRUE(fs::exists(movie()));
  EXPECT_FALSE(isLocked(movie()));
  EXPECT_NE(result.error->find("kept in " + movie() + ", and the next launch files it"),
            std::string::npos)
      << *result.error;
  dismissAlert();

  // A photo that cannot be filed either: the error, and no name.
  const Result photo = takePhoto();
  ASSERT_TRUE(photo.error);
  EXPECT_NE(photo.error->find("Not a directory"), std::string::npos) << *photo.error;
  EXPECT_EQ(photo.fileName, "");
  EXPECT_TRUE(platform::UserDefaults::standard().keys().empty());
}

// With no screen to show it (the command line), or once the screen is gone, an alert's title and
// text go to the log.
TEST_F(CaptureFlowTest, AnAlertWithNoScreenToShowItIsLogged) {
  answerAccess(true);
  const std::string folder = library();
  fs::remove_all(folder);
  testsupport::writeBytes(folder.substr(0, folder.size() - 1), "not a folder");
  for (const bool hadScreen : {false, true}) {
    SCOPED_TRACE(hadScreen ? "screen gone" : "no screen");
    if (hadScreen) {
      auto gone = std::make_shared<Alerts>();
      controller_->setAlertPresenter(gone);
    } else {
      controller_->setAlertPresenter({});
    }
    platform::LogCapture log;
    const Result result = recordFrames(4);
    ASSERT_TRUE(result.error);
    EXPECT_TRUE(log.contains("Alert \"Error\": " + *result.error));
    EXPECT_FALSE(presentedAlert());
  }
}

// Another program holds the photo library's database: the capture is filed, and its error says
// the library is locked rather than that access was denied.
TEST_F(CaptureFlowTest, ALockedPhotoLibraryIsToldAsLocked) {
  answerAccess(true);
  platform::Semaphore asked;
  photoLibrary().requestAuthorization([&](PhotoAuthorizationStatus) { asked.signal(); });
  ASSERT_TRUE(asked.waitFor(10));
  ASSERT_EQ(photoLibrary().authorizationStatus(), PhotoAuthorizationStatus::Authorized);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(photoLibrary().databasePath().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  const Result results[] = {takePhoto(), recordFrames(4)};
  sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  for (const Result& result : results) {
    SCOPED_TRACE(result.fileName);
    EXPECT_FALSE(result.fileName.empty());
    EXPECT_TRUE(fs::exists(library() + result.fileName));
    ASSERT_TRUE(result.error);
    EXPECT_NE(result.error->find("locked"), std::string::npos) << *result.error;
    EXPECT_EQ(result.error->find("denied"), std::string::npos) << *result.error;
  }
}

// A new recording right after a stop first saves the stopped one: the movie it is about to
// replace is never lost.
TEST_F(CaptureFlowTest, ARecordingStartedRightAfterAStopKeepsTheStoppedMovie) {
  answerAccess(true);
  controller_->recordVideo(preview_);
  const std::string firstMovie = movie();
  deliverFrames(10);
  std::optional<Result> first;
  controller_->recordVideo(preview_, [&](const Result& r) { first = r; });
  controller_->recordVideo(preview_);  // before the main thread heard of the finished file
  EXPECT_NE(movie(), firstMovie);
  deliverFrames(10);
  std::optional<Result> second;
  controller_->recordVideo(preview_, [&](const Result& r) { second = r; });
  waitFor(second);
  waitFor(first);
  ASSERT_TRUE(first && second);
  ASSERT_NE(first->fileName, second->fileName);
  for (const auto* r : {&*first, &*second}) {
    const auto video =
        testsupport::streamOfType(testsupport::probeMovie(library() + r->fileName), "video");
    EXPECT_GE(testsupport::numberField(video, "nb_read_frames"), 2) << r->fileName;
    EXPECT_TRUE(platform::UserDefaults::standard().stringForKey(r->fileName));
  }
  EXPECT_FALSE(fs::exists(firstMovie));
  EXPECT_FALSE(fs::exists(movie()));
}

// While it lives, the process may write no file beyond `bytes`: a write past that fails with
// EFBIG, as one on a full disk fails with ENOSPC.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    signal_ = std::signal(SIGXFSZ, SIG_IGN);  // the failed write reports the error instead
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, signal_);
  }

 private:
  rlimit saved_{};
  void (*signal_)(int) = SIG_DFL;
};

// The movie writer fails mid-recording (the disk is full): nothing is filed, mirrored or
// recorded, the user is told, and what was written is kept outside the media library.
TEST_F(CaptureFlowTest, ARecordingWhoseWriterFailsIsNotFiledAndWhatWasWrittenIsKeptAside) {
  answerAccess(true);
  // A first recording shows how large the movie of such a recording grows.
  const Result whole = recordFrames(120);
  ASSERT_FALSE(whole.error) << *whole.error;
  const auto wholeSize = fs::file_size(library() + whole.fileName);

  // The second one can write only half of that: its first fragments reach the disk, then the
  // writes fail.
  Result failed;
  {
    FileSizeLimit limit(wholeSize / 2);
    failed = recordFrames(120);
  }
  EXPECT_TRUE(failed.fileName.empty()) << failed.fileName;
  ASSERT_TRUE(failed.error);
  EXPECT_NE(failed.error->find("File too large"), std::string::npos) << *failed.error;
  const auto alert = presentedAlert();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->first, "Error");
  EXPECT_EQ(alert->second, *failed.error);

  // Only the first recording is in the library, the gallery's cache, the user defaults and
  // the photo library.
  std::vector<std::string> movies;
  for (const auto& entry : fs::directory_iterator(library()))
    if (entry.path().extension() == ".m4v") movies.push_back(entry.path().filename());
  EXPECT_EQ(movies, std::vector<std::string>{whole.fileName});
  EXPECT_EQ(registry_.all(), std::vector<std::string>{library() + whole.fileName});
  EXPECT_EQ(platform::UserDefaults::standard().keys(), std::vector<std::string>{whole.fileName});

  // The failed movie is no longer the temporary one (a new recording would replace that) but
  // kept aside with its complete fragments, which play without a complaint; the error says
  // where.
  EXPECT_FALSE(fs::exists(movie()));
  const std::string recovered = platform::Paths::home() + "/Documents/Recovered";
  std::vector<std::string> kept;
  if (fs::is_directory(recovered))
    for (const auto& entry : fs::directory_iterator(recovered)) kept.push_back(entry.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(fs::path(kept[0]).extension(), ".m4v");
  EXPECT_NE(failed.error->find(kept[0]), std::string::npos) << *failed.error;
  const auto video = testsupport::streamOfType(testsupport::probeMovie(kept[0]), "video");
  EXPECT_GE(testsupport::numberField(video, "nb_read_frames"), 30);
  EXPECT_EQ(testsupport::decodeComplaints(kept[0]), "");

  EXPECT_FALSE(controller_->videoCamera()->capturePaused());
}

// The writer fails before its first fragment is whole (the disk fills in the first second):
// nothing that was written plays, so no stub is kept aside, and the error says that nothing was
// kept rather than naming a file.
TEST_F(CaptureFlowTest, ARecordingThatFailsInItsFirstSecondKeepsNoStubAndSaysSo) {
  answerAccess(true);
  Result failed;
  {
    FileSizeLimit limit(4096);  // the movie's header, and a little of its first fragment
    failed = recordFrames(120);
  }
  EXPECT_TRUE(failed.fileName.empty()) << failed.fileName;
  ASSERT_TRUE(failed.error);
  EXPECT_NE(failed.error->find("nothing was kept"), std::string::npos) << *failed.error;
  EXPECT_EQ(failed.error->find("kept in"), std::string::npos) << *failed.error;
  const std::string documents = platform::Paths::home() + "/Documents";
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(documents))
    if (entry.path().extension() == ".m4v") left.push_back(entry.path());
  EXPECT_EQ(left, std::vector<std::string>{});
  EXPECT_FALSE(controller_->videoCamera()->capturePaused());
}

// The failed movie cannot go into Documents/Recovered (a file holds that name): it is neither
// hidden under another name nor deleted, but stays as the recording's temporary movie, unlocked,
// with a log line, and the next launch's recovery takes it.
TEST_F(CaptureFlowTest, AFailedRecordingThatCannotBeMovedAsideIsKeptForTheNextLaunch) {
  answerAccess(true);
  const Result whole = recordFrames(120);
  ASSERT_FALSE(whole.error) << *whole.error;
  const auto wholeSize = fs::file_size(library() + whole.fileName);
  const std::string documents = platform::Paths::home() + "/Documents";
  const std::string blocker = documents + "/Recovered";
  { std::ofstream(blocker) << "not a folder"; }

  platform::LogCapture log;
  Result failed;
  {
    FileSizeLimit limit(wholeSize / 2);
    failed = recordFrames(120);
  }
  ASSERT_TRUE(failed.error);
  EXPECT_TRUE(failed.fileName.empty()) << failed.fileName;
  const std::string kept = movie();
  EXPECT_TRUE(recording::isTemporaryMovieName(fs::path(kept).filename().string())) << kept;
  EXPECT_TRUE(fs::is_regular_file(kept)) << kept;
  EXPECT_FALSE(isLocked(kept));
  EXPECT_NE(failed.error->find(kept), std::string::npos) << *failed.error;
  EXPECT_TRUE(log.contains("stays at " + kept)) << kept;
  // Nothing else in the documents folder holds it under another name.
  std::vector<std::string> others;
  for (const auto& entry : fs::directory_iterator(documents))
    if (entry.is_regular_file() && entry.path() != kept && entry.path() != blocker)
      others.push_back(entry.path().filename());
  EXPECT_EQ(others, std::vector<std::string>{});

  fs::remove(blocker);
  std::optional<std::vector<recording::RecoveredRecording>> outcomes;
  recording::recoverLeftOverRecordings([&](const auto& done) { outcomes = done; });
  ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return outcomes.has_value(); }, 60));
  ASSERT_EQ(outcomes->size(), 1u);
  EXPECT_EQ((*outcomes)[0].movie, kept);
  EXPECT_FALSE((*outcomes)[0].fileName.empty() && (*outcomes)[0].movedTo.empty());
  EXPECT_FALSE(fs::exists(kept));
}

TEST(CaptureDuration, RunsOneSecondAheadAndCarriesMinutesAndHours) {
  const struct {
    double seconds;
    const char* shown;
  } cases[] = {{0, "00:00:01"},      {0.9, "00:00:01"},  {1, "00:00:02"},
               {58.9, "00:00:59"},   {59.5, "00:01:00"}, {60, "00:01:01"},
               {3599.5, "01:00:00"}, {3661, "01:01:02"}, {-1, "00:00:01"}};
  for (const auto& c : cases)
    EXPECT_EQ(CameraController::formatDuration(c.seconds), c.shown) << c.seconds;
  // Before any recording there is no writer.
  EXPECT_EQ(CameraController().duration(), "00:00:01");
}

// A process killed after a capture was saved but before its thumbnail or its photo-library
// copy leaves them missing: the next launch makes both (a photo's copy too, as a video's), and
// the capture's mark goes once the copy is settled. A refused library only drops the mark.
TEST_F(CaptureFlowTest, TheNextLaunchFinishesCapturesAKillLeftUnfinished) {
  answerAccess(true);
  const Result recorded = recordFrames(40);
  ASSERT_FALSE(recorded.error) << *recorded.error;
  const std::string movieCopy = pictures_.file("recorded.m4v");
  fs::copy_file(library() + recorded.fileName, movieCopy);
  struct Case {
    const char* name;
    bool video;
    bool thumbnailLost;
    bool allow;  // the user's answer, asked at the launch
  };
  const Case cases[] = {
      {"a photo without its copy", false, false, true},
      {"a photo without its thumbnail and copy", false, true, true},
      {"a video without its thumbnail and copy", true, true, true},
      {"a photo whose copy the user refuses", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::PhotoLibrary::resetSharedLibrary(pictures_.file(c.name));
    answerAccess(c.allow);
    // What a killed process leaves: the medium, saved and marked, and nothing after that.
    std::string name;
    PhotoController saver(&registry_);
    const auto saved = [&](const std::string& fileName, const std::optional<std::string>& error) {
      EXPECT_FALSE(error);
      name = fileName;
    };
    if (c.video)
      saver.saveLocalRepositoryVideoAtPath(movieCopy, saved);
    else
      saver.saveLocalRepositoryImageData(platform::encodeJPEG(*smallPicture(), 1.0), 0, saved);
    ASSERT_FALSE(name.empty());
    if (c.thumbnailLost) fs::remove(library() + name + ".thumb");
    EXPECT_EQ(CaptureMarks::marked(), std::vector<std::string>{name});

    captures::finishUnfinishedThumbnails();
    bool done = false;
    captures::finishUnfinishedCopies([&] { done = true; });
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return done; }, 60));

    EXPECT_NE(platform::imageFromFile(library() + name + ".thumb"), nullptr);
    const auto identifier = platform::UserDefaults::standard().stringForKey(name);
    EXPECT_EQ(identifier.has_value(), c.allow);
    if (identifier) {
      const auto assets = photoLibrary().fetchAssetsWithLocalIdentifiers({*identifier});
      ASSERT_EQ(assets.size(), 1u);
      EXPECT_EQ(bytesOf(assets[0].path), bytesOf(library() + name));
    }
    EXPECT_TRUE(CaptureMarks::marked().empty());
  }
}

}  // namespace

// Concurrency: the photo library answers on its own queue; the tests wait for it.
#include "platform/photos/photo_library.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "platform/base/files.h"
#include "platform/image/image_codec.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using platform::AssetChangeRequest;
using platform::PhotoAssetMediaType;
using platform::PhotoAuthorizationStatus;
using platform::PhotoLibrary;
using platform::PhotoLibraryError;

struct Outcome {
  bool success = false;
  std::optional<PhotoLibraryError> error;
  bool onLibraryQueue = false;
};

Outcome change(PhotoLibrary& library, std::function<void()> block) {
  Outcome outcome;
  platform::Semaphore done;
  library.performChanges(std::move(block), [&](bool success, std::optional<PhotoLibraryError> e) {
    outcome = {success, e, library.queue().isCurrent()};
    done.signal();
  });
  EXPECT_TRUE(done.waitFor(30));
  return outcome;
}

platform::ImagePtr testImage() {
  std::vector<std::uint8_t> rgba(32 * 24 * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = std::uint8_t(i * 7);
  return platform::Image::make(32, 24, std::move(rgba));
}

// The files in the folder that are not the library's own.
std::vector<std::string> assetFiles(const std::string& root) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("Photo Library.sqlite", 0) != 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class PhotoLibraryTest : public ::testing::Test {
 protected:
  PhotoLibraryTest() : root_(dir_.file("Umbrix Camera")) {}
  std::unique_ptr<PhotoLibrary> open(bool allow = true) {
    auto library = std::make_unique<PhotoLibrary>(root_);
    library->setAccessPrompt([this, allow](PhotoLibrary::Answer answer) {
      ++accessAsked_;
      answer(allow);
    });
    library->setDeletePrompt(
        [this](const std::vector<platform::PhotoAsset>& assets, PhotoLibrary::Answer answer) {
          deleteAsked_ += int(assets.size());
          answer(confirmDelete_);
        });
    return library;
  }
  testsupport::TempDir dir_;
  std::string root_;
  std::atomic<int> accessAsked_{0};
  std::atomic<int> deleteAsked_{0};
  bool confirmDelete_ = true;
};

TEST_F(PhotoLibraryTest, CreatesFetchesAndDeletesAssetsKeptInSQLite) {
  const std::string video = dir_.file("Movie.m4v");
  testsupport::writeBytes(video, std::string(5000, 'v'));
  std::string imageId, jpegId, videoId;
  {
    auto library = open();
    const Outcome created = change(*library, [&] {
      imageId = AssetChangeRequest::creationRequestForAssetFromImage(testImage())
                    ->placeholderForCreatedAsset()
                    ->localIdentifier();
      jpegId = AssetChangeRequest::creationRequestForAssetFromImageData(
                   platform::encodeJPEG(*testImage(), 0.8))
                   ->placeholderForCreatedAsset()
                   ->localIdentifier();
      videoId = AssetChangeRequest::creationRequestForAssetFromVideoAtFileURL(video)
                    ->placeholderForCreatedAsset()
                    ->localIdentifier();
    });
    ASSERT_TRUE(created.success) << created.error->message;
    EXPECT_TRUE(created.onLibraryQueue);
    EXPECT_EQ(accessAsked_, 1);
  }
  EXPECT_TRUE(fs::exists(video)) << "the source video is copied, not moved";
  EXPECT_NE(imageId, jpegId);

  // A fresh library on the same folder finds them through the database.
  auto library = open();
  const auto assets =
      library->fetchAssetsWithLocalIdentifiers({videoId, "nope/L0/001", imageId, jpegId});
  ASSERT_EQ(assets.size(), 3u);
  EXPECT_EQ(assets[0].localIdentifier, videoId);
  EXPECT_EQ(assets[0].mediaType, PhotoAssetMediaType::Video);
  EXPECT_EQ(fs::path(assets[0].path).extension(), ".m4v");
  EXPECT_EQ(fs::file_size(assets[0].path), 5000u);
  EXPECT_EQ(assets[1].mediaType, PhotoAssetMediaType::Image);
  std::string bytes;
  ASSERT_TRUE(platform::readFile(assets[1].path, bytes));
  const auto decoded = platform::decodeImage(bytes);
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(decoded->pixelWidth(), 32);
  EXPECT_EQ(fs::path(assets[1].path).parent_path(), fs::path(root_));
  EXPECT_EQ(assetFiles(root_).size(), 3u);

  const Outcome deleted = change(*library, [&] {
    AssetChangeRequest::deleteAssets(library->fetchAssetsWithLocalIdentifiers({imageId, videoId}));
  });
  ASSERT_TRUE(deleted.success);
  EXPECT_EQ(deleteAsked_, 2);
  EXPECT_EQ(library->fetchAssetsWithLocalIdentifiers({imageId, videoId, jpegId}).size(), 1u);
  EXPECT_FALSE(fs::exists(assets[0].path));
  EXPECT_FALSE(fs::exists(assets[1].path));
  EXPECT_TRUE(fs::exists(assets[2].path));
}

TEST_F(PhotoLibraryTest, DeclinedOrUnconfirmedDeletionRemovesNothing) {
  auto library = open();
  std::string id;
  ASSERT_TRUE(change(*library, [&] {
                id = AssetChangeRequest::creationRequestForAssetFromImage(testImage())
                         ->placeholderForCreatedAsset()
                         ->localIdentifier();
              }).success);
  const std::string path = library->fetchAssetsWithLocalIdentifiers({id}).at(0).path;

  confirmDelete_ = false;
  Outcome declined = change(*library, [&] {
    AssetChangeRequest::deleteAssetsWithLocalIdentifiers({id});
    // A creation in the same change is not committed either.
    AssetChangeRequest::creationRequestForAssetFromImage(testImage());
  });
  EXPECT_FALSE(declined.success);
  ASSERT_TRUE(declined.error);
  EXPECT_EQ(declined.error->code, PhotoLibraryError::UserDeclined);
  EXPECT_EQ(deleteAsked_, 1);

  library->setDeletePrompt(nullptr);  // nobody to ask: same as declined
  declined = change(*library, [&] { AssetChangeRequest::deleteAssetsWithLocalIdentifiers({id}); });
  EXPECT_FALSE(declined.success);

  EXPECT_EQ(library->fetchAssetsWithLocalIdentifiers({id}).size(), 1u);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(assetFiles(root_).size(), 1u);
}

TEST_F(PhotoLibraryTest, AFailedChangeLeavesNeitherRecordsNorFiles) {
  auto library = open();
  std::string imageId;
  const Outcome outcome = change(*library, [&] {
    imageId = AssetChangeRequest::creationRequestForAssetFromImage(testImage())
                  ->placeholderForCreatedAsset()
                  ->localIdentifier();
    AssetChangeRequest::creationRequestForAssetFromVideoAtFileURL(dir_.file("missing.m4v"));
  });
  EXPECT_FALSE(outcome.success);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code, PhotoLibraryError::InvalidVideo);
  EXPECT_TRUE(library->fetchAssetsWithLocalIdentifiers({imageId}).empty());
  EXPECT_TRUE(assetFiles(root_).empty());

  const Outcome notJpeg = change(
      *library, [&] { AssetChangeRequest::creationRequestForAssetFromImageData("not a picture"); });
  EXPECT_FALSE(notJpeg.success);
  EXPECT_EQ(notJpeg.error->code, PhotoLibraryError::InvalidImage);
  EXPECT_TRUE(assetFiles(root_).empty());
}

TEST_F(PhotoLibraryTest, AuthorizationIsAskedOnceAndKept) {
  {
    auto library = open(true);
    EXPECT_EQ(library->authorizationStatus(), PhotoAuthorizationStatus::NotDetermined);
    platform::Semaphore answered;
    std::atomic<int> authorized{0};
    // Several requests while the question is open: one prompt, every handler answered.
    for (int i = 0; i < 3; ++i)
      library->requestAuthorization([&](PhotoAuthorizationStatus status) {
        if (status == PhotoAuthorizationStatus::Authorized) ++authorized;
        answered.signal();
      });
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(answered.waitFor(30));
    EXPECT_EQ(authorized, 3);
    EXPECT_EQ(accessAsked_, 1);
  }
  auto reopened = open(false);
  EXPECT_EQ(reopened->authorizationStatus(), PhotoAuthorizationStatus::Authorized);
  EXPECT_TRUE(change(*reopened, [] {
                AssetChangeRequest::creationRequestForAssetFromImage(testImage());
              }).success);
  EXPECT_EQ(accessAsked_, 1);
}

TEST_F(PhotoLibraryTest, DeniedAccessFailsChangesAndIsKept) {
  {
    auto library = open(false);
    const Outcome outcome =
        change(*library, [] { AssetChangeRequest::creationRequestForAssetFromImage(testImage()); });
    EXPECT_FALSE(outcome.success);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code, PhotoLibraryError::AccessDenied);
    EXPECT_EQ(accessAsked_, 1);
  }
  auto reopened = open(true);
  EXPECT_EQ(reopened->authorizationStatus(), PhotoAuthorizationStatus::Denied);
  EXPECT_FALSE(change(*reopened, [] {}).success);
  EXPECT_EQ(accessAsked_, 1) << "a denied library does not ask again";
  EXPECT_TRUE(assetFiles(root_).empty());
}

TEST_F(PhotoLibraryTest, WithoutAPromptAccessIsDeniedButStillUndecided) {
  PhotoLibrary library(root_);
  platform::Semaphore answered;
  PhotoAuthorizationStatus answer = PhotoAuthorizationStatus::Authorized;
  library.requestAuthorization([&](PhotoAuthorizationStatus status) {
    answer = status;
    answered.signal();
  });
  ASSERT_TRUE(answered.waitFor(30));
  EXPECT_EQ(answer, PhotoAuthorizationStatus::Denied);
  EXPECT_EQ(library.authorizationStatus(), PhotoAuthorizationStatus::NotDetermined);
}

// A question still open when the library is closed (an alert the user answers later): the
// answer finds no library and changes nothing; a deletion's caller still hears the outcome.
TEST_F(PhotoLibraryTest, AnswersAfterTheLibraryClosedAreHarmless) {
  std::string assetId;
  {
    auto library = open(true);
    ASSERT_TRUE(change(*library, [&] {
                  assetId = AssetChangeRequest::creationRequestForAssetFromImage(testImage())
                                ->placeholderForCreatedAsset()
                                ->localIdentifier();
                }).success);
  }
  PhotoLibrary::Answer laterAccess, laterDeletion;
  platform::Semaphore asked;
  std::optional<PhotoLibraryError> deletionError;
  platform::Semaphore deletionHeard;
  {
    testsupport::TempDir other;
    PhotoLibrary fresh(other.file("Umbrix Camera"));
    fresh.setAccessPrompt([&](PhotoLibrary::Answer answer) {
      laterAccess = std::move(answer);
      asked.signal();
    });
    fresh.requestAuthorization([](PhotoAuthorizationStatus) { ADD_FAILURE() << "never answered"; });
    ASSERT_TRUE(asked.waitFor(30));

    PhotoLibrary library(root_);
    library.setDeletePrompt([&](const std::vector<platform::PhotoAsset>&, PhotoLibrary::Answer a) {
      laterDeletion = std::move(a);
      asked.signal();
    });
    library.performChanges([&] { AssetChangeRequest::deleteAssetsWithLocalIdentifiers({assetId}); },
                           [&](bool success, std::optional<PhotoLibraryError> error) {
                             EXPECT_FALSE(success);
                             deletionError = error;
                             deletionHeard.signal();
                           });
    ASSERT_TRUE(asked.waitFor(30));
  }
  laterAccess(true);
  laterDeletion(true);
  ASSERT_TRUE(deletionHeard.waitFor(30));
  ASSERT_TRUE(deletionError);
  EXPECT_EQ(deletionError->code, PhotoLibraryError::StorageUnavailable);
  auto reopened = open(true);
  EXPECT_EQ(reopened->fetchAssetsWithLocalIdentifiers({assetId}).size(), 1u) << "nothing deleted";
}

TEST_F(PhotoLibraryTest, ADamagedDatabaseIsMovedAsideAndTheFilesStay) {
  ASSERT_TRUE(platform::makeDirectories(root_));
  const std::string garbage(4096, 'x');
  testsupport::writeBytes(root_ + "/Photo Library.sqlite", garbage);
  testsupport::writeBytes(root_ + "/Photo 2020-01-01 at 10.00.00.jpeg", "kept");

  auto library = open();
  const auto problem = library->storageProblem();
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->code, PhotoLibraryError::CorruptDatabase);

  std::string aside;
  for (const auto& entry : fs::directory_iterator(root_))
    if (entry.path().filename().string().find(".corrupt-") != std::string::npos)
      aside = entry.path().string();
  ASSERT_FALSE(aside.empty());
  std::string bytes;
  ASSERT_TRUE(platform::readFile(aside, bytes));
  EXPECT_EQ(bytes, garbage);
  ASSERT_TRUE(platform::readFile(root_ + "/Photo 2020-01-01 at 10.00.00.jpeg", bytes));
  EXPECT_EQ(bytes, "kept");

  // A new database takes over.
  EXPECT_TRUE(change(*library, [] {
                AssetChangeRequest::creationRequestForAssetFromImage(testImage());
              }).success);
}

TEST_F(PhotoLibraryTest, AMissingDatabaseBesideExistingFilesIsReported) {
  ASSERT_TRUE(platform::makeDirectories(root_));
  testsupport::writeBytes(root_ + "/Video old.m4v", "old");
  auto library = open();
  const auto problem = library->storageProblem();
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->code, PhotoLibraryError::MissingDatabase);
  EXPECT_TRUE(fs::exists(root_ + "/Video old.m4v"));
  EXPECT_TRUE(change(*library, [] {}).success);

  // An empty folder (first use) is no problem.
  PhotoLibrary fresh(dir_.file("other"));
  EXPECT_FALSE(fresh.storageProblem());
}

TEST_F(PhotoLibraryTest, AnUnusableFolderIsRestricted) {
  testsupport::writeBytes(root_, "a file where the folder should be");
  auto library = open();
  EXPECT_EQ(library->authorizationStatus(), PhotoAuthorizationStatus::Restricted);
  const Outcome outcome = change(*library, [] {});
  EXPECT_FALSE(outcome.success);
  EXPECT_EQ(outcome.error->code, PhotoLibraryError::AccessDenied);
  EXPECT_EQ(accessAsked_, 0);
}

TEST(PhotoLibraryRequests, AreRefusedOutsideAChangeBlock) {
  EXPECT_EQ(AssetChangeRequest::creationRequestForAssetFromImage(testImage()), nullptr);
  EXPECT_EQ(AssetChangeRequest::creationRequestForAssetFromVideoAtFileURL("/tmp/x.m4v"), nullptr);
}

TEST(PhotoLibraryRoot, DefaultsToTheUsersPicturesFolder) {
  const std::string root = PhotoLibrary::defaultRoot();
  EXPECT_EQ(fs::path(root).filename(), "Umbrix Camera");
  EXPECT_FALSE(fs::path(root).parent_path().empty());
}

}  // namespace

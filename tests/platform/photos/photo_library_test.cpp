// Concurrency: the photo library answers on its own queue; the tests wait for it.
#include "platform/photos/photo_library.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>
#include <thread>

#include "platform/base/files.h"
#include "platform/base/paths.h"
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
  std::optional<platform::Error> error;
  bool onLibraryQueue = false;
};

Outcome change(PhotoLibrary& library, std::function<void()> block) {
  Outcome outcome;
  platform::Semaphore done;
  library.performChanges(std::move(block), [&](platform::Result<void> changed) {
    outcome = {changed.ok(), changed ? std::nullopt : std::optional(changed.error()),
               library.queue().isCurrent()};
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
  if (!fs::exists(root)) return names;
  for (const auto& entry : fs::directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("Photo Library.sqlite", 0) != 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Every database file below `folder`.
std::vector<std::string> databasesBelow(const std::string& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ec))
    if (entry.path().filename().string().find(".sqlite") != std::string::npos)
      found.push_back(entry.path().string());
  return found;
}

// An index as earlier versions kept it: inside the photos folder, with file names relative to
// it and the access answer among its settings.
struct OldRecord {
  std::string identifier;
  std::string fileName;
  int mediaType;
};
void writeOldIndex(const std::string& folder, PhotoAuthorizationStatus answer,
                   const std::vector<OldRecord>& records) {
  ASSERT_TRUE(platform::makeDirectories(folder));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((folder + "/Photo Library.sqlite").c_str(), &db), SQLITE_OK);
  std::string sql =
      "CREATE TABLE assets (local_identifier TEXT PRIMARY KEY, media_type INTEGER NOT NULL,"
      " file_name TEXT NOT NULL, creation_date REAL NOT NULL);"
      "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT);"
      "INSERT INTO settings VALUES ('authorization', '" +
      std::to_string(int(answer)) + "');";
  for (const auto& record : records)
    sql += "INSERT INTO assets VALUES ('" + record.identifier + "', " +
           std::to_string(record.mediaType) + ", '" + record.fileName + "', 1600000000);";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

// A library in a chosen folder (photos and videos together), its index in a home of its own.
class PhotoLibraryTest : public ::testing::Test {
 protected:
  PhotoLibraryTest()
      : root_(dir_.file("Umbrix Camera")), index_(dir_.file("home/Library/Photos")) {}
  platform::PhotoLibraryFolders folders() const { return {root_, root_, index_}; }
  std::string database() const { return index_ + "/Photo Library.sqlite"; }
  std::unique_ptr<PhotoLibrary> open(bool allow = true) {
    auto library = std::make_unique<PhotoLibrary>(folders());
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
  std::string index_;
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
  {
    auto read = platform::readFile(assets[1].path);
    ASSERT_TRUE(read) << read.error().message;
    bytes = std::move(read).value();
  }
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

// A photo copied from its file is that file, byte for byte, named and dated by the time it was
// taken (not by the time of the change); a file that is no JPEG is refused and leaves nothing.
TEST_F(PhotoLibraryTest, APhotoFromAFileIsCopiedLosslesslyAndNamedByItsCaptureTime) {
  const std::string photo = dir_.file("1600000000.500000.jpeg");
  std::string bytes = platform::encodeJPEG(*testImage(), 1.0);
  bytes.insert(2, std::string("\xFF\xE1\x00\x0E"
                              "Exif\0\0tagdat",
                              16));  // kept as it is
  testsupport::writeBytes(photo, bytes);
  testsupport::writeBytes(dir_.file("notes.jpeg"), "no picture");
  auto library = open();
  std::string id;
  const Outcome copied = change(*library, [&] {
    auto request = AssetChangeRequest::creationRequestForAssetFromImageAtFileURL(photo);
    request->setCreationDate(1600000000.5);
    id = request->placeholderForCreatedAsset()->localIdentifier();
  });
  ASSERT_TRUE(copied.success) << copied.error->message;
  const auto asset = library->fetchAssetsWithLocalIdentifiers({id}).at(0);
  EXPECT_EQ(platform::readFile(asset.path).valueOr(""), bytes);
  EXPECT_EQ(asset.creationDate, 1600000000.5);
  std::time_t taken = 1600000000;
  std::tm local{};
  localtime_r(&taken, &local);
  char name[64];
  std::strftime(name, sizeof name, "Photo %Y-%m-%d at %H.%M.%S.jpeg", &local);
  EXPECT_EQ(fs::path(asset.path).filename(), name);

  const Outcome refused = change(*library, [&] {
    AssetChangeRequest::creationRequestForAssetFromImageAtFileURL(dir_.file("notes.jpeg"));
  });
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.error->code, PhotoLibraryError::InvalidImage);
  EXPECT_EQ(assetFiles(root_).size(), 1u);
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
  EXPECT_EQ(declined.error->domain, PhotoLibraryError::kDomain);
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

// A folder that took an asset file's name is no asset file: deleting the asset removes its
// record and leaves the folder with all it holds.
TEST_F(PhotoLibraryTest, DeletingAnAssetLeavesAFolderUnderItsNameWhole) {
  auto library = open();
  std::string id;
  ASSERT_TRUE(change(*library, [&] {
                id = AssetChangeRequest::creationRequestForAssetFromImage(testImage())
                         ->placeholderForCreatedAsset()
                         ->localIdentifier();
              }).success);
  const std::string path = library->fetchAssetsWithLocalIdentifiers({id}).at(0).path;
  fs::remove(path);
  fs::create_directories(path + "/album");
  testsupport::writeBytes(path + "/album/kept.jpeg", "precious");
  EXPECT_TRUE(change(*library, [&] {
                AssetChangeRequest::deleteAssetsWithLocalIdentifiers({id});
              }).success);
  EXPECT_TRUE(library->fetchAssetsWithLocalIdentifiers({id}).empty());
  EXPECT_TRUE(fs::exists(path + "/album/kept.jpeg"));
  // Nor does the next opening take it for a file left half-way.
  library.reset();
  library = open();
  EXPECT_TRUE(library->fetchAssetsWithLocalIdentifiers({id}).empty());
  EXPECT_TRUE(fs::exists(path + "/album/kept.jpeg"));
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
  PhotoLibrary library(folders());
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
  std::optional<platform::Error> deletionError;
  platform::Semaphore deletionHeard;
  {
    testsupport::TempDir other;
    PhotoLibrary fresh({other.file("Umbrix Camera"), other.file("Umbrix Camera"), other.path()});
    fresh.setAccessPrompt([&](PhotoLibrary::Answer answer) {
      laterAccess = std::move(answer);
      asked.signal();
    });
    fresh.requestAuthorization([](PhotoAuthorizationStatus) { ADD_FAILURE() << "never answered"; });
    ASSERT_TRUE(asked.waitFor(30));

    PhotoLibrary library(folders());
    library.setDeletePrompt([&](const std::vector<platform::PhotoAsset>&, PhotoLibrary::Answer a) {
      laterDeletion = std::move(a);
      asked.signal();
    });
    library.performChanges([&] { AssetChangeRequest::deleteAssetsWithLocalIdentifiers({assetId}); },
                           [&](platform::Result<void> deleted) {
                             EXPECT_FALSE(deleted);
                             deletionError = deleted.error();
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
  ASSERT_TRUE(platform::makeDirectories(index_));
  const std::string garbage(4096, 'x');
  testsupport::writeBytes(database(), garbage);
  testsupport::writeBytes(root_ + "/Photo 2020-01-01 at 10.00.00.jpeg", "kept");

  auto library = open();
  const auto problem = library->storageProblem();
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->code, PhotoLibraryError::CorruptDatabase);

  std::string aside;
  for (const auto& entry : fs::directory_iterator(index_))
    if (entry.path().filename().string().find(".corrupt-") != std::string::npos)
      aside = entry.path().string();
  ASSERT_FALSE(aside.empty());
  std::string bytes;
  {
    auto read = platform::readFile(aside);
    ASSERT_TRUE(read) << read.error().message;
    bytes = std::move(read).value();
  }
  EXPECT_EQ(bytes, garbage);
  {
    auto read = platform::readFile(root_ + "/Photo 2020-01-01 at 10.00.00.jpeg");
    ASSERT_TRUE(read) << read.error().message;
    bytes = std::move(read).value();
  }
  EXPECT_EQ(bytes, "kept");

  // A new database takes over.
  EXPECT_TRUE(change(*library, [] {
                AssetChangeRequest::creationRequestForAssetFromImage(testImage());
              }).success);
}

// An index cut to nothing (a full disk, another program) has lost its records: it is moved
// aside and reported as damaged, never taken for a new one without a word.
TEST_F(PhotoLibraryTest, AnEmptyDatabaseIsMovedAsideAndReportedNotSilentlyStartedAgain) {
  std::string id;
  {
    auto library = open();
    ASSERT_TRUE(change(*library, [&] {
                  id = AssetChangeRequest::creationRequestForAssetFromImage(testImage())
                           ->placeholderForCreatedAsset()
                           ->localIdentifier();
                }).success);
  }
  fs::resize_file(database(), 0);
  auto library = open();
  const auto problem = library->storageProblem();
  ASSERT_TRUE(problem) << "the lost records went unsaid";
  EXPECT_EQ(problem->code, PhotoLibraryError::CorruptDatabase);
  int aside = 0;
  for (const auto& entry : fs::directory_iterator(index_))
    if (entry.path().filename().string().find(".corrupt-") != std::string::npos) ++aside;
  EXPECT_EQ(aside, 1);
  EXPECT_EQ(assetFiles(root_).size(), 1u) << "the copy stays";
  EXPECT_TRUE(change(*library, [] {
                AssetChangeRequest::creationRequestForAssetFromImage(testImage());
              }).success);
  EXPECT_GT(fs::file_size(database()), 0u);
  // A new library made now is no empty file at any moment: the next opening finds no problem.
  library.reset();
  EXPECT_FALSE(open()->storageProblem());
}

TEST_F(PhotoLibraryTest, AMissingDatabaseBesideExistingFilesIsReported) {
  ASSERT_TRUE(platform::makeDirectories(root_));
  testsupport::writeBytes(root_ + "/Video old.m4v", "old");
  auto library = open();
  ASSERT_TRUE(library->setAuthorizationStatus(PhotoAuthorizationStatus::Authorized));
  const auto problem = library->storageProblem();
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->code, PhotoLibraryError::MissingDatabase);
  EXPECT_TRUE(fs::exists(root_ + "/Video old.m4v"));
  EXPECT_TRUE(change(*library, [] {}).success);

  // An empty folder (first use) is no problem.
  PhotoLibrary fresh({dir_.file("other"), dir_.file("other"), dir_.file("other index")});
  ASSERT_TRUE(fresh.setAuthorizationStatus(PhotoAuthorizationStatus::Authorized));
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

// Another program holding the database: the change fails as "locked", nobody is asked for
// access again (the old answer cannot be read, not undecided), and once the lock is gone the
// same library works again.
TEST_F(PhotoLibraryTest, ALockedDatabaseIsReportedAsLockedNotAsDeniedAccess) {
  {
    auto library = open(true);
    ASSERT_TRUE(change(*library, [] {
                  AssetChangeRequest::creationRequestForAssetFromImage(testImage());
                }).success);
  }
  ASSERT_EQ(accessAsked_, 1);
  for (const bool openedBeforeTheLock : {false, true}) {
    SCOPED_TRACE(openedBeforeTheLock ? "locked while open" : "opened while locked");
    auto library = open(true);
    if (openedBeforeTheLock) {
      ASSERT_EQ(library->authorizationStatus(), PhotoAuthorizationStatus::Authorized);
    }
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(database().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

    const Outcome locked =
        change(*library, [] { AssetChangeRequest::creationRequestForAssetFromImage(testImage()); });
    EXPECT_FALSE(locked.success);
    ASSERT_TRUE(locked.error);
    EXPECT_EQ(locked.error->code, PhotoLibraryError::DatabaseLocked) << locked.error->message;
    EXPECT_NE(locked.error->message.find("locked"), std::string::npos) << locked.error->message;
    const auto reason = library->unavailableReason();
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->code, PhotoLibraryError::DatabaseLocked);
    EXPECT_EQ(accessAsked_, 1) << "an unreadable answer is not asked for again";

    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_TRUE(change(*library, [] {
                  AssetChangeRequest::creationRequestForAssetFromImage(testImage());
                }).success);
    EXPECT_FALSE(library->unavailableReason());
  }
}

// A copy that fails half-way says what stopped it (here the process's file size limit, as a
// full disk would), not what errno held after the clean-up; nothing of it is left.
TEST_F(PhotoLibraryTest, AFailedVideoCopySaysWhyAndLeavesNothing) {
  const std::string video = dir_.file("Movie.m4v");
  testsupport::writeBytes(video, std::string(200000, 'v'));
  auto library = open();

  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 50000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const Outcome outcome = change(
      *library, [&] { AssetChangeRequest::creationRequestForAssetFromVideoAtFileURL(video); });
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, previous);

  EXPECT_FALSE(outcome.success);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code, PhotoLibraryError::WriteFailed);
  EXPECT_TRUE(outcome.error->message.starts_with("The video could not be copied: "))
      << outcome.error->message;
  EXPECT_NE(outcome.error->message.find("File too large"), std::string::npos)
      << outcome.error->message;
  EXPECT_TRUE(assetFiles(root_).empty());
}

// Another process of this home in the middle of a change (a movie being copied and flushed,
// which a busy machine stretches to seconds) holds the database's write lock longer than the
// patience kept for other programs: a change here waits for it and is kept, not refused as
// locked. A holder that dies releases the lock with it, so the wait ends then too.
TEST_F(PhotoLibraryTest, AChangeWaitsForAnotherProcessHoldingTheLibraryHoweverLong) {
  const struct {
    const char* label;
    bool holderDies;
    int records;
  } cases[] = {{"holder finishes", false, 2}, {"holder killed", true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(root_);
    fs::remove_all(index_);
    ASSERT_TRUE(change(*open(), [] {}).success);  // the database exists and access is allowed

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
      ::close(ready[0]);
      bool saved = false;
      {
        PhotoLibrary other(folders());
        other.setAuthorizationStatus(PhotoAuthorizationStatus::Authorized);
        other.setCommitProbe([&](std::string_view step) {
          if (step != "written") return;
          if (::write(ready[1], "w", 1) != 1) ::_exit(3);
          std::this_thread::sleep_for(std::chrono::seconds(6));
          if (c.holderDies) ::raise(SIGKILL);
        });
        saved = change(other, [] {
                  AssetChangeRequest::creationRequestForAssetFromImage(testImage());
                }).success;
      }
      ::_exit(saved ? 0 : 1);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);

    auto library = open();
    const Outcome outcome =
        change(*library, [] { AssetChangeRequest::creationRequestForAssetFromImage(testImage()); });
    EXPECT_TRUE(outcome.success) << (outcome.error ? outcome.error->message : "");
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    if (c.holderDies) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    library.reset();

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* count = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM assets", -1, &count, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(count, 0), c.records);
    sqlite3_finalize(count);
    sqlite3_close(db);
  }
}

// Two homes mirroring into the same folder keep separate indexes: one opening (and settling what
// it takes for interrupted changes) while the other is in the middle of a change leaves that
// change's files alone.
TEST_F(PhotoLibraryTest, AnotherHomesLibraryInTheSameFolderLeavesAChangeInProgressAlone) {
  const std::string video = dir_.file("Movie.m4v");
  testsupport::writeBytes(video, std::string(5000, 'v'));
  PhotoLibrary other({root_, root_, dir_.file("other home/Library/Photos")});
  ASSERT_TRUE(other.setAuthorizationStatus(PhotoAuthorizationStatus::Authorized));
  auto library = open();
  library->setCommitProbe([&](std::string_view step) {
    if (step == "written") {
      EXPECT_EQ(other.authorizationStatus(), PhotoAuthorizationStatus::Authorized);
    }
  });
  std::string photoId, videoId;
  const Outcome outcome = change(*library, [&] {
    photoId = AssetChangeRequest::creationRequestForAssetFromImage(testImage())
                  ->placeholderForCreatedAsset()
                  ->localIdentifier();
    videoId = AssetChangeRequest::creationRequestForAssetFromVideoAtFileURL(video)
                  ->placeholderForCreatedAsset()
                  ->localIdentifier();
  });
  ASSERT_TRUE(outcome.success) << outcome.error->message;
  EXPECT_EQ(library->fetchAssetsWithLocalIdentifiers({photoId, videoId}).size(), 2u);
  EXPECT_EQ(assetFiles(root_).size(), 2u);
  EXPECT_TRUE(other.fetchAssetsWithLocalIdentifiers({photoId, videoId}).empty());
}

// ---- A change killed half-way

// The files the index in `index` records (whole paths), and the files the folder shows (hidden
// ones apart).
std::multiset<std::string> recordedPaths(const std::string& index) {
  std::multiset<std::string> paths;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((index + "/Photo Library.sqlite").c_str(), &db, SQLITE_OPEN_READONLY,
                      nullptr) == SQLITE_OK) {
    sqlite3_stmt* query = nullptr;
    sqlite3_prepare_v2(db, "SELECT path FROM assets", -1, &query, nullptr);
    while (query && sqlite3_step(query) == SQLITE_ROW)
      paths.insert(reinterpret_cast<const char*>(sqlite3_column_text(query, 0)));
    sqlite3_finalize(query);
  }
  sqlite3_close(db);
  return paths;
}

std::set<std::string> recordedFiles(const std::string& index) {
  std::set<std::string> names;
  for (const auto& path : recordedPaths(index)) names.insert(fs::path(path).filename().string());
  return names;
}

// The desktop's layout below `dir`: photos in Pictures, videos in Videos, the index in a home.
platform::PhotoLibraryFolders splitFolders(const std::string& dir) {
  return {dir + "/Pictures/Umbrix Camera", dir + "/Videos/Umbrix Camera",
          dir + "/home/Library/Photos"};
}

// The path of this test program, for running a part of it in a child process.
std::string testProgram() {
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  return length > 0 ? std::string(self, std::size_t(length)) : std::string();
}

// The child's part: one change in the library below `dir`, killed (SIGKILL, as kill -9 does)
// at `step`. Never returns.
[[noreturn]] void changeUntilKilled(const std::string& dir, const std::string& action,
                                    const std::string& step, const std::string& video) {
  PhotoLibrary library(splitFolders(dir));
  library.setAccessPrompt(PhotoLibrary::fixedAccessAnswer(true));
  library.setDeletePrompt(
      [](const std::vector<platform::PhotoAsset>&, PhotoLibrary::Answer answer) { answer(true); });
  library.setCommitProbe([step](std::string_view at) {
    if (at == step) ::kill(::getpid(), SIGKILL);
  });
  platform::Semaphore done;
  library.performChanges(
      [&] {
        if (action == "create") {
          AssetChangeRequest::creationRequestForAssetFromImage(testImage());
          AssetChangeRequest::creationRequestForAssetFromVideoAtFileURL(video);
        } else {
          AssetChangeRequest::deleteAssetsWithLocalIdentifiers({std::getenv("UMBRIX_KILL_ID")});
        }
      },
      [&](platform::Result<void>) { done.signal(); });
  done.waitFor(30);
  _exit(3);  // the step never came
}

TEST(PhotoLibraryKilled, TheFilesFollowTheRecordsWhereverTheChangeWasCut) {
  if (const char* dir = std::getenv("UMBRIX_KILL_DIR"))
    changeUntilKilled(dir, std::getenv("UMBRIX_KILL_ACTION"), std::getenv("UMBRIX_KILL_STEP"),
                      std::getenv("UMBRIX_KILL_VIDEO"));
  const struct {
    const char* action;
    const char* step;
    std::size_t records;  // besides the asset made first, which a deletion removes
  } cases[] = {
      {"create", "written", 1}, {"create", "committed", 3}, {"create", "placed", 3},
      {"delete", "written", 1}, {"delete", "committed", 0},
  };
  const std::string self = testProgram();
  ASSERT_FALSE(self.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " killed once " + c.step);
    testsupport::TempDir dir;
    const platform::PhotoLibraryFolders folders = splitFolders(dir.path());
    const std::string video = dir.file("Movie.m4v");
    testsupport::writeBytes(video, std::string(300000, 'v'));
    std::string keptId;
    std::string keptFile;
    {
      PhotoLibrary library(folders);
      library.setAccessPrompt(PhotoLibrary::fixedAccessAnswer(true));
      ASSERT_TRUE(change(library, [&] {
                    keptId = AssetChangeRequest::creationRequestForAssetFromImage(testImage())
                                 ->placeholderForCreatedAsset()
                                 ->localIdentifier();
                  }).success);
      keptFile = library.fetchAssetsWithLocalIdentifiers({keptId}).at(0).path;
    }
    std::string keptBytes;
    {
      auto read = platform::readFile(keptFile);
      ASSERT_TRUE(read) << read.error().message;
      keptBytes = std::move(read).value();
    }

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      setenv("UMBRIX_KILL_DIR", dir.path().c_str(), 1);
      setenv("UMBRIX_KILL_ACTION", c.action, 1);
      setenv("UMBRIX_KILL_STEP", c.step, 1);
      setenv("UMBRIX_KILL_VIDEO", video.c_str(), 1);
      setenv("UMBRIX_KILL_ID", keptId.c_str(), 1);
      execl(self.c_str(), self.c_str(), "--gtest_filter=PhotoLibraryKilled.*",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the change did not reach its step (exit " << WEXITSTATUS(status) << ")";

    // The next opening settles the files: exactly one per record, nothing hidden left.
    {
      PhotoLibrary reopened(folders);
      EXPECT_EQ(reopened.authorizationStatus(), PhotoAuthorizationStatus::Authorized);
      EXPECT_EQ(reopened.fetchAssetsWithLocalIdentifiers({keptId}).size(),
                std::string(c.action) == "delete" && c.records == 0 ? 0u : 1u);
    }
    const std::set<std::string> records = recordedFiles(folders.index);
    std::set<std::string> files;
    for (const auto& folder : {folders.photos, folders.videos})
      for (const auto& name : assetFiles(folder)) files.insert(name);
    EXPECT_EQ(records.size(), c.records);
    EXPECT_EQ(files, records);
    if (records.count(fs::path(keptFile).filename().string())) {
      std::string bytes;
      {
        auto read = platform::readFile(keptFile);
        ASSERT_TRUE(read) << read.error().message;
        bytes = std::move(read).value();
      }
      EXPECT_EQ(bytes, keptBytes) << "the kept photo is whole";
    }
  }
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

// The Pictures and Videos folders the desktop names in user-dirs.dirs, followed when the user
// moves them; none named, or the home folder itself, means ~/Pictures and ~/Videos.
TEST(PhotoLibraryRoot, FollowsTheDesktopsPicturesAndVideosFolders) {
  testsupport::TempDir home;
  const std::string config = home.path() + "/.config";
  fs::create_directories(config);
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  struct Case {
    std::string userDirs;  // the file's content; empty: no file
    std::string pictures;
    std::string videos;
  };
  // No file first: GLib keeps a folder that the file stops naming until the process ends.
  const Case cases[] = {
      {"", home.path() + "/Pictures", home.path() + "/Videos"},
      {"XDG_PICTURES_DIR=\"$HOME/Bilder\"\n", home.path() + "/Bilder", home.path() + "/Videos"},
      {"XDG_PICTURES_DIR=\"" + home.path() + "/Fotos\"\n", home.path() + "/Fotos",
       home.path() + "/Videos"},
      {"XDG_PICTURES_DIR=\"$HOME/\"\nXDG_VIDEOS_DIR=\"$HOME/\"\n", home.path() + "/Pictures",
       home.path() + "/Videos"},
      {"XDG_VIDEOS_DIR=\"$HOME/Filme\"\n", home.path() + "/Pictures", home.path() + "/Filme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.userDirs);
    fs::remove(config + "/user-dirs.dirs");
    if (!c.userDirs.empty()) testsupport::writeBytes(config + "/user-dirs.dirs", c.userDirs);
    EXPECT_EQ(PhotoLibrary::defaultRoot(), c.pictures + "/Umbrix Camera");
    EXPECT_EQ(PhotoLibrary::defaultVideosRoot(), c.videos + "/Umbrix Camera");
  }
}

// Where a photo and a video land, and where their index is: copies where the desktop's folders
// are (or together in the folder the user chose), the index in the application's home and
// nowhere else.
TEST(PhotoLibraryFolders, CopiesLandWhereUsersLookAndTheIndexStaysInTheHome) {
  testsupport::TempDir user;
  const std::string home = user.path();
  const std::string config = home + "/.config";
  fs::create_directories(config);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  const std::string video = home + "/Movie.m4v";
  testsupport::writeBytes(video, std::string(3000, 'v'));
  const std::string desktopDirs =
      "XDG_PICTURES_DIR=\"$HOME/Bilder\"\nXDG_VIDEOS_DIR=\"$HOME/Filme\"\n";
  const struct {
    const char* label;
    std::string userDirs;  // empty: no user-dirs.dirs
    std::string chosen;    // --photo-library, empty when not given
    std::string photos;
    std::string videos;
  } cases[] = {
      {"default", "", "", home + "/Pictures/Umbrix Camera", home + "/Videos/Umbrix Camera"},
      {"desktop folders named", desktopDirs, "", home + "/Bilder/Umbrix Camera",
       home + "/Filme/Umbrix Camera"},
      {"folder chosen", desktopDirs, home + "/Chosen", home + "/Chosen", home + "/Chosen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string appHome = home + "/app " + c.label;
    platform::Paths::setHome(appHome);
    fs::remove(config + "/user-dirs.dirs");
    if (!c.userDirs.empty()) testsupport::writeBytes(config + "/user-dirs.dirs", c.userDirs);

    PhotoLibrary library(c.chosen);
    library.setAccessPrompt(PhotoLibrary::fixedAccessAnswer(true));
    std::string photoId, videoId;
    ASSERT_TRUE(change(library, [&] {
                  photoId = AssetChangeRequest::creationRequestForAssetFromImage(testImage())
                                ->placeholderForCreatedAsset()
                                ->localIdentifier();
                  videoId = AssetChangeRequest::creationRequestForAssetFromVideoAtFileURL(video)
                                ->placeholderForCreatedAsset()
                                ->localIdentifier();
                }).success);
    const auto assets = library.fetchAssetsWithLocalIdentifiers({photoId, videoId});
    ASSERT_EQ(assets.size(), 2u);
    EXPECT_EQ(fs::path(assets[0].path).parent_path(), fs::path(c.photos));
    EXPECT_EQ(fs::path(assets[1].path).parent_path(), fs::path(c.videos));
    EXPECT_TRUE(fs::is_regular_file(assets[0].path));
    EXPECT_TRUE(fs::is_regular_file(assets[1].path));

    const fs::path index = fs::path(library.databasePath()).parent_path();
    EXPECT_EQ(index.string().rfind(appHome + "/Library/Photos", 0), 0u) << index;
    EXPECT_EQ(recordedPaths(index.string()).size(), 2u);
    for (const auto& folder : {c.photos, c.videos})
      EXPECT_EQ(databasesBelow(folder), std::vector<std::string>{}) << folder;
    // The index is the only database the library made.
    EXPECT_EQ(databasesBelow(appHome), std::vector<std::string>{library.databasePath()});
  }
}

// Refused access, however it was given, makes no database anywhere: not in the home, not among
// the pictures. An index of an earlier version that says "no" stays as it was.
TEST(PhotoLibraryRefused, MakesNoDatabase) {
  const struct {
    const char* label;
    std::optional<bool> prompt;  // the answer given when asked; nothing: nobody to ask
    bool keptDenial;             // "Save to Pictures" turned off before first use
    bool oldIndexSaysNo;         // an earlier version's index in the photos folder, answered no
    PhotoAuthorizationStatus after;
  } cases[] = {
      {"Don't Allow or --photo-access deny", false, false, false, PhotoAuthorizationStatus::Denied},
      {"nobody to ask", std::nullopt, false, false, PhotoAuthorizationStatus::NotDetermined},
      {"a kept denial", true, true, false, PhotoAuthorizationStatus::Denied},
      {"an earlier version's denial", true, false, true, PhotoAuthorizationStatus::Denied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testsupport::TempDir dir;
    const platform::PhotoLibraryFolders folders = splitFolders(dir.path());
    const std::string old = folders.photos + "/Photo Library.sqlite";
    if (c.oldIndexSaysNo) writeOldIndex(folders.photos, PhotoAuthorizationStatus::Denied, {});
    for (int run = 0; run < 2; ++run) {
      PhotoLibrary library(folders);
      if (c.prompt) library.setAccessPrompt(PhotoLibrary::fixedAccessAnswer(*c.prompt));
      if (c.keptDenial && run == 0) {
        ASSERT_TRUE(library.setAuthorizationStatus(PhotoAuthorizationStatus::Denied));
      }
      const Outcome outcome = change(
          library, [] { AssetChangeRequest::creationRequestForAssetFromImage(testImage()); });
      EXPECT_FALSE(outcome.success);
      ASSERT_TRUE(outcome.error);
      EXPECT_EQ(outcome.error->code, PhotoLibraryError::AccessDenied);
      EXPECT_TRUE(library.fetchAssetsWithLocalIdentifiers({"x/L0/001"}).empty());
      EXPECT_FALSE(library.storageProblem());
      EXPECT_EQ(library.authorizationStatus(), c.after);
    }
    EXPECT_EQ(databasesBelow(dir.path()),
              c.oldIndexSaysNo ? std::vector<std::string>{old} : std::vector<std::string>{});
    EXPECT_TRUE(assetFiles(folders.photos).empty());
  }
}

// ---- Moving an earlier version's index out of the photos folder

// The child's part: opens the library below `dir`, killed at `step` of the move. Never returns.
[[noreturn]] void moveUntilKilled(const std::string& dir, const std::string& step) {
  PhotoLibrary library(splitFolders(dir));
  library.setCommitProbe([step](std::string_view at) {
    if (at == step) ::kill(::getpid(), SIGKILL);
  });
  library.authorizationStatus();
  _exit(3);  // the step never came
}

// The old index is moved once, whole, even when the process moving it is killed between
// copying the records and removing the old one: the next start finishes the job, and no record
// is lost, doubled, or brought back after a deletion.
TEST(PhotoLibraryMove, AnOldIndexMovesIntoTheHomeEvenWhenCutOff) {
  if (const char* dir = std::getenv("UMBRIX_MOVE_DIR"))
    moveUntilKilled(dir, std::getenv("UMBRIX_MOVE_STEP"));
  const std::string self = testProgram();
  ASSERT_FALSE(self.empty());
  const struct {
    const char* step;         // where the first start is killed; empty: not killed
    std::size_t recordsLeft;  // in the new index after the kill
  } cases[] = {{"", 0}, {"copied", 0}, {"moved", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(*c.step ? std::string("killed once ") + c.step : "not killed");
    testsupport::TempDir dir;
    const platform::PhotoLibraryFolders folders = splitFolders(dir.path());
    const std::string& photos = folders.photos;
    const std::string jpeg = platform::encodeJPEG(*testImage(), 0.8);
    ASSERT_TRUE(platform::makeDirectories(photos));
    testsupport::writeBytes(photos + "/Photo a.jpeg", jpeg);
    testsupport::writeBytes(photos + "/Video b.m4v", "movie");
    // A creation the old index committed but whose file was not in place yet, and one it never
    // committed.
    testsupport::writeBytes(photos + "/.Photo c.jpeg.pending", jpeg);
    testsupport::writeBytes(photos + "/.Photo d.jpeg.pending", jpeg);
    writeOldIndex(photos, PhotoAuthorizationStatus::Authorized,
                  {{"A/L0/001", "Photo a.jpeg", 1},
                   {"B/L0/001", "Video b.m4v", 2},
                   {"C/L0/001", "Photo c.jpeg", 1}});
    const std::string old = photos + "/Photo Library.sqlite";

    if (*c.step) {
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        setenv("UMBRIX_MOVE_DIR", dir.path().c_str(), 1);
        setenv("UMBRIX_MOVE_STEP", c.step, 1);
        execl(self.c_str(), self.c_str(), "--gtest_filter=PhotoLibraryMove.*",
              static_cast<char*>(nullptr));
        _exit(127);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
          << "the move did not reach its step (exit " << WEXITSTATUS(status) << ")";
      EXPECT_TRUE(fs::exists(old)) << "the old index stays until the new one is complete";
      EXPECT_EQ(recordedPaths(folders.index).size(), c.recordsLeft);
    }

    const std::multiset<std::string> expected = {photos + "/Photo a.jpeg", photos + "/Photo c.jpeg",
                                                 photos + "/Video b.m4v"};
    {
      PhotoLibrary library(folders);  // nobody to ask: the old answer holds
      library.setDeletePrompt([](const std::vector<platform::PhotoAsset>&,
                                 PhotoLibrary::Answer answer) { answer(true); });
      EXPECT_EQ(library.authorizationStatus(), PhotoAuthorizationStatus::Authorized);
      const auto assets =
          library.fetchAssetsWithLocalIdentifiers({"A/L0/001", "B/L0/001", "C/L0/001"});
      ASSERT_EQ(assets.size(), 3u);
      EXPECT_EQ(assets[1].mediaType, PhotoAssetMediaType::Video);
      EXPECT_EQ(recordedPaths(folders.index), expected);
      EXPECT_EQ(databasesBelow(photos), std::vector<std::string>{});
      EXPECT_EQ(assetFiles(photos),
                (std::vector<std::string>{"Photo a.jpeg", "Photo c.jpeg", "Video b.m4v"}));
      for (const auto& entry : fs::directory_iterator(photos))
        EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();

      EXPECT_TRUE(change(library, [] {
                    AssetChangeRequest::deleteAssetsWithLocalIdentifiers({"A/L0/001"});
                  }).success);
      EXPECT_FALSE(fs::exists(photos + "/Photo a.jpeg"));
    }
    PhotoLibrary again(folders);
    EXPECT_EQ(again.authorizationStatus(), PhotoAuthorizationStatus::Authorized);
    EXPECT_TRUE(again.fetchAssetsWithLocalIdentifiers({"A/L0/001"}).empty());
    EXPECT_EQ(recordedPaths(folders.index).size(), 2u);
  }
}

// A deletion removes only the file the library wrote: a record resolved against the folder a
// process was started from once named whatever file of that relative name was there.
struct CurrentFolder {
  explicit CurrentFolder(const std::string& folder) : before(fs::current_path()) {
    fs::current_path(folder);
  }
  ~CurrentFolder() { fs::current_path(before); }
  fs::path before;
};

void runSql(const std::string& database, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
}

TEST(PhotoLibraryOwnership, DeletesOnlyTheFileItWroteWhereverTheProcessStarted) {
  struct Case {
    const char* name;
    // Changes the record (or the file) after the asset was made; `copy` is its file, `decoy`
    // an unrelated file.
    std::function<void(const std::string& database, const std::string& copy,
                       const std::string& decoy)>
        tamper;
    bool copyGoes;  // the library's own file is removed and its record goes
  };
  const std::vector<Case> cases = {
      {"a record written now", [](auto&, auto&, auto&) {}, true},
      {"a relative record of an earlier version",
       [](const std::string& database, const std::string& copy, const std::string&) {
         runSql(database, "UPDATE assets SET path = 'j2/P/" + fs::path(copy).filename().string() +
                              "', file_size = NULL, file_inode = NULL");
       },
       true},
      {"a record naming a file outside the library's folder",
       [](const std::string& database, const std::string&, const std::string& decoy) {
         runSql(database, "UPDATE assets SET path = '" + decoy + "'");
       },
       false},
      {"a record whose file was replaced by another of the same name",
       [](const std::string&, const std::string& copy, const std::string&) {
         fs::remove(copy);
         testsupport::writeBytes(copy, "someone else's picture");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    fs::create_directories(dir.file("started/j2/P"));
    fs::create_directories(dir.file("elsewhere/j2/P"));
    const std::string index = dir.file("home/Library/Photos");
    std::string id, copy;
    {
      // Made with a folder relative to where the process started.
      CurrentFolder in(dir.file("started"));
      PhotoLibrary library(platform::PhotoLibraryFolders{"j2/P", "j2/P/", index});
      library.setAccessPrompt(PhotoLibrary::fixedAccessAnswer(true));
      ASSERT_TRUE(change(library, [&] {
                    id = AssetChangeRequest::creationRequestForAssetFromImage(testImage())
                             ->placeholderForCreatedAsset()
                             ->localIdentifier();
                  }).success);
      copy = library.fetchAssetsWithLocalIdentifiers({id}).at(0).path;
    }
    EXPECT_EQ(copy, dir.file("started/j2/P/") + fs::path(copy).filename().string());
    EXPECT_EQ(*recordedPaths(index).begin(), copy) << "records keep whole paths";
    // An unrelated file of the same relative name where the next process starts.
    const std::string decoy = dir.file("elsewhere/j2/P/") + fs::path(copy).filename().string();
    testsupport::writeBytes(decoy, "unrelated");
    c.tamper(index + "/Photo Library.sqlite", copy, decoy);

    CurrentFolder in(dir.file("elsewhere"));
    PhotoLibrary library(
        platform::PhotoLibraryFolders{"../started/j2/P", "../started/j2/P", index});
    library.setDeletePrompt([](const auto&, PhotoLibrary::Answer answer) { answer(true); });
    EXPECT_TRUE(change(library, [&] {
                  AssetChangeRequest::deleteAssetsWithLocalIdentifiers({id});
                }).success);
    EXPECT_TRUE(fs::exists(decoy)) << "an unrelated file was deleted";
    EXPECT_EQ(fs::exists(copy), !c.copyGoes);
    EXPECT_EQ(library.fetchAssetsWithLocalIdentifiers({id}).empty(), c.copyGoes)
        << "a refused deletion keeps the record";
  }
}

}  // namespace

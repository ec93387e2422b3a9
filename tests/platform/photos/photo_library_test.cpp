// Concurrency: the photo library answers on its own queue; the tests wait for it.
#include "platform/photos/photo_library.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <set>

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
    ASSERT_EQ(sqlite3_open((root_ + "/Photo Library.sqlite").c_str(), &other), SQLITE_OK);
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

// ---- A change killed half-way

// The file names the database holds, and the files the folder shows (hidden ones apart).
std::set<std::string> recordedFiles(const std::string& root) {
  std::set<std::string> names;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((root + "/Photo Library.sqlite").c_str(), &db, SQLITE_OPEN_READONLY,
                      nullptr) == SQLITE_OK) {
    sqlite3_stmt* query = nullptr;
    sqlite3_prepare_v2(db, "SELECT file_name FROM assets", -1, &query, nullptr);
    while (query && sqlite3_step(query) == SQLITE_ROW)
      names.insert(reinterpret_cast<const char*>(sqlite3_column_text(query, 0)));
    sqlite3_finalize(query);
  }
  sqlite3_close(db);
  return names;
}

// The child's part: one change in the library at `root`, killed (SIGKILL, as kill -9 does) at
// `step`. Never returns.
[[noreturn]] void changeUntilKilled(const std::string& root, const std::string& action,
                                    const std::string& step, const std::string& video) {
  PhotoLibrary library(root);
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
      [&](bool, std::optional<PhotoLibraryError>) { done.signal(); });
  done.waitFor(30);
  _exit(3);  // the step never came
}

TEST(PhotoLibraryKilled, TheFilesFollowTheRecordsWhereverTheChangeWasCut) {
  if (const char* root = std::getenv("UMBRIX_KILL_ROOT"))
    changeUntilKilled(root, std::getenv("UMBRIX_KILL_ACTION"), std::getenv("UMBRIX_KILL_STEP"),
                      std::getenv("UMBRIX_KILL_VIDEO"));
  const struct {
    const char* action;
    const char* step;
    std::size_t records;  // besides the asset made first, which a deletion removes
  } cases[] = {
      {"create", "written", 1}, {"create", "committed", 3}, {"create", "placed", 3},
      {"delete", "written", 1}, {"delete", "committed", 0},
  };
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  self[length] = '\0';
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " killed once " + c.step);
    testsupport::TempDir dir;
    const std::string root = dir.file("Umbrix Camera");
    const std::string video = dir.file("Movie.m4v");
    testsupport::writeBytes(video, std::string(300000, 'v'));
    std::string keptId;
    std::string keptFile;
    {
      PhotoLibrary library(root);
      library.setAccessPrompt(PhotoLibrary::fixedAccessAnswer(true));
      ASSERT_TRUE(change(library, [&] {
                    keptId = AssetChangeRequest::creationRequestForAssetFromImage(testImage())
                                 ->placeholderForCreatedAsset()
                                 ->localIdentifier();
                  }).success);
      keptFile = library.fetchAssetsWithLocalIdentifiers({keptId}).at(0).path;
    }
    std::string keptBytes;
    ASSERT_TRUE(platform::readFile(keptFile, keptBytes));

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      setenv("UMBRIX_KILL_ROOT", root.c_str(), 1);
      setenv("UMBRIX_KILL_ACTION", c.action, 1);
      setenv("UMBRIX_KILL_STEP", c.step, 1);
      setenv("UMBRIX_KILL_VIDEO", video.c_str(), 1);
      setenv("UMBRIX_KILL_ID", keptId.c_str(), 1);
      execl(self, self, "--gtest_filter=PhotoLibraryKilled.*", static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the change did not reach its step (exit " << WEXITSTATUS(status) << ")";

    // The next opening settles the files: exactly one per record, nothing hidden left.
    {
      PhotoLibrary reopened(root);
      EXPECT_EQ(reopened.authorizationStatus(), PhotoAuthorizationStatus::Authorized);
      EXPECT_EQ(reopened.fetchAssetsWithLocalIdentifiers({keptId}).size(),
                std::string(c.action) == "delete" && c.records == 0 ? 0u : 1u);
    }
    const std::set<std::string> records = recordedFiles(root);
    const std::vector<std::string> files = assetFiles(root);
    EXPECT_EQ(records.size(), c.records);
    EXPECT_EQ(std::set<std::string>(files.begin(), files.end()), records);
    if (records.count(fs::path(keptFile).filename().string())) {
      std::string bytes;
      ASSERT_TRUE(platform::readFile(keptFile, bytes));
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

// The Pictures folder the desktop names in user-dirs.dirs, followed when the user moves it; none
// named, or the home folder itself, means ~/Pictures.
TEST(PhotoLibraryRoot, FollowsTheDesktopsPicturesFolder) {
  testsupport::TempDir home;
  const std::string config = home.path() + "/.config";
  fs::create_directories(config);
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  struct Case {
    std::string userDirs;  // the file's content; empty: no file
    std::string pictures;
  };
  const Case cases[] = {
      {"XDG_PICTURES_DIR=\"$HOME/Bilder\"\n", home.path() + "/Bilder"},
      {"XDG_PICTURES_DIR=\"" + home.path() + "/Fotos\"\n", home.path() + "/Fotos"},
      {"XDG_PICTURES_DIR=\"$HOME/\"\n", home.path() + "/Pictures"},
      {"XDG_VIDEOS_DIR=\"$HOME/Filme\"\n", home.path() + "/Pictures"},
      {"", home.path() + "/Pictures"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.userDirs);
    fs::remove(config + "/user-dirs.dirs");
    if (!c.userDirs.empty()) testsupport::writeBytes(config + "/user-dirs.dirs", c.userDirs);
    EXPECT_EQ(PhotoLibrary::defaultRoot(), c.pictures + "/Umbrix Camera");
  }
}

}  // namespace

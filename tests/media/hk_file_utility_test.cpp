/*
 * Checks the media library helpers against a real folder tree below the test's home. It covers
 * where the library lives and when it is created, which entries a listing returns, how a path maps
 * to a type code and a thumbnail path, and what deletion removes or leaves. Fixture tests build
 * files with put() and compare sorted listings, so listing order is never relied on. The tests
 * also separate readLocalLibraryAssets, which reports an unreadable folder as an error, from
 * getLocalLibraryAssets, which turns that error into an empty list. GalleryItem's choice between
 * photo and video is checked at the end.
 */
#include "media/hk_file_utility.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "media/gallery_item.h"
#include "platform/base/log.h"
#include "platform/base/paths.h"
#include "test_support.h"

using namespace umbrix;

namespace fs = std::filesystem;

namespace {

class HKFileUtilityTest : public testsupport::MainLoopTest {
 protected:
  std::string library() const { return home_.path() + "/Documents/Library"; }
  // Creates a file (and its folders) below the library.
  void put(const std::string& relative, const std::string& bytes = "x") {
    // Parent folders are made first, so nested relative paths such as "a/deeper/c.m4v" can be
    // written in one call.
    fs::create_directories(fs::path(library() + "/" + relative).parent_path());
    testsupport::writeBytes(library() + "/" + relative, bytes);
  }
  // These tests do not check listing order, so comparisons go through this sorted copy.
  std::vector<std::string> listedSorted() {
    auto listed = HKFileUtility::getLocalLibraryAssets();
    std::sort(listed.begin(), listed.end());
    return listed;
  }
};

TEST_F(HKFileUtilityTest, FreshInstallationCreatesTheFolderInsideDocuments) {
  // The fixture starts without a library; asking for its path is what creates it.
  ASSERT_FALSE(fs::exists(library()));
  const std::string path = HKFileUtility::getLocalLibraryPath();
  EXPECT_EQ(path, platform::Paths::documentsDirectory() + "/Library");
  EXPECT_EQ(path, library());
  // There is no trailing slash, so callers join names with "/", as put() does.
  EXPECT_NE(path.back(), '/');
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_TRUE(HKFileUtility::getLocalLibraryAssets().empty());
}

// The path is computed even when the folder cannot be made, so callers always get a string, and
// the listing of a folder that does not exist is just empty.
TEST_F(HKFileUtilityTest, AFolderThatCannotBeCreatedStillHasItsPathAndListsEmpty) {
  // Documents is a plain file, so Library cannot be made below it.
  testsupport::writeBytes(home_.path() + "/Documents", "not a folder");
  EXPECT_EQ(HKFileUtility::getLocalLibraryPath(), library());
  EXPECT_FALSE(fs::exists(library()));
  EXPECT_TRUE(HKFileUtility::getLocalLibraryAssets().empty());
}

TEST_F(HKFileUtilityTest, ListsTheMediaOfTheThreeFileFolder) {
  put("1700000000.250000.jpeg");
  put("1700000000.250000.jpeg.thumb");
  put("1700000005.500000.m4v");
  EXPECT_EQ(listedSorted(), (std::vector<std::string>{library() + "/1700000000.250000.jpeg",
                                                      library() + "/1700000005.500000.m4v"}));
}

// The "thumb" test looks at the path relative to the library, not at the file name. So
// "a/thumb.jpeg" is listed because its relative path starts with "a", while everything below
// "thumbs/" is skipped. Endings compare case-sensitively and only the last one counts, so
// "y.m4v.jpeg" is a photo.
TEST_F(HKFileUtilityTest, SkipAndSuffixRulesApplyToTheWholeRelativePath) {
  struct Case {
    const char* relative;
    bool listed;
  } cases[] = {
      {"thumb.jpeg", false},        // begins with "thumb"
      {"thumbs/x.jpeg", false},     // so does its relative path
      {"thumbnail.m4v", false},     //
      {"a/thumb.jpeg", true},       // relative path begins with "a"
      {"a/b.jpeg", true},           // nested
      {"a/deeper/c.m4v", true},     //
      {"x.JPEG", false},            // case-sensitive
      {"x.jpg", false},             //
      {"x.mov", false},             //
      {"x.M4V", false},             //
      {"y.m4v.jpeg", true},         // a photo
      {"y.m4v.jpeg.thumb", false},  //
      {"with space ä ö.jpeg", true},
      {"日本.m4v", true},
      {"notes.txt", false},
  };
  for (const Case& c : cases) put(c.relative);
  const auto listed = HKFileUtility::getLocalLibraryAssets();
  for (const Case& c : cases) {
    const std::string path = library() + "/" + c.relative;
    EXPECT_EQ(std::count(listed.begin(), listed.end(), path), c.listed ? 1 : 0) << c.relative;
  }
  // The count comes from the table: the six rows marked true and nothing else.
  EXPECT_EQ(listed.size(), 6u);
}

// Listing goes by name and file type only, so empty, corrupt and unreadable media still appear.
// Links to files are listed under the link's own path.
TEST_F(HKFileUtilityTest, BadFilesAreListedByNameAndSymlinkedFoldersAreNotWalked) {
  put("empty.jpeg", "");
  put("corrupt.jpeg", "\xff\xd8 this is no JPEG");
  put("unreadable.m4v", "movie");
  ::chmod((library() + "/unreadable.m4v").c_str(), 0);
  put("real/inner.jpeg");
  // A link back to the library itself would walk forever if links were followed.
  fs::create_directory_symlink(library(), library() + "/loop");
  // Had "linked" been walked, real/inner.jpeg would also appear as linked/inner.jpeg.
  fs::create_directory_symlink(library() + "/real", library() + "/linked");
  fs::create_symlink(library() + "/corrupt.jpeg", library() + "/alias.jpeg");
  fs::create_symlink(library() + "/missing", library() + "/dangling.m4v");

  // A dangling link is no file to read: it is skipped like the other odd entries below.
  const auto listed = listedSorted();
  EXPECT_EQ(listed,
            (std::vector<std::string>{library() + "/alias.jpeg", library() + "/corrupt.jpeg",
                                      library() + "/empty.jpeg", library() + "/real/inner.jpeg",
                                      library() + "/unreadable.m4v"}));
}

// A named pipe named like a medium holds any reader in open(): nothing but regular files (or
// links to them) is listed, and each entry skipped is named in the log, once however often the
// library is listed. Nothing inside a folder named like a medium is listed either.
TEST_F(HKFileUtilityTest, EntriesThatAreNoRegularFilesAreSkippedByName) {
  // Asking for the path first creates the folder that makeOddFiles fills.
  const std::string folder = HKFileUtility::getLocalLibraryPath();
  put("good.jpeg");
  // makeOddFiles returns kind and path pairs for odd entries named like a medium. The two lists
  // are merged so that the log check below covers both endings.
  auto odd = testsupport::makeOddFiles(folder, "x.jpeg");
  const auto movies = testsupport::makeOddFiles(folder, "y.m4v");
  odd.insert(odd.end(), movies.begin(), movies.end());
  put("folder-x.jpeg/inner.jpeg");
  put("folder-x.jpeg/deeper/inner.m4v");
  // "folder-x.jpegs" does not end in .jpeg, so it is walked and its photo is listed, unlike the
  // two files inside "folder-x.jpeg".
  put("folder-x.jpegs/listed.jpeg");
  fs::create_symlink(folder + "/missing.m4v", folder + "/dangling.m4v");
  odd.push_back({"dangling link", folder + "/dangling.m4v"});

  platform::LogCapture log;
  EXPECT_EQ(listedSorted(), (std::vector<std::string>{folder + "/folder-x.jpegs/listed.jpeg",
                                                      folder + "/good.jpeg"}));
  // Listed again (a launch, then a screen): nothing new to say.
  EXPECT_EQ(HKFileUtility::getLocalLibraryAssets().size(), 2u);
  // Across both listings, each skipped entry must appear in exactly one log line. The space after
  // the path keeps a name from matching a longer one that begins with it.
  for (const auto& file : odd) {
    int named = 0;
    for (const std::string& line : log.lines())
      named += line.find("skipping " + file.path + " ") != std::string::npos;
    EXPECT_EQ(named, 1) << file.kind << ": " << file.path;
  }
}

// These are three ways the library name can exist without being a readable folder. Each must give
// an error whose message starts with the library path, while the convenience listing falls back to
// empty.
TEST_F(HKFileUtilityTest, AFolderThatCannotBeReadIsAnErrorNotAnEmptyLibrary) {
  const struct {
    const char* label;
    std::function<void(const std::string& home, const std::string& library)> make;
  } cases[] = {
      {"a file in place of the library",
       [](const std::string&, const std::string& library) {
         fs::create_directories(fs::path(library).parent_path());
         testsupport::writeBytes(library, "not a folder");
       }},
      {"a dangling link in place of the library",
       [](const std::string& home, const std::string& library) {
         fs::create_directories(fs::path(library).parent_path());
         // The target "gone" is never created, so the library name exists only as a link.
         fs::create_symlink(home + "/gone", library);
       }},
      {"a file in place of Documents",
       [](const std::string& home, const std::string&) {
         testsupport::writeBytes(home + "/Documents", "not a folder");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts without a Documents folder, so the file or link left by the previous case
    // is gone.
    fs::remove_all(home_.path() + "/Documents");
    c.make(home_.path(), library());
    const auto listed = HKFileUtility::readLocalLibraryAssets();
    EXPECT_FALSE(listed);
    const std::string& error = listed.error().message;
    EXPECT_TRUE(error.starts_with("cannot read the media library " + library() + ": ")) << error;
    EXPECT_TRUE(HKFileUtility::getLocalLibraryAssets().empty());
  }
  // A library that is only missing is made, and empty.
  fs::remove_all(home_.path() + "/Documents");
  // Unlike the cases above, absence alone is not an error: the folder is made and the result is an
  // empty list.
  const auto fresh = HKFileUtility::readLocalLibraryAssets();
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_TRUE(fresh->empty());
}

// getTypeWithPath gives 1 for .jpeg, 2 for .m4v and 0 otherwise, judged by the last ending and
// case-sensitively. ".jpeg" alone counts as a photo, so no name is needed before the ending.
TEST_F(HKFileUtilityTest, TypeCodeComesFromTheEnding) {
  struct Case {
    const char* path;
    std::int32_t type;
  } cases[] = {
      {"/p/1.jpeg", 1}, {"/p/1.m4v", 2}, {"/p/1.m4v.jpeg", 1}, {"/p/1.jpeg.m4v", 2},
      {"/p/1.JPEG", 0}, {"/p/1.jpg", 0}, {"/p/1.mov", 0},      {"/p/1.jpeg.thumb", 0},
      {"", 0},          {".jpeg", 1},    {"jpeg", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(static_cast<std::int32_t>(HKFileUtility::getTypeWithPath(c.path)), c.type) << c.path;
}

TEST_F(HKFileUtilityTest, ThumbnailPathIsTheMediaPathWithThumbAppended) {
  EXPECT_EQ(HKFileUtility::getThumbNailForPath("/p/1.jpeg"), "/p/1.jpeg.thumb");
  EXPECT_EQ(HKFileUtility::getThumbNailForPath("/p/1.m4v"), "/p/1.m4v.thumb");
}

// deleteAssetWithPath removes the medium and its .thumb independently. Either may be missing, and
// a path with neither does nothing and does not disturb later deletions.
TEST_F(HKFileUtilityTest, DeleteRemovesMediumAndThumbnailWhateverIsMissing) {
  const std::string folder = HKFileUtility::getLocalLibraryPath();
  put("both.jpeg");
  put("both.jpeg.thumb");
  put("nothumb.m4v");
  put("gone.jpeg.thumb");  // the medium is missing, the thumbnail still goes
  put("keep.jpeg");
  put("keep.jpeg.thumb");

  HKFileUtility::deleteAssetWithPath(folder + "/both.jpeg");
  HKFileUtility::deleteAssetWithPath(folder + "/nothumb.m4v");
  HKFileUtility::deleteAssetWithPath(folder + "/gone.jpeg");
  HKFileUtility::deleteAssetWithPath(folder + "/never-there.jpeg");

  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder))
    left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"keep.jpeg", "keep.jpeg.thumb"}));
}

// Deletion removes files only: a folder named like a medium (or its thumbnail) stays with all
// it holds, and a link goes without what it points to.
TEST_F(HKFileUtilityTest, DeleteRemovesOnlyFilesNeverAFoldersContent) {
  const std::string folder = HKFileUtility::getLocalLibraryPath();
  put("album.jpeg/kept.jpeg", "precious");
  put("album.jpeg/deeper/kept.m4v", "precious");
  put("film.m4v");
  put("film.m4v.thumb/kept.txt", "precious");
  put("target.jpeg", "target");
  fs::create_symlink(folder + "/target.jpeg", folder + "/alias.jpeg");
  const std::string pipe = testsupport::makeNamedPipe(folder + "/pipe.jpeg");

  platform::LogCapture log;
  HKFileUtility::deleteAssetWithPath(folder + "/album.jpeg");
  HKFileUtility::deleteAssetWithPath(folder + "/film.m4v");
  HKFileUtility::deleteAssetWithPath(folder + "/alias.jpeg");
  EXPECT_TRUE(fs::exists(folder + "/album.jpeg/kept.jpeg"));
  EXPECT_TRUE(fs::exists(folder + "/album.jpeg/deeper/kept.m4v"));
  EXPECT_FALSE(fs::exists(folder + "/film.m4v"));
  EXPECT_TRUE(fs::exists(folder + "/film.m4v.thumb/kept.txt"));
  // symlink_status looks at the link itself; a plain exists() would follow it to target.jpeg,
  // which must stay.
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder + "/alias.jpeg")));
  EXPECT_TRUE(fs::exists(folder + "/target.jpeg"));
  // A folder in the way is named in the log rather than removed, both for the medium path and for
  // its thumbnail path.
  EXPECT_TRUE(log.contains("not removing " + folder + "/album.jpeg: a folder"));
  EXPECT_TRUE(log.contains("not removing " + folder + "/film.m4v.thumb: a folder"));

  // One removal at a time, as the gallery does it: what is left says why.
  const struct {
    std::string path;
    bool removed;
    const char* why;
  } cases[] = {
      {folder + "/album.jpeg", false, "a folder"},
      {pipe, false, "a named pipe"},
      {folder + "/target.jpeg", true, ""},
      {folder + "/never-there.jpeg", true, ""},
  };
  // removeMediaFile handles one file at a time: ok for a removed or already missing file,
  // otherwise an error saying why. In the removed rows "why" is empty, which any message contains,
  // so only the failures have their text checked.
  for (const auto& c : cases) {
    const auto removed = HKFileUtility::removeMediaFile(c.path);
    EXPECT_EQ(removed.ok(), c.removed) << c.path;
    const std::string& error = removed.error().message;
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
    if (!c.removed) {
      // symlink_status counts the folder or pipe as present without following anything.
      EXPECT_TRUE(fs::exists(fs::symlink_status(c.path))) << c.path;
    }
  }
  EXPECT_TRUE(fs::exists(folder + "/album.jpeg/deeper/kept.m4v"));
}

// GalleryItem uses its own codes, 0 for a photo and 1 for a video, unlike getTypeWithPath's 1 and
// 2. Only a case-sensitive .m4v ending makes a video.
TEST(GalleryItemTest, TypeIsVideoExactlyForM4vAndFieldsCanBeReplaced) {
  EXPECT_EQ(GalleryItem::forMediaPath("/l/1.jpeg"), GalleryItem("/l/1.jpeg", 0));
  EXPECT_EQ(GalleryItem::forMediaPath("/l/1.m4v"), GalleryItem("/l/1.m4v", 1));
  EXPECT_EQ(GalleryItem::forMediaPath("/l/1.m4v.jpeg").galleryType(), 0u);
  EXPECT_EQ(GalleryItem::forMediaPath("/l/1.M4V").galleryType(), 0u);

  GalleryItem item("/l/a.jpeg", GalleryItem::Photo);
  EXPECT_FALSE(item.isVideo());
  item.setUrlString("/l/b.m4v");
  item.setGalleryType(7);  // any non-zero type is a video
  EXPECT_EQ(item.urlString(), "/l/b.m4v");
  EXPECT_EQ(item.galleryType(), 7u);
  EXPECT_TRUE(item.isVideo());
}

}  // namespace

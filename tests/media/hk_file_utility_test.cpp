#include "media/hk_file_utility.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "media/gallery_item.h"
#include "platform/base/paths.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

class HKFileUtilityTest : public testsupport::MainLoopTest {
 protected:
  std::string library() const { return home_.path() + "/Documents/Library"; }
  // Creates a file (and its folders) below the library.
  void put(const std::string& relative, const std::string& bytes = "x") {
    fs::create_directories(fs::path(library() + "/" + relative).parent_path());
    testsupport::writeBytes(library() + "/" + relative, bytes);
  }
  std::vector<std::string> listedSorted() {
    auto listed = HKFileUtility::getLocalLibraryAssets();
    std::sort(listed.begin(), listed.end());
    return listed;
  }
};

TEST_F(HKFileUtilityTest, FreshInstallationCreatesTheFolderInsideDocuments) {
  ASSERT_FALSE(fs::exists(library()));
  const std::string path = HKFileUtility::getLocalLibraryPath();
  EXPECT_EQ(path, platform::Paths::documentsDirectory() + "/Library");
  EXPECT_EQ(path, library());
  EXPECT_NE(path.back(), '/');
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_TRUE(HKFileUtility::getLocalLibraryAssets().empty());
}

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
  EXPECT_EQ(listed.size(), 6u);
}

TEST_F(HKFileUtilityTest, BadFilesAreListedByNameAndSymlinkedFoldersAreNotWalked) {
  put("empty.jpeg", "");
  put("corrupt.jpeg", "\xff\xd8 this is no JPEG");
  put("unreadable.m4v", "movie");
  ::chmod((library() + "/unreadable.m4v").c_str(), 0);
  put("real/inner.jpeg");
  // A link back to the library itself would walk forever if links were followed.
  fs::create_directory_symlink(library(), library() + "/loop");
  fs::create_directory_symlink(library() + "/real", library() + "/linked");
  fs::create_symlink(library() + "/corrupt.jpeg", library() + "/alias.jpeg");
  fs::create_symlink(library() + "/missing", library() + "/dangling.m4v");

  const auto listed = listedSorted();
  EXPECT_EQ(listed, (std::vector<std::string>{
                        library() + "/alias.jpeg", library() + "/corrupt.jpeg",
                        library() + "/dangling.m4v", library() + "/empty.jpeg",
                        library() + "/real/inner.jpeg", library() + "/unreadable.m4v"}));
}

TEST_F(HKFileUtilityTest, TypeCodeComesFromTheEnding) {
  struct Case {
    const char* path;
    std::int32_t type;
  } cases[] = {
      {"/p/1.jpeg", 1}, {"/p/1.m4v", 2}, {"/p/1.m4v.jpeg", 1}, {"/p/1.jpeg.m4v", 2},
      {"/p/1.JPEG", 0}, {"/p/1.jpg", 0}, {"/p/1.mov", 0},      {"/p/1.jpeg.thumb", 0},
      {"", 0},          {".jpeg", 1},    {"jpeg", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(HKFileUtility::getTypeWithPath(c.path), c.type) << c.path;
}

TEST_F(HKFileUtilityTest, ThumbnailPathIsTheMediaPathWithThumbAppended) {
  EXPECT_EQ(HKFileUtility::getThumbNailForPath(std::optional<std::string>()), std::nullopt);
  EXPECT_EQ(HKFileUtility::getThumbNailForPath(std::optional<std::string>("/p/1.jpeg")),
            std::optional<std::string>("/p/1.jpeg.thumb"));
  EXPECT_EQ(HKFileUtility::getThumbNailForPath("/p/1.m4v"), "/p/1.m4v.thumb");
}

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

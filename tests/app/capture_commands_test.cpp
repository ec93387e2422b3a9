// The headless commands end to end: the simulated camera in real time, a temporary home and
// photo library, the movie read back with ffprobe. The camera controller is one per process,
// so one test walks through photo, video and listing in turn.
#include "app/capture_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "movie_probe.h"
#include "platform/base/user_defaults.h"
#include "platform/image/image_codec.h"
#include "platform/photos/photo_library.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

umbrix::CommandLine parse(std::vector<std::string> arguments) {
  auto parsed = umbrix::parseCommandLine(arguments);
  EXPECT_TRUE(parsed.options) << parsed.error;
  return parsed.options.value_or(umbrix::CommandLine{});
}

// Runs a command and returns what it printed on standard output.
std::string run(int (*command)(const umbrix::CommandLine&), const umbrix::CommandLine& options,
                int& status) {
  testing::internal::CaptureStdout();
  status = command(options);
  return testing::internal::GetCapturedStdout();
}

TEST(CaptureCommands, PhotoAndVideoAreSavedMirroredAndListedNewestFirst) {
  testsupport::TempDir home, pictures;
  const std::string library = home.path() + "/Documents/Library/";
  const std::vector<std::string> common = {"--home",         home.path(), "--photo-library",
                                           pictures.path(),  "--seed",    "7",
                                           "--photo-access", "allow"};
  auto with = [&](std::vector<std::string> words) {
    words.insert(words.end(), common.begin(), common.end());
    return parse(words);
  };
  int status = -1;

  // A photo in MAX mode: the JPEG and its thumbnail in the library, the same name on stdout
  // and as the key of the photo-library record, whose asset exists.
  const auto photoOut =
      lines(run(umbrix::runCaptureCommand, with({"capture", "photo", "--mode", "MAX"}), status));
  ASSERT_EQ(status, 0);
  ASSERT_EQ(photoOut.size(), 1u);
  const std::string photo = photoOut[0];
  EXPECT_EQ(fs::path(photo).extension(), ".jpeg");
  ASSERT_NE(platform::imageFromFile(library + photo), nullptr);
  EXPECT_NE(platform::imageFromFile(library + photo + ".thumb"), nullptr);
  const auto photoId = platform::UserDefaults::standard().stringForKey(photo);
  ASSERT_TRUE(photoId);
  EXPECT_EQ(platform::PhotoLibrary::sharedPhotoLibrary()
                .fetchAssetsWithLocalIdentifiers({*photoId})
                .size(),
            1u);

  // Two seconds of video: a playable QuickTime movie with H.264 and AAC, its thumbnail, the
  // record, and no temporary movie left behind.
  const auto videoOut =
      lines(run(umbrix::runCaptureCommand, with({"capture", "video", "--seconds", "2"}), status));
  ASSERT_EQ(status, 0);
  ASSERT_EQ(videoOut.size(), 1u);
  const std::string video = videoOut[0];
  EXPECT_EQ(fs::path(video).extension(), ".m4v");
  const auto probe = testsupport::probeMovie(library + video);
  ASSERT_TRUE(probe.is_object());
  EXPECT_EQ(testsupport::streamOfType(probe, "video")["codec_name"], "h264");
  EXPECT_EQ(testsupport::streamOfType(probe, "audio")["codec_name"], "aac");
  EXPECT_NEAR(testsupport::numberField(probe["format"], "duration"), 2.0, 0.7);
  EXPECT_NE(platform::imageFromFile(library + video + ".thumb"), nullptr);
  const auto videoId = platform::UserDefaults::standard().stringForKey(video);
  ASSERT_TRUE(videoId);
  const auto assets =
      platform::PhotoLibrary::sharedPhotoLibrary().fetchAssetsWithLocalIdentifiers({*videoId});
  ASSERT_EQ(assets.size(), 1u);
  EXPECT_TRUE(fs::exists(assets[0].path));
  for (const auto& entry : fs::directory_iterator(home.path() + "/Documents"))
    EXPECT_FALSE(entry.path().extension() == ".m4v") << "temporary movie left: " << entry.path();

  // The listing: newest first, with kind and photo-library identifier.
  const auto listed =
      lines(run(umbrix::runLibraryCommand, parse({"library", "--home", home.path()}), status));
  EXPECT_EQ(status, 0);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], video + "\tvideo\t" + *videoId);
  EXPECT_EQ(listed[1], photo + "\tphoto\t" + *photoId);
}

TEST(CaptureCommands, AnEmptyLibraryListsNothing) {
  testsupport::TempDir home;
  int status = -1;
  EXPECT_EQ(run(umbrix::runLibraryCommand, parse({"library", "--home", home.path()}), status), "");
  EXPECT_EQ(status, 0);
}

}  // namespace

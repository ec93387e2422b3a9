// The headless commands end to end: the simulated camera in real time, a temporary home and
// photo library, the movie read back with ffprobe. The camera controller is one per process,
// so one test walks through photo, video and listing in turn.
#include "app/capture_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "movie_probe.h"
#include "platform/base/log.h"
#include "platform/base/user_defaults.h"
#include "platform/image/image_codec.h"
#include "platform/photos/photo_library.h"
#include "test_support.h"

using namespace umbrix;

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
  EXPECT_TRUE(parsed) << parsed.error().message;
  return std::move(parsed).valueOr(umbrix::CommandLine{});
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
  const std::vector<std::string> common = {
      "--home", home.path(), "--photo-library", pictures.path(), "--seed",   "7", "--photo-access",
      "allow",  "--camera",  "simulated",       "--microphone",  "simulated"};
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

// The mono 44.1 kHz sound of a movie, decoded by FFmpeg.
std::vector<std::int16_t> decodedSound(const std::string& path) {
  std::vector<std::int16_t> pcm;
  const std::string command = "ffmpeg -v error -i '" + path + "' -f s16le -ac 1 -ar 44100 -";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return pcm;
  std::int16_t chunk[4096];
  while (std::size_t n = std::fread(chunk, sizeof chunk[0], 4096, pipe))
    pcm.insert(pcm.end(), chunk, chunk + n);
  pclose(pipe);
  return pcm;
}

// The main frequency of a stretch of sound, from its zero crossings.
double frequencyOf(const std::vector<std::int16_t>& pcm, std::size_t from, std::size_t to) {
  int crossings = 0;
  for (std::size_t i = from + 1; i < to; ++i) crossings += (pcm[i - 1] < 0) != (pcm[i] < 0);
  return crossings / 2.0 / (double(to - from) / 44100);
}

// The colour at the middle of a saved photo.
std::array<int, 3> centreOf(const std::string& path) {
  auto image = platform::imageFromFile(path);
  if (!image) return {-1, -1, -1};
  const std::uint8_t* p = image->pixels() +
                          std::size_t(image->pixelHeight() / 2) * image->bytesPerRow() +
                          std::size_t(image->pixelWidth() / 2) * 4;
  return {p[0], p[1], p[2]};
}

// A capture command with real GStreamer devices, in a temporary home.
struct RealDeviceRun {
  testsupport::TempDir home;
  int status = -1;
  std::vector<std::string> out;
  std::string err;
  std::string library() const { return home.path() + "/Documents/Library/"; }
  void run(std::vector<std::string> words) {
    words.insert(words.end(), {"--home", home.path(), "--photo-library", home.file("pictures")});
    const auto options = parse(words);
    testing::internal::CaptureStderr();
    out = lines(::run(umbrix::runCaptureCommand, options, status));
    err = testing::internal::GetCapturedStderr();
  }
};

TEST(CaptureCommands, APipelineCameraGivesAPhotoOfItsColour) {
  RealDeviceRun r;
  r.run({"capture", "photo", "--camera",
         "pipeline:videotestsrc pattern=solid-color foreground-color=0xff00ff00", "--microphone",
         "none"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.out.size(), 1u);
  const auto rgb = centreOf(r.library() + r.out[0]);
  EXPECT_LT(rgb[0], 30);
  EXPECT_GT(rgb[1], 225);
  EXPECT_LT(rgb[2], 30);
}

// The mean brightness of a saved photo, from every eighth pixel each way.
double brightnessOf(const std::string& path) {
  auto image = platform::imageFromFile(path);
  if (!image) return -1;
  double sum = 0;
  int n = 0;
  for (int y = 0; y < image->pixelHeight(); y += 8) {
    const std::uint8_t* row = image->pixels() + std::size_t(y) * image->bytesPerRow();
    for (int x = 0; x < image->pixelWidth(); x += 8, ++n) sum += row[4 * x + 1];
  }
  return n ? sum / n : -1;
}

// The camera is not kept waiting longer than it needs before a photo, yet no shorter either: a
// mode's exposure, which the sensor takes a few frames to apply, is in force in the photo.
TEST(CaptureCommands, APhotoHasItsModesExposure) {
  std::map<std::string, double> brightness;
  for (const char* mode : {"NORM", "MAX"}) {
    RealDeviceRun r;
    r.run({"capture", "photo", "--camera", "simulated", "--microphone", "none", "--seed", "7",
           "--mode", mode});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.size(), 1u);
    brightness[mode] = brightnessOf(r.library() + r.out[0]);
  }
  EXPECT_GT(brightness["NORM"], 0);
  // ISO 1600 for half a second against automatic exposure's mid grey.
  EXPECT_GT(brightness["MAX"], 1.5 * brightness["NORM"]);
}

TEST(CaptureCommands, APipelineMicrophonesToneIsRecordedAtItsPitch) {
  RealDeviceRun r;
  r.run({"capture", "video", "--seconds", "2", "--camera", "pipeline:videotestsrc", "--microphone",
         "pipeline:audiotestsrc freq=440"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.out.size(), 1u);
  const auto pcm = decodedSound(r.library() + r.out[0]);
  ASSERT_GT(pcm.size(), 44100u);
  // The middle of the recording, away from the encoder's ramp at either end.
  EXPECT_NEAR(frequencyOf(pcm, pcm.size() / 4, pcm.size() * 3 / 4), 440, 5);
}

TEST(CaptureCommands, AMovieIsTheCameraAndItsSoundTheMicrophone) {
  RealDeviceRun r;
  const std::string movie = r.home.file("dark clip.mov");
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i color=c=0x2040c0:s=320x240:r=15:d=1 "
                         "-f lavfi -i sine=frequency=880:duration=1 -c:v libx264 -pix_fmt "
                         "yuv420p -c:a aac -shortest '" +
                         movie + "'")
                            .c_str()),
            0);
  r.run({"capture", "video", "--seconds", "2", "--camera", "file:" + movie});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.out.size(), 1u);
  // Longer than the one-second movie: it looped.
  const auto probe = testsupport::probeMovie(r.library() + r.out[0]);
  EXPECT_NEAR(testsupport::numberField(probe["format"], "duration"), 2.0, 0.7);
  const auto pcm = decodedSound(r.library() + r.out[0]);
  ASSERT_GT(pcm.size(), 44100u);
  EXPECT_NEAR(frequencyOf(pcm, pcm.size() / 4, pcm.size() * 3 / 4), 880, 10);
  const auto thumb = centreOf(r.library() + r.out[0] + ".thumb");
  EXPECT_GT(thumb[2], thumb[0] + 80);  // the movie's blue
}

TEST(CaptureCommands, ACameraThatStopsDuringARecordingEndsItAndItIsFiled) {
  RealDeviceRun r;
  // About three seconds of picture, of which the warm-up takes a little over one.
  r.run({"capture", "video", "--seconds", "30", "--camera", "pipeline:videotestsrc num-buffers=90",
         "--microphone", "simulated"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.out.size(), 1u);
  EXPECT_NE(r.err.find("stream ended"), std::string::npos) << r.err;
  const auto probe = testsupport::probeMovie(r.library() + r.out[0]);
  ASSERT_TRUE(probe.is_object());
  EXPECT_EQ(testsupport::streamOfType(probe, "video")["codec_name"], "h264");
  const double duration = testsupport::numberField(probe["format"], "duration");
  // Ended by the camera, well before the 30 s asked for (a loaded machine paces the test source
  // slower than real time).
  EXPECT_GT(duration, 0.5);
  EXPECT_LT(duration, 20);
}

// A camera that gives its few pictures during the warm-up and stops before the recording
// begins has nothing to record: the command fails and files nothing, and leaves no movie.
TEST(CaptureCommands, ACameraThatStopsBeforeTheRecordingBeginsFilesNothingAndFails) {
  for (const char* buffers : {"1", "5"}) {
    SCOPED_TRACE(buffers);
    RealDeviceRun r;
    r.run({"capture", "video", "--seconds", "5", "--camera",
           std::string("pipeline:videotestsrc num-buffers=") + buffers, "--microphone",
           "simulated"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(r.out.empty());
    EXPECT_NE(r.err.find("stream ended"), std::string::npos) << r.err;
    std::vector<std::string> movies;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(r.home.path() + "/Documents", ec))
      if (entry.path().extension() == ".m4v") movies.push_back(entry.path().string());
    EXPECT_TRUE(movies.empty()) << movies.front();
  }
}

// A recording that cannot start is reported as it is, at once; the stop at the end never
// starts another one (Documents is a plain file here, which stops root as well).
TEST(CaptureCommands, ARecordingThatCannotStartIsNotStartedAgainByTheStop) {
  testsupport::TempDir home, pictures;
  testsupport::writeBytes(home.path() + "/Documents", "not a folder");
  platform::LogCapture log;
  testing::internal::CaptureStderr();
  int status = -1;
  const std::string out =
      run(umbrix::runCaptureCommand,
          parse({"capture", "video", "--seconds", "1", "--home", home.path(), "--photo-library",
                 pictures.path(), "--photo-access", "allow", "--seed", "3"}),
          status);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find("umbrix: nothing was recorded: cannot create " + home.path() + "/Documents"),
            std::string::npos)
      << err;
  const auto lines = log.lines();
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& line) { return line.starts_with("Cannot record"); }),
      1)
      << err;
}

TEST(CaptureCommands, AnUnusableCameraOrMicrophoneIsAnErrorNamingItAndSavesNothing) {
  const struct {
    std::vector<std::string> args;
    const char* named;
  } rows[] = {
      {{"--camera", "pipeline:nosuchsource"}, "pipeline:nosuchsource"},
      {{"--camera", "file:/nonexistent.mov"}, "/nonexistent.mov"},
      {{"--camera", "/dev/video99"}, "/dev/video99"},
      {{"--camera", "simulated", "--microphone", "pipeline:nosuchsource"}, "pipeline:nosuchsource"},
  };
  for (const auto& row : rows) {
    RealDeviceRun r;
    std::vector<std::string> words = {"capture", "photo"};
    words.insert(words.end(), row.args.begin(), row.args.end());
    r.run(words);
    EXPECT_EQ(r.status, 1) << row.named;
    EXPECT_TRUE(r.out.empty());
    EXPECT_NE(r.err.find(row.named), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(r.library()));
  }
}

TEST(CaptureCommands, DevicesListsTheCamerasAndMicrophonesWithWhatCanBeSet) {
  int status = -1;
  const auto listed = lines(run(umbrix::runDevicesCommand, parse({"devices"}), status));
  EXPECT_EQ(status, 0);
  auto line = [&](const std::string& id) {
    for (const auto& l : listed)
      if (l.find("\t" + id + "\t") != std::string::npos) return l;
    return std::string();
  };
  const std::string back = line("com.umbrix.simulated.camera.back");
  EXPECT_EQ(back.rfind("camera\tcom.umbrix.simulated.camera.back\tback\tBack Camera\t", 0), 0u)
      << back;
  EXPECT_NE(back.find("1920x1080"), std::string::npos);
  EXPECT_NE(back.find("exposure 0.000125-0.5 s"), std::string::npos) << back;
  EXPECT_NE(back.find("gain/ISO 25-1600"), std::string::npos);
  EXPECT_NE(back.find("torch yes"), std::string::npos);
  EXPECT_NE(line("com.umbrix.simulated.camera.front").find("torch no"), std::string::npos);
  EXPECT_EQ(line("com.umbrix.simulated.microphone").rfind("microphone\t", 0), 0u);
}

// A capture that cannot be filed (here the library folder is a plain file, which stops root as
// well as anyone) prints no name and exits 1 with the reason, whatever name it meant to use.
TEST(CaptureCommands, ACaptureThatCannotBeSavedFailsWithTheReason) {
  for (const char* kind : {"photo", "video"}) {
    SCOPED_TRACE(kind);
    testsupport::TempDir home, pictures;
    fs::create_directories(home.path() + "/Documents");
    testsupport::writeBytes(home.path() + "/Documents/Library", "not a folder");
    testing::internal::CaptureStderr();
    int status = -1;
    const std::string out =
        run(umbrix::runCaptureCommand,
            parse({"capture", kind, "--seconds", "1", "--home", home.path(), "--photo-library",
                   pictures.path(), "--photo-access", "allow", "--seed", "3"}),
            status);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find("umbrix: nothing was filed: cannot create a file in " + home.path() +
                       "/Documents/Library: Not a directory"),
              std::string::npos)
        << err;
    EXPECT_EQ(platform::UserDefaults::standard().keys().size(), 0u);
  }
}

TEST(CaptureCommands, AnUnreadableLibraryIsAnErrorNotAnEmptyListing) {
  const struct {
    const char* label;
    bool dangling;
  } cases[] = {{"a file in place of the library", false}, {"a dangling link", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testsupport::TempDir home;
    const std::string library = home.path() + "/Documents/Library";
    fs::create_directories(home.path() + "/Documents");
    if (c.dangling)
      fs::create_symlink(home.path() + "/gone", library);
    else
      testsupport::writeBytes(library, "not a folder");
    testing::internal::CaptureStderr();
    int status = -1;
    const std::string out =
        run(umbrix::runLibraryCommand, parse({"library", "--home", home.path()}), status);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find("umbrix: cannot read the media library " + library + ": "),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("empty"), std::string::npos) << err;
  }
}

// A name holding a newline (or another control character) stays on its one line, escaped.
TEST(CaptureCommands, EveryListedItemStaysOnOneLine) {
  testsupport::TempDir home;
  const std::string library = home.path() + "/Documents/Library/";
  fs::create_directories(library);
  const struct {
    std::string name;
    std::string listed;
  } cases[] = {
      {"1.000000\n2.jpeg", "1.000000\\n2.jpeg\tphoto\t-"},
      {"tab\there.m4v", "tab\\there.m4v\tvideo\t-"},
      {"back\\slash.jpeg", "back\\\\slash.jpeg\tphoto\t-"},
      {"bell\x07\r.jpeg", "bell\\x07\\r.jpeg\tphoto\t-"},
      {"über.jpeg", "über.jpeg\tphoto\t-"},  // UTF-8 stays as it is
  };
  for (const auto& c : cases) testsupport::writeBytes(library + c.name, "x");
  int status = -1;
  const auto listed =
      lines(run(umbrix::runLibraryCommand, parse({"library", "--home", home.path()}), status));
  EXPECT_EQ(status, 0);
  ASSERT_EQ(listed.size(), std::size(cases));
  for (const auto& c : cases)
    EXPECT_EQ(std::count(listed.begin(), listed.end(), c.listed), 1) << c.listed;
}

TEST(CaptureCommands, AnEmptyLibraryListsNothing) {
  testsupport::TempDir home;
  int status = -1;
  EXPECT_EQ(run(umbrix::runLibraryCommand, parse({"library", "--home", home.path()}), status), "");
  EXPECT_EQ(status, 0);
}

}  // namespace

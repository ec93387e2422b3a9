/*
 * Drives PhotoController end to end on a temporary home. Photos from JPEG bytes or an in-memory
 * image, and videos from a file, are saved into the library with a .thumb beside them. Each is
 * named by the controller's clock reading, registered with a MediaPathRegistry and reported once
 * through the completion block. controllerAt fixes the clock so names are predictable, and the
 * platform::Device profile decides whether photos are downscaled. Failure tests check that a
 * failed save is reported, registers nothing and leaves no file; video tests use movies made once
 * with the ffmpeg command-line tool.
 */
#include "media/photo_controller.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "media/hk_file_utility.h"
#include "platform/base/device.h"
#include "platform/base/files.h"
#include "platform/base/log.h"
#include "platform/image/image_codec.h"
#include "test_support.h"

using namespace umbrix;

// Cairo recycles small objects between threads through lock-free pools built on atomics that
// ThreadSanitizer cannot see inside the uninstrumented library; separate contexts on separate
// threads are safe, so reports from within Cairo are noise here.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libcairo.so\n";
}

namespace fs = std::filesystem;
using platform::ImagePtr;
using platform::Size;

namespace {

// Records each registered path in order. The mutex is needed because the concurrent-save test
// registers from several threads at once.
class RecordingRegistry : public MediaPathRegistry {
 public:
  void addPathToAssetPaths(const std::string& path) override {
    std::lock_guard lock(mutex_);
    paths_.push_back(path);
  }
  std::vector<std::string> paths() const {
    std::lock_guard lock(mutex_);
    return paths_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> paths_;
};

// Keeps the last completion call. block() captures this, so the Completion must outlive the save;
// the tests read it right after the save returns, so they expect the block to have run by then.
struct Completion {
  int calls = 0;
  std::string fileName;
  std::optional<std::string> error;
  PhotoController::CompletionBlock block() {
    return [this](const std::string& name, const std::optional<std::string>& e) {
      ++calls;
      fileName = name;
      error = e;
    };
  }
};

// A picture with something in it (a gradient), so the encoder has work to do.
std::string makeJpeg(int width, int height) {
  std::vector<std::uint8_t> rgba(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
      // Red rises from 0 to 254 across the width and green down the height; blue is fixed and
      // alpha is opaque.
      p[0] = static_cast<std::uint8_t>(x * 255 / width);
      p[1] = static_cast<std::uint8_t>(y * 255 / height);
      p[2] = 128;
      p[3] = 255;
    }
  auto image = platform::Image::make(width, height, std::move(rgba));
  return platform::encodeJPEG(*image, 0.9);
}

// Gives nothing if the file cannot be read, otherwise whatever readJPEGInfo makes of its bytes.
std::optional<platform::JPEGInfo> jpegInfoOf(const std::string& path) {
  std::string bytes;
  auto read = platform::readFile(path);
  if (!read) return std::nullopt;
  bytes = std::move(read).value();
  return platform::readJPEGInfo(bytes);
}

// The first quantisation table of a JPEG (8-bit entries, in stored order), or nothing.
std::optional<std::vector<int>> firstQuantTable(const std::string& path) {
  std::string bytes;
  auto read = platform::readFile(path);
  if (!read) return std::nullopt;
  bytes = std::move(read).value();
  const std::size_t at = bytes.find("\xff\xdb");
  // After the marker there must be room for the two length bytes, the precision byte and 64
  // entries.
  if (at == std::string::npos || at + 5 + 64 > bytes.size()) return std::nullopt;
  // The high four bits of the precision byte are nonzero for 16-bit entries, which this helper
  // does not read.
  if ((static_cast<unsigned char>(bytes[at + 4]) >> 4) != 0) return std::nullopt;  // 16-bit
  std::vector<int> table;
  for (std::size_t i = 0; i < 64; ++i)
    table.push_back(static_cast<unsigned char>(bytes[at + 5 + i]));
  return table;
}

// Output is discarded; success means the shell reported exit status 0.
bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

class PhotoControllerTest : public testsupport::MainLoopTest {
 protected:
  // Every test starts on the iphone-8 profile, which keeps photos at full size. The destructor
  // restores the default profile so later suites are unaffected.
  PhotoControllerTest() { platform::Device::configure("iphone-8"); }
  ~PhotoControllerTest() override {
    platform::Device::configure(platform::Device::defaultProfileName());
  }
  std::string library() const { return home_.path() + "/Documents/Library"; }
  std::vector<std::string> filesInLibrary() const {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code form makes a missing library an empty list instead of an exception.
    for (const auto& entry : fs::directory_iterator(library(), ec))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // A controller whose clock stands at `t`.
  PhotoController controllerAt(double t) {
    // The clock always returns t, so 1700000000.25 names the photo 1700000000.250000.jpeg.
    return PhotoController(&registry_, [t] { return t; });
  }
  RecordingRegistry registry_;
};

// Only the iphone-se profile scales photos down to fit its screen in points. For example,
// 3024x4032 becomes 426x568 points, stored at scale 2 as 852x1136 pixels; the square case goes by
// height, 320 points, so 640x640 pixels. The log line shows the size in points.
TEST_F(PhotoControllerTest, PhotosAreDownscaledOnlyOnA568PointScreen) {
  struct Case {
    const char* profile;
    int width, height;
    int storedWidth, storedHeight;  // pixels
    const char* logLine;
  } cases[] = {
      {"iphone-se", 3024, 4032, 852, 1136, "w = 426.0   h = 568.0"},
      {"iphone-se", 4032, 3024, 1136, 852, "w = 568.0   h = 426.0"},
      {"iphone-se", 3000, 3000, 640, 640, "w = 320.0   h = 320.0"},
      {"iphone-8", 3024, 4032, 3024, 4032, "w = 3024.0   h = 4032.0"},
      {"ipad", 1920, 1080, 1920, 1080, "w = 1920.0   h = 1080.0"},
  };
  double t = 1700000000.25;
  for (const Case& c : cases) {
    ASSERT_TRUE(platform::Device::configure(c.profile));
    platform::LogCapture log;
    Completion done;
    controllerAt(t).saveLocalRepositoryImageData(makeJpeg(c.width, c.height), 0, done.block());
    const std::string path = library() + "/" + done.fileName;
    ASSERT_EQ(done.calls, 1);
    EXPECT_EQ(done.error, std::nullopt) << c.profile;
    auto info = jpegInfoOf(path);
    ASSERT_TRUE(info) << c.profile;
    EXPECT_EQ(info->width, c.storedWidth) << c.profile << " " << c.width;
    EXPECT_EQ(info->height, c.storedHeight) << c.profile << " " << c.width;
    EXPECT_TRUE(log.contains(c.logLine)) << c.logLine;
    // Each case moves the clock on a second, so names never collide across cases.
    t += 1;
  }
}

// An image higher than wide, or square, scales by target height over image height; a wider one
// scales by target width over image width. So 3024x4032 into 320x568 scales by 568/4032, giving
// 426x568. The result carries the screen scale, so its pixel width is twice its width in points,
// and the factor may also enlarge.
TEST_F(PhotoControllerTest, ImageWithImageScalesByTheSideThatDecides) {
  ASSERT_TRUE(platform::Device::configure("iphone-se"));  // screen scale 2
  struct Case {
    int width, height;
    Size target;
    Size expected;
  } cases[] = {
      {3024, 4032, {320, 568}, {426, 568}},  // higher than wide: H/h
      {4032, 3024, {568, 320}, {568, 426}},  // wider than high: W/w
      {3000, 3000, {568, 320}, {320, 320}},  // square: H/h
      {100, 50, {400, 400}, {400, 200}},     // also upwards
  };
  for (const Case& c : cases) {
    auto image = platform::Image::make(c.width, c.height,
                                       std::vector<std::uint8_t>(size_t(c.width) * c.height * 4));
    ImagePtr scaled = PhotoController::imageWithImage(image, c.target);
    ASSERT_TRUE(scaled);
    EXPECT_EQ(scaled->size(), c.expected) << c.width << "x" << c.height;
    EXPECT_EQ(scaled->scale(), 2.0);
    EXPECT_EQ(scaled->pixelWidth(), int(c.expected.width * 2));
  }
  // A null image gives a null result.
  EXPECT_FALSE(PhotoController::imageWithImage(nullptr, {320, 568}));
}

// The longer side becomes 150 and the other keeps the ratio: 1920x1080 gives 150x84.375, stored as
// 150x85 pixels because fractions round up.
TEST_F(PhotoControllerTest, ThumbnailsHaveALongerSideOf150AtScale1) {
  struct Case {
    Size image;
    Size thumbnail;
    int pixelWidth, pixelHeight;  // rounded up
  } cases[] = {
      {{3024, 4032}, {112.5, 150}, 113, 150},
      {{426, 568}, {112.5, 150}, 113, 150},
      {{1920, 1080}, {150, 84.375}, 150, 85},
      {{100, 100}, {150, 150}, 150, 150},
  };
  double t = 1700000000;
  for (const Case& c : cases) {
    const Size size = PhotoController::thumbnailSizeForImageSize(c.image);
    EXPECT_NEAR(size.width, c.thumbnail.width, 1e-4) << c.image.width;
    EXPECT_NEAR(size.height, c.thumbnail.height, 1e-4) << c.image.width;

    Completion done;
    controllerAt(t++).saveLocalRepositoryImageData(
        makeJpeg(int(c.image.width), int(c.image.height)), 0, done.block());
    auto info = jpegInfoOf(library() + "/" + done.fileName + ".thumb");
    ASSERT_TRUE(info) << c.image.width;
    EXPECT_EQ(info->width, c.pixelWidth);
    EXPECT_EQ(info->height, c.pixelHeight);
  }
}

// Quality 1.0 is the encoder's 100 (every quantiser 1), 0.2 its 20 (the standard luminance
// table scaled by 5000/20 %, so its first entry 16 becomes 40).
TEST_F(PhotoControllerTest, PhotoAndThumbnailAreEncodedAtTheirQualities) {
  Completion done;
  controllerAt(1700000000.25).saveLocalRepositoryImageData(makeJpeg(320, 240), 0, done.block());
  ASSERT_EQ(done.error, std::nullopt);
  const auto photo = firstQuantTable(library() + "/" + done.fileName);
  const auto thumb = firstQuantTable(library() + "/" + done.fileName + ".thumb");
  ASSERT_TRUE(photo && thumb);
  EXPECT_EQ(*photo, std::vector<int>(64, 1));
  EXPECT_EQ(thumb->front(), 40);
}

// The clock must be read once per save. A second reading would already say 1700000001.499999, so
// anything named from it would disagree with the medium's name.
TEST_F(PhotoControllerTest, OneTimeStampNamesMediumThumbnailCacheEntryAndCompletion) {
  // The clock moves on after its first reading, across a change of second.
  double clock = 1700000000.999999;
  PhotoController controller(&registry_, [&clock] {
    const double now = clock;
    clock += 0.5;
    return now;
  });
  Completion done;
  controller.saveLocalRepositoryImageData(makeJpeg(64, 48), 0, done.block());
  EXPECT_EQ(done.calls, 1);
  EXPECT_EQ(done.fileName, "1700000000.999999.jpeg");
  EXPECT_EQ(done.error, std::nullopt);
  EXPECT_EQ(registry_.paths(), std::vector<std::string>{library() + "/1700000000.999999.jpeg"});
  EXPECT_EQ(filesInLibrary(),
            (std::vector<std::string>{"1700000000.999999.jpeg", "1700000000.999999.jpeg.thumb"}));
  // The registered path is the one a listing finds.
  EXPECT_EQ(HKFileUtility::getLocalLibraryAssets(), registry_.paths());
}

// Empty, non-image, truncated and header-only bytes all fail to decode. The completion still runs
// once, with the intended name and an error.
TEST_F(PhotoControllerTest, APhotoThatCannotBeDecodedIsReportedAndLeavesNothing) {
  const std::string good = makeJpeg(64, 48);
  const std::string cases[] = {"", "not a picture", good.substr(0, good.size() / 2),
                               std::string("\xff\xd8\xff\xdb") + std::string(200, '\0')};
  for (const std::string& bytes : cases) {
    Completion done;
    controllerAt(1700000000.25).saveLocalRepositoryImageData(bytes, 0, done.block());
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.fileName, "1700000000.250000.jpeg");
    EXPECT_TRUE(done.error.has_value());
  }
  EXPECT_TRUE(registry_.paths().empty());
  EXPECT_TRUE(filesInLibrary().empty());
}

// The name is chosen before anything is written, so it is reported even though no file could be
// made.
TEST_F(PhotoControllerTest, AFailedPhotoWriteIsReportedRegistersNothingAndLeavesNoFile) {
  // Documents is a plain file: the library folder cannot be made, so nothing can be written.
  testsupport::writeBytes(home_.path() + "/Documents", "in the way");
  Completion done;
  controllerAt(1700000000.25).saveLocalRepositoryImageData(makeJpeg(64, 48), 0, done.block());
  EXPECT_EQ(done.calls, 1);
  EXPECT_EQ(done.fileName, "1700000000.250000.jpeg");
  EXPECT_TRUE(done.error.has_value());
  EXPECT_TRUE(registry_.paths().empty());
}

// The file system refuses the rest of a file part-way (as a full disk does): nothing may be left
// half-written, and the failure must reach the completion.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the
    // process. The old handler and limit are kept so they can be restored.
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limit = previous_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  // The settings are undone in reverse order: the limit first, then the handler.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previousHandler_);
  }

 private:
  rlimit previous_{};
  void (*previousHandler_)(int) = nullptr;
};

TEST_F(PhotoControllerTest, AWriteCutShortLeavesNoPartialPhoto) {
  const std::string jpeg = makeJpeg(640, 480);
  Completion done;
  {
    // The test relies on the 640x480 photo needing more than 4096 bytes, so its write stops
    // part-way.
    FileSizeLimit limit(4096);
    controllerAt(1700000000.25).saveLocalRepositoryImageData(jpeg, 0, done.block());
  }
  EXPECT_EQ(done.calls, 1);
  EXPECT_TRUE(done.error.has_value());
  EXPECT_TRUE(registry_.paths().empty());
  EXPECT_TRUE(filesInLibrary().empty());
}

// Existing files are never overwritten. The next free name is one microsecond later, .250001, and
// a second save with the same clock then takes .250002.
TEST_F(PhotoControllerTest, ASaveNeverReplacesAnExistingMedium) {
  fs::create_directories(library());
  testsupport::writeBytes(library() + "/1700000000.250000.jpeg", "an earlier capture");
  Completion first, second;
  controllerAt(1700000000.25).saveLocalRepositoryImageData(makeJpeg(64, 48), 0, first.block());
  controllerAt(1700000000.25).saveLocalRepositoryImageData(makeJpeg(48, 64), 0, second.block());
  EXPECT_EQ(first.fileName, "1700000000.250001.jpeg");
  EXPECT_EQ(second.fileName, "1700000000.250002.jpeg");
  std::string kept;
  {
    auto read = platform::readFile(library() + "/1700000000.250000.jpeg");
    ASSERT_TRUE(read) << read.error().message;
    kept = std::move(read).value();
  }
  EXPECT_EQ(kept, "an earlier capture");
  EXPECT_EQ(jpegInfoOf(library() + "/1700000000.250001.jpeg")->width, 64);
  EXPECT_EQ(jpegInfoOf(library() + "/1700000000.250002.jpeg")->width, 48);
  EXPECT_EQ(registry_.paths(), (std::vector<std::string>{library() + "/1700000000.250001.jpeg",
                                                         library() + "/1700000000.250002.jpeg"}));
}

// Counting on from .999999 carries into the next second. 1700000010.000000 is held by a dangling
// link, so the photo gets .000001; a check that followed links would have seen that name as free.
TEST_F(PhotoControllerTest, TheNextFreeNameCarriesOverTheSecondAndAvoidsLinks) {
  fs::create_directories(library());
  testsupport::writeBytes(library() + "/1700000009.999999.jpeg", "earlier");
  // A link to nothing holds its name too.
  fs::create_symlink(library() + "/missing", library() + "/1700000010.000000.jpeg");
  Completion done;
  controllerAt(1700000009.999999).saveLocalRepositoryImageData(makeJpeg(64, 48), 0, done.block());
  EXPECT_EQ(done.error, std::nullopt);
  EXPECT_EQ(done.fileName, "1700000010.000001.jpeg");
  EXPECT_TRUE(fs::is_symlink(library() + "/1700000010.000000.jpeg"));
  EXPECT_EQ(registry_.paths(), std::vector<std::string>{library() + "/1700000010.000001.jpeg"});
  EXPECT_TRUE(fs::exists(library() + "/1700000010.000001.jpeg.thumb"));
}

// Four controllers with the same clock save at once. Every capture must get its own name,
// registration and pair of files, so taking a name and creating its file must not race.
TEST_F(PhotoControllerTest, ConcurrentSavesAtTheSameInstantKeepEveryCapture) {
  constexpr int kThreads = 4;
  const std::string jpeg = makeJpeg(64, 48);
  std::vector<std::thread> threads;
  std::mutex namesMutex;
  std::vector<std::string> names;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      controllerAt(1700000000.25)
          .saveLocalRepositoryImageData(
              jpeg, 0, [&](const std::string& name, const std::optional<std::string>& error) {
                EXPECT_EQ(error, std::nullopt);
                std::lock_guard lock(namesMutex);
                names.push_back(name);
              });
    });
  for (auto& thread : threads) thread.join();
  std::sort(names.begin(), names.end());
  // unique leaves the end unchanged only when no two sorted neighbours match.
  EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
  EXPECT_EQ(names.size(), size_t(kThreads));
  EXPECT_EQ(registry_.paths().size(), size_t(kThreads));
  EXPECT_EQ(filesInLibrary().size(), size_t(2 * kThreads));
}

TEST_F(PhotoControllerTest, WithoutARegistryTheSaveStillCompletes) {
  // A null registry is allowed. The files are still written: 2 means the medium and its thumbnail.
  PhotoController controller(nullptr, [] { return 1700000000.25; });
  Completion done;
  controller.saveLocalRepositoryImageData(makeJpeg(64, 48), 0, done.block());
  EXPECT_EQ(done.error, std::nullopt);
  EXPECT_EQ(filesInLibrary().size(), 2u);
}

// Movies made once: 1 s of 320x240 at 30 frames a second, blue with a red top-left quadrant
// and a bottom-right one that turns white at 0.4 s; and the same tagged with a quarter turn, as
// a phone held upright records it.
class VideoSaveTest : public PhotoControllerTest {
 protected:
  // This runs once for the suite, and made_ records whether both ffmpeg runs succeeded. The second
  // run copies the stream unchanged and only adds a rotate tag of 90.
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    made_ = run("ffmpeg -nostdin -y -f lavfi -i \"color=c=blue:s=320x240:r=30:d=1,"
                "drawbox=x=0:y=0:w=160:h=120:color=red:t=fill,"
                "drawbox=x=160:y=120:w=160:h=120:color=white:t=fill:enable='gte(t,0.4)'\" "
                "-c:v libx264 "
                "-pix_fmt yuv420p -f mov " +
                dir_->file("Movie.m4v")) &&
            run("ffmpeg -nostdin -y -i " + dir_->file("Movie.m4v") +
                " -c copy -metadata:s:v:0 rotate=90 -f mov " + dir_->file("Turned.m4v"));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Each test stops here with a clear message when the movies could not be made.
  void SetUp() override { ASSERT_TRUE(made_) << "ffmpeg could not make the test movies"; }
  // Which quadrant of the picture is red: 0 top-left, 1 top-right, 2 bottom-left, 3 bottom-right;
  // -1 when not exactly one of them is.
  static int redQuadrant(const platform::Image& image) {
    int found = -1;
    for (int q = 0; q < 4; ++q) {
      // The centre of each quadrant is sampled: for 320x240, quadrant 0 is read at (80, 60) and
      // quadrant 3 at (240, 180). Red means a strong first channel with weak second and third.
      const int x = image.pixelWidth() * (q % 2 == 0 ? 1 : 3) / 4;
      const int y = image.pixelHeight() * (q < 2 ? 1 : 3) / 4;
      const std::uint8_t* p = image.row(y) + x * 4;
      if (p[0] > 180 && p[1] < 80 && p[2] < 80) {
        // A second red quadrant makes the answer ambiguous.
        if (found >= 0) return -1;
        found = q;
      }
    }
    return found;
  }
  static testsupport::TempDir* dir_;
  static bool made_;
};

testsupport::TempDir* VideoSaveTest::dir_ = nullptr;
bool VideoSaveTest::made_ = false;

TEST_F(VideoSaveTest, CopiesTheMovieAndMakesAFullSizeThumbnailAt05Seconds) {
  const std::string source = dir_->file("Movie.m4v");
  Completion done;
  // The clock 1700000005.5 gives the name 1700000005.500000.m4v.
  controllerAt(1700000005.5).saveLocalRepositoryVideoAtPath(source, done.block());
  EXPECT_EQ(done.calls, 1);
  EXPECT_EQ(done.fileName, "1700000005.500000.m4v");
  EXPECT_EQ(done.error, std::nullopt);
  const std::string medium = library() + "/1700000005.500000.m4v";
  EXPECT_EQ(registry_.paths(), std::vector<std::string>{medium});
  EXPECT_EQ(filesInLibrary(),
            (std::vector<std::string>{"1700000005.500000.m4v", "1700000005.500000.m4v.thumb"}));
  std::string original, copy;
  {
    auto read = platform::readFile(source);
    ASSERT_TRUE(read) << read.error().message;
    original = std::move(read).value();
  }
  {
    auto read = platform::readFile(medium);
    ASSERT_TRUE(read) << read.error().message;
    copy = std::move(read).value();
  }
  EXPECT_EQ(copy, original);  // byte for byte, and the source stays
  std::string thumbBytes;
  {
    auto read = platform::readFile(medium + ".thumb");
    ASSERT_TRUE(read) << read.error().message;
    thumbBytes = std::move(read).value();
  }
  ImagePtr thumb = platform::decodeImage(thumbBytes);
  ASSERT_TRUE(thumb);
  // The video thumbnail keeps the movie's full 320x240, unlike a photo thumbnail's longer side of
  // 150.
  EXPECT_EQ(thumb->size(), (Size{320, 240}));
  EXPECT_EQ(redQuadrant(*thumb), 0);
  // This is the centre of the bottom-right quadrant, white from 0.4 s, so a frame taken at 0.5 s
  // shows it white.
  const std::uint8_t* bottomRight = thumb->row(180) + 240 * 4;  // white by 0.5 s
  EXPECT_GT(std::min({bottomRight[0], bottomRight[1], bottomRight[2]}), 200);
}

TEST_F(VideoSaveTest, TheThumbnailOfATurnedMovieStandsUpright) {
  Completion done;
  controllerAt(1700000005.5).saveLocalRepositoryVideoAtPath(dir_->file("Turned.m4v"), done.block());
  ASSERT_EQ(done.error, std::nullopt);
  std::string bytes;
  {
    auto read = platform::readFile(library() + "/" + done.fileName + ".thumb");
    ASSERT_TRUE(read) << read.error().message;
    bytes = std::move(read).value();
  }
  ImagePtr thumb = platform::decodeImage(bytes);
  ASSERT_TRUE(thumb);
  // The quarter turn swaps the sides, so the thumbnail is 240 wide and 320 high.
  EXPECT_EQ(thumb->size(), (Size{240, 320}));
  // Turned as FFmpeg's own player turns it.
  const std::string raw = dir_->file("reference.rgba");
  ASSERT_TRUE(run("ffmpeg -nostdin -y -i " + dir_->file("Turned.m4v") +
                  " -ss 0.5 -frames:v 1 -f rawvideo -pix_fmt rgba " + raw));
  std::string reference;
  {
    auto read = platform::readFile(raw);
    ASSERT_TRUE(read) << read.error().message;
    reference = std::move(read).value();
  }
  ASSERT_EQ(reference.size(), 240u * 320u * 4u);
  auto expected = platform::Image::make(
      240, 320, std::vector<std::uint8_t>(reference.begin(), reference.end()));
  const int quadrant = redQuadrant(*expected);
  // Which quadrant it is depends on the direction of the turn; the test only requires that the
  // thumbnail agrees with ffmpeg's own output.
  ASSERT_TRUE(quadrant == 1 || quadrant == 2) << "the tag turns by a quarter";
  EXPECT_EQ(redQuadrant(*thumb), quadrant);
}

// A missing source, a folder, a named pipe and a copy cut short by the size limit must each fail.
// None may register a path or leave a file, though the name taken from the clock is still
// reported.
TEST_F(VideoSaveTest, AFailedCopyIsReportedRegistersNothingAndWritesNoThumbnail) {
  Completion missing;
  controllerAt(1700000005.5)
      .saveLocalRepositoryVideoAtPath(dir_->file("gone.m4v"), missing.block());
  EXPECT_EQ(missing.calls, 1);
  EXPECT_EQ(missing.fileName, "1700000005.500000.m4v");
  EXPECT_TRUE(missing.error.has_value());

  Completion folder;
  controllerAt(1700000006).saveLocalRepositoryVideoAtPath(dir_->path(), folder.block());
  EXPECT_TRUE(folder.error.has_value());

  // A named pipe with no writer must not hold the save up.
  const std::string pipe = dir_->file("pipe.m4v");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  Completion fifo;
  controllerAt(1700000006.5).saveLocalRepositoryVideoAtPath(pipe, fifo.block());
  ::unlink(pipe.c_str());
  EXPECT_TRUE(fifo.error.has_value());

  std::string movie;
  {
    auto read = platform::readFile(dir_->file("Movie.m4v"));
    ASSERT_TRUE(read) << read.error().message;
    movie = std::move(read).value();
  }
  Completion cut;
  {
    // Half the movie's size lets the copy start but not finish.
    FileSizeLimit limit(movie.size() / 2);  // the copy stops part-way
    controllerAt(1700000007).saveLocalRepositoryVideoAtPath(dir_->file("Movie.m4v"), cut.block());
  }
  EXPECT_EQ(cut.fileName, "1700000007.000000.m4v");
  EXPECT_TRUE(cut.error.has_value());

  EXPECT_TRUE(registry_.paths().empty());
  EXPECT_TRUE(filesInLibrary().empty());
}

// A file that yields no frame is still copied and registered; only the thumbnail is left out, so
// the library holds one file.
TEST_F(VideoSaveTest, AMovieWithoutAFrameIsSavedWithoutAThumbnail) {
  testsupport::writeBytes(dir_->file("broken.m4v"), "no movie in here");
  Completion done;
  controllerAt(1700000005.5).saveLocalRepositoryVideoAtPath(dir_->file("broken.m4v"), done.block());
  EXPECT_EQ(done.error, std::nullopt);
  EXPECT_EQ(filesInLibrary(), std::vector<std::string>{"1700000005.500000.m4v"});
  EXPECT_EQ(registry_.paths().size(), 1u);
}

// The free-name search counts only the same ending. The earlier .500000.m4v is kept, and the photo
// at .500001.jpeg does not stop the movie from taking .500001.
TEST_F(VideoSaveTest, AVideoNeverReplacesAnExistingOneButMaySharePhotosTimeStamp) {
  fs::create_directories(library());
  testsupport::writeBytes(library() + "/1700000005.500000.m4v", "earlier");
  testsupport::writeBytes(library() + "/1700000005.500001.jpeg", "a photo");
  Completion done;
  controllerAt(1700000005.5).saveLocalRepositoryVideoAtPath(dir_->file("Movie.m4v"), done.block());
  EXPECT_EQ(done.fileName, "1700000005.500001.m4v");
  std::string kept;
  {
    auto read = platform::readFile(library() + "/1700000005.500000.m4v");
    ASSERT_TRUE(read) << read.error().message;
    kept = std::move(read).value();
  }
  EXPECT_EQ(kept, "earlier");
}

}  // namespace

// An image in memory is written as one JPEG at quality 1.0, every quantiser 1. Its pixels are not
// rotated, so it stays 96x64, and its orientation Right travels as EXIF 6.
TEST_F(PhotoControllerTest, AnImageInMemoryIsEncodedOnceAtFullQualityWithItsOrientation) {
  // Fine detail, where every lossy encoding on the way would show.
  const int w = 96, h = 64;
  std::vector<std::uint8_t> rgba(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &rgba[(static_cast<size_t>(y) * w + x) * 4];
      // The multiply and XOR patterns change from pixel to pixel, so any lossy step on the way
      // would show.
      p[0] = static_cast<std::uint8_t>((x * 37) ^ (y * 11));
      p[1] = static_cast<std::uint8_t>((x * 5 + y * 9) & 0xFF);
      p[2] = static_cast<std::uint8_t>((x ^ y) * 4);
      p[3] = 255;
    }
  auto image = platform::Image::make(w, h, rgba, 1.0, platform::ImageOrientation::Right);
  Completion done;
  controllerAt(1700000000.25).saveLocalRepositoryImage(image, done.block());
  ASSERT_EQ(done.calls, 1);
  ASSERT_EQ(done.error, std::nullopt);
  EXPECT_EQ(done.fileName, "1700000000.250000.jpeg");
  const std::string path = library() + "/" + done.fileName;
  auto info = jpegInfoOf(path);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->width, w);
  EXPECT_EQ(info->height, h);
  EXPECT_EQ(info->exifOrientation, 6) << "the orientation travels as EXIF";
  EXPECT_EQ(firstQuantTable(path), std::vector<int>(64, 1)) << "quality 1.0";
  EXPECT_TRUE(fs::exists(path + ".thumb"));
  std::string bytes;
  {
    auto read = platform::readFile(path);
    ASSERT_TRUE(read) << read.error().message;
    bytes = std::move(read).value();
  }
  auto stored = platform::decodeImage(bytes);
  ASSERT_TRUE(stored);
  // This is the mean absolute difference per colour channel over all pixels, with alpha skipped.
  double difference = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w * 4; ++x)
      if (x % 4 != 3)
        difference += std::abs(stored->row(y)[x] - rgba[(std::size_t(y) * w) * 4 + x]);
  // One encoding at full quality keeps fine detail within a step or two; an extra one at 0.8 on
  // the way loses several.
  EXPECT_LT(difference / (w * h * 3), 2.0);
  EXPECT_EQ(registry_.paths(), std::vector<std::string>{path});
}
